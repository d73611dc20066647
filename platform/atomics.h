#pragma once
// Sequentially consistent atomics on plain 32- and 64-bit integers; each returns the new value.

#include <concepts>
#include <cstdint>

namespace Tarvek {
namespace Platform {

template <typename T>
concept AtomicInteger = std::integral<T> &&(sizeof(T) == 4 || sizeof(T) == 8);

template <AtomicInteger T>
inline T AtomicIncrement(volatile T* pValue) {
  return __atomic_add_fetch(pValue, T{1}, __ATOMIC_SEQ_CST);
}

template <AtomicInteger T>
inline T AtomicDecrement(volatile T* pValue) {
  return __atomic_sub_fetch(pValue, T{1}, __ATOMIC_SEQ_CST);
}

template <AtomicInteger T>
inline T AtomicAdd(volatile T* pValue, T amount) {
  return __atomic_add_fetch(pValue, amount, __ATOMIC_SEQ_CST);
}

template <AtomicInteger T>
inline T AtomicSubtract(volatile T* pValue, T amount) {
  return __atomic_sub_fetch(pValue, amount, __ATOMIC_SEQ_CST);
}

}  // namespace Platform
}  // namespace Tarvek
