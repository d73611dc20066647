/*
 * Implements the default allocation callbacks over posix_memalign and free, and the placement
 * operator new and delete pair that TK_NEW uses to route object memory through an AllocCb.
 */
#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Tarvek {
namespace Platform {

void* AllocateMemory(size_t size, size_t alignment, bool zero) {
  // posix_memalign wants a power of two that is a multiple of the pointer size.
  alignment = std::max(alignment, sizeof(void*));
  // A non-power-of-two such as 24 yields null here instead of reaching posix_memalign; an
  // alignment below the pointer size, such as 1, was already raised to it.
  if ((alignment & (alignment - 1)) != 0) {
    return nullptr;
  }
  void* pMemory = nullptr;
  if (posix_memalign(&pMemory, alignment, size) != 0) {
    return nullptr;
  }
  if (zero && pMemory != nullptr) {
    memset(pMemory, 0, size);
  }
  return pMemory;
}

void FreeMemory(void* pMemory) { free(pMemory); }

}  // namespace Platform

void* AllocCb::Alloc(size_t size, size_t alignment, bool zero) const {
  // An alignment of 1 or 8 reaches the callback as 16, so requests made through Alloc never ask
  // for less.
  return pfnAlloc(pUserdata, size, std::max<size_t>(alignment, 16), zero);
}

void AllocCb::Free(void* pMemory) const { pfnFree(pUserdata, pMemory); }

void* GenericAlloc(void*, size_t size, size_t alignment, bool zero) {
  return Platform::AllocateMemory(size, alignment, zero);
}

void GenericFree(void*, void* pMemory) { Platform::FreeMemory(pMemory); }

}  // namespace Tarvek

void* operator new(size_t size, const Tarvek::AllocCb& allocCb, size_t alignment, bool zero, const char*, int,
                   const char*) noexcept {
  return allocCb.Alloc(size, alignment, zero);
}

void operator delete(void* pMemory, const Tarvek::AllocCb& allocCb, size_t, bool, const char*, int,
                     const char*) noexcept {
  allocCb.Free(pMemory);
}
