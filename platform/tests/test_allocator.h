/*
 * Wraps the platform allocator so a test can see each allocation request, each non-null free and
 * the balance between them. Callbacks passes this object as user data, so it must outlive every
 * allocation made through it. Setting fail makes Alloc return null without recording anything.
 */
#pragma once
// An AllocCb that counts and records what passes through it, and can be told to fail.

#include <cstddef>
#include <vector>

#include "platform/memory.h"

namespace Tarvek::Testing {

struct RecordingAllocator {
  struct Call {
    size_t size;
    size_t alignment;
    bool zero;
  };
  std::vector<Call> allocations;
  std::vector<void*> frees;
  bool fail = false;

  AllocCb Callbacks() { return AllocCb{this, &Alloc, &Free}; }
  size_t Outstanding() const { return allocations.size() - frees.size(); }

  static void* Alloc(void* pUserdata, size_t size, size_t alignment, bool zero) {
    auto* pSelf = static_cast<RecordingAllocator*>(pUserdata);
    if (pSelf->fail) {
      return nullptr;
    }
    pSelf->allocations.push_back({size, alignment, zero});
    return Platform::AllocateMemory(size, alignment, zero);
  }
  static void Free(void* pUserdata, void* pMemory) {
    if (pMemory != nullptr) {
      static_cast<RecordingAllocator*>(pUserdata)->frees.push_back(pMemory);
    }
    Platform::FreeMemory(pMemory);
  }
};

}  // namespace Tarvek::Testing
