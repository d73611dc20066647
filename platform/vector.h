#pragma once
// Vector<T, InlineCount>: a growable array with room for InlineCount elements in place. When
// full it grows through its AllocCb to the next power of two that holds the new size, and
// Reset() gives it back to the in-place room. Appends report allocation failure by returning
// false; nothing throws. Moving a vector moves in-place elements, so element addresses change.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/memory.h"

namespace Tarvek {

template <typename T, size_t InlineCount>
class Vector {
  static_assert(InlineCount > 0);

 public:
  explicit Vector(const AllocCb& allocCb = GenericAllocCb) : m_allocCb(allocCb) {}
  ~Vector() { Reset(); }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  Vector(Vector&& other) noexcept : m_allocCb(other.m_allocCb) { TakeFrom(other); }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      Reset();
      m_allocCb = other.m_allocCb;
      TakeFrom(other);
    }
    return *this;
  }

  size_t Size() const { return m_size; }
  size_t Capacity() const { return m_capacity; }
  bool IsEmpty() const { return m_size == 0; }
  T* Data() { return m_pData; }
  const T* Data() const { return m_pData; }
  T& operator[](size_t index) { return m_pData[index]; }
  const T& operator[](size_t index) const { return m_pData[index]; }
  T& Front() { return m_pData[0]; }
  T& Back() { return m_pData[m_size - 1]; }
  T* begin() { return m_pData; }
  T* end() { return m_pData + m_size; }
  const T* begin() const { return m_pData; }
  const T* end() const { return m_pData + m_size; }

  // Grows the capacity to the next power of two that holds minCapacity.
  bool Reserve(size_t minCapacity) {
    if (minCapacity <= m_capacity) {
      return true;
    }
    if (minCapacity > (SIZE_MAX / 2) / sizeof(T)) {
      return false;
    }
    const size_t newCapacity = std::bit_ceil(minCapacity);
    T* pNewData = static_cast<T*>(m_allocCb.Alloc(newCapacity * sizeof(T), alignof(T), false));
    if (pNewData == nullptr) {
      return false;
    }
    for (size_t i = 0; i < m_size; ++i) {
      new (&pNewData[i]) T(std::move(m_pData[i]));
      m_pData[i].~T();
    }
    ReleaseStorage();
    m_pData = pNewData;
    m_capacity = newCapacity;
    return true;
  }

  template <typename... Args>
  bool EmplaceBack(Args&&... args) {
    if (m_size == m_capacity && !Reserve(m_size + 1)) {
      return false;
    }
    new (&m_pData[m_size]) T(std::forward<Args>(args)...);
    ++m_size;
    return true;
  }
  bool PushBack(const T& value) { return EmplaceBack(value); }
  bool PushBack(T&& value) { return EmplaceBack(std::move(value)); }

  // Appends count elements copied from pValues (trivially copyable types only).
  bool Append(const T* pValues, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count == 0) {
      return true;
    }
    if (pValues == nullptr || count > SIZE_MAX - m_size || !Reserve(m_size + count)) {
      return false;
    }
    memcpy(m_pData + m_size, pValues, count * sizeof(T));
    m_size += count;
    return true;
  }

  void PopBack() {
    if (m_size > 0) {
      m_pData[--m_size].~T();
    }
  }

  // Removes one element and keeps the order of the rest.
  void Erase(size_t index) {
    if (index >= m_size) {
      return;
    }
    for (size_t i = index; i + 1 < m_size; ++i) {
      m_pData[i] = std::move(m_pData[i + 1]);
    }
    PopBack();
  }

  // Destroys the elements and keeps the capacity.
  void Clear() {
    for (size_t i = 0; i < m_size; ++i) {
      m_pData[i].~T();
    }
    m_size = 0;
  }

  // Destroys the elements and returns to the in-place room.
  void Reset() {
    Clear();
    ReleaseStorage();
    m_pData = InlineData();
    m_capacity = InlineCount;
  }

 private:
  T* InlineData() { return std::launder(reinterpret_cast<T*>(m_inline)); }

  void ReleaseStorage() {
    if (m_pData != InlineData()) {
      m_allocCb.Free(m_pData);
    }
  }

  // Expects this vector to be empty on its in-place room.
  void TakeFrom(Vector& other) {
    if (other.m_pData != other.InlineData()) {
      m_pData = other.m_pData;
      m_capacity = other.m_capacity;
      m_size = other.m_size;
    } else {
      for (size_t i = 0; i < other.m_size; ++i) {
        new (&InlineData()[i]) T(std::move(other.m_pData[i]));
        other.m_pData[i].~T();
      }
      m_size = other.m_size;
    }
    other.m_pData = other.InlineData();
    other.m_capacity = InlineCount;
    other.m_size = 0;
  }

  AllocCb m_allocCb;
  alignas(T) unsigned char m_inline[InlineCount * sizeof(T)];
  T* m_pData = InlineData();
  size_t m_size = 0;
  size_t m_capacity = InlineCount;
};

}  // namespace Tarvek
