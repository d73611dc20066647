/*
 * Implements the locks, semaphore and event over pthreads and POSIX semaphores. Setup and lock
 * failures throw std::system_error through CheckLockResult, while waits report Success, NotReady
 * or Error. Semaphore and Event waits turn a relative millisecond time-out into an absolute
 * CLOCK_REALTIME deadline, since sem_timedwait and pthread_cond_timedwait take absolute times.
 * Event pairs a mutex-guarded flag with a condition variable, so a signal set before Wait is not
 * lost.
 */
#include "platform/sync.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace Tarvek {
namespace Platform {
namespace {

// Lock failures are programming errors (double unlock, destroyed mutex); they surface as the
// standard library's lock exceptions rather than being ignored.
void CheckLockResult(int result) {
  if (result != 0) {
    throw std::system_error(result, std::generic_category());
  }
}

// Absolute real-time deadline with millisecond resolution.
bool ComputeDeadline(uint32_t timeoutInMs, timespec* pDeadline) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return false;
  }
  // Summing in 64-bit milliseconds keeps kInfiniteTimeout from overflowing; with now at 5 s 999 ms
  // and a 2 ms time-out the deadline is 6001 ms, giving 6 s and 1000000 ns.
  const uint64_t deadlineInMs =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000 + timeoutInMs;
  pDeadline->tv_sec = static_cast<time_t>(deadlineInMs / 1000);
  pDeadline->tv_nsec = static_cast<long>((deadlineInMs % 1000) * 1000000);
  return true;
}

}  // namespace

Mutex::Mutex() { CheckLockResult(pthread_mutex_init(&m_mutex, nullptr)); }
Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }
void Mutex::Lock() { CheckLockResult(pthread_mutex_lock(&m_mutex)); }
void Mutex::Unlock() { CheckLockResult(pthread_mutex_unlock(&m_mutex)); }

bool AtomicLock::TryLock() {
  uint32_t expected = 0;
  return m_lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void AtomicLock::Lock() {
  // Spinning on a relaxed load until the lock reads free, then retrying the compare-exchange,
  // keeps waiting threads from writing the shared word on every pass.
  while (!TryLock()) {
    while (m_lock.load(std::memory_order_relaxed) != 0) {
    }
  }
}

void AtomicLock::Unlock() {
  uint32_t expected = 1;
  // Unlocking a lock that is not held leaves the word unchanged, because the exchange only
  // succeeds from 1.
  m_lock.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

Semaphore::Semaphore(uint32_t initialCount, uint32_t maxCount) : m_maxCount(maxCount) {
  if (sem_init(&m_semaphore, 0, initialCount) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

Semaphore::~Semaphore() { sem_destroy(&m_semaphore); }

Result Semaphore::Signal() { return BoolToResult(sem_post(&m_semaphore) == 0); }

Result Semaphore::Wait(uint32_t timeoutInMs) {
  timespec deadline;
  if (!ComputeDeadline(timeoutInMs, &deadline)) {
    return Result::Error;
  }
  int result;
  do {
    result = sem_timedwait(&m_semaphore, &deadline);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return Result::Success;
  }
  return (errno == ETIMEDOUT) ? Result::NotReady : Result::Error;
}

Event::Event(bool signaled) : m_signaled(signaled) {
  CheckLockResult(pthread_mutex_init(&m_mutex, nullptr));
  const int result = pthread_cond_init(&m_condition, nullptr);
  if (result != 0) {
    pthread_mutex_destroy(&m_mutex);
    CheckLockResult(result);
  }
}

Event::~Event() {
  pthread_cond_destroy(&m_condition);
  pthread_mutex_destroy(&m_mutex);
}

void Event::Signal() {
  CheckLockResult(pthread_mutex_lock(&m_mutex));
  m_signaled = true;
  // Every waiter is woken: the flag stays set, so each of them may return at once.
  pthread_cond_broadcast(&m_condition);
  pthread_mutex_unlock(&m_mutex);
}

void Event::Clear() {
  CheckLockResult(pthread_mutex_lock(&m_mutex));
  m_signaled = false;
  pthread_mutex_unlock(&m_mutex);
}

Result Event::Wait(uint32_t timeoutInMs) {
  timespec deadline;
  if (!ComputeDeadline(timeoutInMs, &deadline)) {
    return Result::Error;
  }
  CheckLockResult(pthread_mutex_lock(&m_mutex));
  int waitResult = 0;
  // pthread_cond_timedwait can return 0 without the flag being set, so the flag is rechecked and
  // the wait resumed against the same deadline.
  while (!m_signaled && waitResult == 0) {
    waitResult = pthread_cond_timedwait(&m_condition, &m_mutex, &deadline);
  }
  Result result;
  if (m_signaled && waitResult == 0) {
    result = Result::Success;
  } else if (m_signaled && waitResult == ETIMEDOUT) {
    // Signalled right at the deadline still counts.
    result = Result::Success;
  } else {
    // Reached with the flag clear after a failed wait, or with it set alongside an error other
    // than ETIMEDOUT, which also reports Error.
    result = (waitResult == ETIMEDOUT) ? Result::NotReady : Result::Error;
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

}  // namespace Platform

bool Mutex::TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

RWLock::RWLock() { Platform::CheckLockResult(pthread_rwlock_init(&m_lock, nullptr)); }
RWLock::~RWLock() { pthread_rwlock_destroy(&m_lock); }
void RWLock::AcquireReadLock() { Platform::CheckLockResult(pthread_rwlock_rdlock(&m_lock)); }
void RWLock::ReleaseReadLock() { Platform::CheckLockResult(pthread_rwlock_unlock(&m_lock)); }
void RWLock::AcquireWriteLock() { Platform::CheckLockResult(pthread_rwlock_wrlock(&m_lock)); }
void RWLock::ReleaseWriteLock() { Platform::CheckLockResult(pthread_rwlock_unlock(&m_lock)); }

}  // namespace Tarvek
