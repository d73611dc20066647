#pragma once
// Locks, events and semaphores. Each object wraps one operating-system object and is neither
// copyable nor movable. Time-outs are in milliseconds; an expired time-out is NotReady.

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek {
namespace Platform {

// Time-out for waits that should not give up in practice (about 49 days).
inline constexpr uint32_t kInfiniteTimeout = UINT32_MAX;

// A default (non-recursive) POSIX mutex.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

 protected:
  pthread_mutex_t m_mutex;
};

// Busy-wait lock for short, non-blocking critical sections (callback tables, queues). It
// never yields or sleeps.
class AtomicLock {
 public:
  AtomicLock() = default;
  AtomicLock(const AtomicLock&) = delete;
  AtomicLock& operator=(const AtomicLock&) = delete;

  bool TryLock();
  void Lock();
  void Unlock();
  bool IsLocked() const { return m_lock.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint32_t> m_lock{0};
};

// POSIX unnamed semaphore. The maximum count is recorded but not enforced.
class Semaphore {
 public:
  Semaphore(uint32_t initialCount, uint32_t maxCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Result Signal();
  // Success, NotReady on time-out, Error otherwise.
  Result Wait(uint32_t timeoutInMs);

 private:
  sem_t m_semaphore;
  [[maybe_unused]] uint32_t m_maxCount;  // recorded, not enforced
};

// Manual-reset event: the flag stays set until Clear, and waiting does not reset it.
class Event {
 public:
  explicit Event(bool signaled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Signal();
  void Clear();
  // Success at once if signalled; otherwise Success when signalled in time, NotReady on
  // time-out, Error if the wait fails.
  Result Wait(uint32_t timeoutInMs);

 private:
  pthread_mutex_t m_mutex;
  pthread_cond_t m_condition;
  bool m_signaled;
};

// Holds any object with Lock/Unlock for one scope.
template <typename LockType>
class LockGuard {
 public:
  explicit LockGuard(LockType& lock) : m_lock(lock) { m_lock.Lock(); }
  ~LockGuard() { m_lock.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  LockType& m_lock;
};

}  // namespace Platform

// The platform mutex with a non-blocking attempt.
class Mutex : public Platform::Mutex {
 public:
  // True when acquired.
  bool TryLock();
};

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void AcquireReadLock();
  void ReleaseReadLock();
  void AcquireWriteLock();
  void ReleaseWriteLock();

 private:
  pthread_rwlock_t m_lock;
};

}  // namespace Tarvek
