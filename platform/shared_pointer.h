#pragma once
// SharedPointer<T>: the library's reference-counted pointer. The object and its count share
// one allocation made through the creator's AllocCb; the release that brings the count to
// zero destroys the object and frees the allocation with the same callbacks. Copies on
// different threads are safe (the count is atomic); one SharedPointer object itself is not
// to be written on one thread while another reads it.
//
// A SharedPointer<Derived> converts to SharedPointer<Base>; the destruction still runs the
// derived destructor, so Base needs no virtual destructor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/memory.h"

namespace Tarvek {

namespace Detail {

struct SharedBlock {
  std::atomic<uint32_t> refCount;
  AllocCb allocCb;
  void (*pfnDestroy)(SharedBlock* pBlock);
};

template <typename U>
constexpr size_t SharedObjectOffset() {
  const size_t alignment = alignof(U) > alignof(SharedBlock) ? alignof(U) : alignof(SharedBlock);
  return (sizeof(SharedBlock) + alignment - 1) / alignment * alignment;
}

template <typename U>
void DestroySharedObject(SharedBlock* pBlock) {
  U* pObject = std::launder(reinterpret_cast<U*>(reinterpret_cast<char*>(pBlock) + SharedObjectOffset<U>()));
  pObject->~U();
  const AllocCb allocCb = pBlock->allocCb;
  pBlock->~SharedBlock();
  allocCb.Free(pBlock);
}

}  // namespace Detail

template <typename T>
class SharedPointer {
 public:
  SharedPointer() noexcept = default;
  SharedPointer(std::nullptr_t) noexcept {}
  ~SharedPointer() { Clear(); }

  SharedPointer(const SharedPointer& other) noexcept : m_pObject(other.m_pObject), m_pBlock(other.m_pBlock) {
    AddRef();
  }
  SharedPointer(SharedPointer&& other) noexcept : m_pObject(other.m_pObject), m_pBlock(other.m_pBlock) {
    other.m_pObject = nullptr;
    other.m_pBlock = nullptr;
  }
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedPointer(const SharedPointer<U>& other)
  noexcept : m_pObject(other.m_pObject), m_pBlock(other.m_pBlock) { AddRef(); }
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedPointer(SharedPointer<U>&& other)
  noexcept : m_pObject(other.m_pObject), m_pBlock(other.m_pBlock) {
    other.m_pObject = nullptr;
    other.m_pBlock = nullptr;
  }

  SharedPointer& operator=(const SharedPointer& other) noexcept {
    SharedPointer(other).Swap(*this);
    return *this;
  }
  SharedPointer& operator=(SharedPointer&& other) noexcept {
    SharedPointer(std::move(other)).Swap(*this);
    return *this;
  }
  SharedPointer& operator=(std::nullptr_t) noexcept {
    Clear();
    return *this;
  }

  // Constructs a T with the arguments in one allocation through allocCb. Empty when the
  // allocation fails.
  template <typename... Args>
  static SharedPointer Create(const AllocCb& allocCb, Args&&... args) {
    constexpr size_t offset = Detail::SharedObjectOffset<T>();
    constexpr size_t alignment =
        alignof(T) > alignof(Detail::SharedBlock) ? alignof(T) : alignof(Detail::SharedBlock);
    void* pMemory = allocCb.Alloc(offset + sizeof(T), alignment, false);
    if (pMemory == nullptr) {
      return SharedPointer();
    }
    T* pObject;
    try {
      pObject = new (static_cast<char*>(pMemory) + offset) T(std::forward<Args>(args)...);
    } catch (...) {
      allocCb.Free(pMemory);
      throw;
    }
    SharedPointer result;
    result.m_pBlock = new (pMemory) Detail::SharedBlock{{1}, allocCb, &Detail::DestroySharedObject<T>};
    result.m_pObject = pObject;
    return result;
  }

  T* Get() const noexcept { return m_pObject; }
  T* operator->() const noexcept { return m_pObject; }
  T& operator*() const noexcept { return *m_pObject; }
  explicit operator bool() const noexcept { return m_pObject != nullptr; }
  bool IsNull() const noexcept { return m_pObject == nullptr; }
  // Only a hint while other threads copy or release.
  uint32_t UseCount() const noexcept {
    return (m_pBlock != nullptr) ? m_pBlock->refCount.load(std::memory_order_relaxed) : 0;
  }

  void Clear() noexcept {
    Detail::SharedBlock* pBlock = m_pBlock;
    m_pObject = nullptr;
    m_pBlock = nullptr;
    if (pBlock != nullptr && pBlock->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      pBlock->pfnDestroy(pBlock);
    }
  }

  void Swap(SharedPointer& other) noexcept {
    std::swap(m_pObject, other.m_pObject);
    std::swap(m_pBlock, other.m_pBlock);
  }

  template <typename U>
  bool operator==(const SharedPointer<U>& other) const noexcept {
    return m_pObject == other.Get();
  }
  bool operator==(std::nullptr_t) const noexcept { return m_pObject == nullptr; }

 private:
  template <typename U>
  friend class SharedPointer;
  template <typename To, typename From>
  friend SharedPointer<To> StaticPointerCast(const SharedPointer<From>& from) noexcept;

  void AddRef() noexcept {
    if (m_pBlock != nullptr) {
      m_pBlock->refCount.fetch_add(1, std::memory_order_relaxed);
    }
  }

  T* m_pObject = nullptr;
  Detail::SharedBlock* m_pBlock = nullptr;
};

// Shares ownership under a static cast, e.g. from SharedPointer<ISession> back to the
// SharedPointer<Session> it came from.
template <typename To, typename From>
SharedPointer<To> StaticPointerCast(const SharedPointer<From>& from) noexcept {
  SharedPointer<To> result;
  result.m_pObject = static_cast<To*>(from.m_pObject);
  result.m_pBlock = from.m_pBlock;
  result.AddRef();
  return result;
}

}  // namespace Tarvek
