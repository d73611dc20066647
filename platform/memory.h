#pragma once
// Allocation callbacks through which every bus object gets its memory, and the allocating
// operator that creates objects through them.

#include <cstddef>
#include <new>
#include <type_traits>

namespace Tarvek {
namespace Platform {

// posix_memalign with an optional zero fill; null on failure.
void* AllocateMemory(size_t size, size_t alignment, bool zero);
void FreeMemory(void* pMemory);

}  // namespace Platform

// Passed by value and copied into every object that allocates, so that an object frees with
// the same callbacks it allocated with.
struct AllocCb {
  void* pUserdata;
  void* (*pfnAlloc)(void* pUserdata, size_t size, size_t alignment, bool zero);
  void (*pfnFree)(void* pUserdata, void* pMemory);

  // The alignment is raised to at least 16.
  void* Alloc(size_t size, size_t alignment, bool zero) const;
  void* Alloc(size_t size, bool zero) const { return Alloc(size, 16, zero); }
  void Free(void* pMemory) const;
};

void* GenericAlloc(void* pUserdata, size_t size, size_t alignment, bool zero);
void GenericFree(void* pUserdata, void* pMemory);

inline constexpr AllocCb GenericAllocCb = {nullptr, &GenericAlloc, &GenericFree};

// Destroys an object made with TK_NEW and returns its memory to the same callbacks. Safe
// for a base pointer of a polymorphic object: the memory is freed at the most-derived address.
template <typename T>
void Destroy(T* pObject, const AllocCb& allocCb) {
  if (pObject == nullptr) {
    return;
  }
  void* pMemory;
  if constexpr (std::is_polymorphic_v<T>) {
    pMemory = dynamic_cast<void*>(pObject);
  } else {
    pMemory = pObject;
  }
  pObject->~T();
  allocCb.Free(pMemory);
}

}  // namespace Tarvek

// file, line and function are kept for diagnostics only.
void* operator new(size_t size, const Tarvek::AllocCb& allocCb, size_t alignment, bool zero,
                   const char* pFile, int line, const char* pFunction) noexcept;
// Only called when a constructor throws.
void operator delete(void* pMemory, const Tarvek::AllocCb& allocCb, size_t alignment, bool zero,
                     const char* pFile, int line, const char* pFunction) noexcept;

// Usage: Foo* pFoo = TK_NEW(Foo, allocCb)(args...); ... Tarvek::Destroy(pFoo, allocCb);
// Yields null when the allocation fails (the constructor is then not run).
#define TK_NEW(Type, allocCb) new ((allocCb), alignof(Type), true, __FILE__, __LINE__, __func__) Type
