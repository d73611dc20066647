/*
 * Exercises the platform events, semaphores, threads, locks, shared-pointer counting and clock
 * with real threads. Each worker struct bundles the state its thread touches with a static Run
 * that receives the struct as its parameter. The tests join their threads before that state leaves
 * scope, and waits use long but finite time-outs so a failure ends a test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"
#include "platform/tests/test_allocator.h"
#include "platform/thread.h"

namespace Tarvek {
namespace {

constexpr uint32_t kBound = 10000;  // generous upper bound for anything that should be quick

TEST(EventTest, ZeroTimeoutAndManualReset) {
  Platform::Event event(false);
  // A zero time-out only polls. A non-zero one waits and still reports NotReady, not an error.
  EXPECT_EQ(event.Wait(0), Result::NotReady);
  EXPECT_EQ(event.Wait(10), Result::NotReady);
  event.Signal();
  EXPECT_EQ(event.Wait(0), Result::Success);
  EXPECT_EQ(event.Wait(0), Result::Success) << "waiting does not reset";
  event.Clear();
  EXPECT_EQ(event.Wait(0), Result::NotReady);

  Platform::Event signaled(true);
  EXPECT_EQ(signaled.Wait(0), Result::Success);
}

// Records its kernel thread id and signals pStarted before waiting, so the test can find the
// thread in /proc and see when it sleeps in Wait. The 20 s time-out lets a missed wake-up end the
// thread rather than hang it.
struct Waiter {
  Platform::Event* pEvent;
  Platform::Semaphore* pStarted;
  std::atomic<pid_t> tid{0};
  std::atomic<Result> result{Result::Error};
  Platform::Thread thread;
  static void Run(void* pParameter) {
    auto* pSelf = static_cast<Waiter*>(pParameter);
    pSelf->tid = gettid();
    pSelf->pStarted->Signal();
    pSelf->result = pSelf->pEvent->Wait(20000);
  }
};

// True once the thread sleeps in the kernel (here: inside the event's condition wait).
bool IsSleeping(pid_t tid) {
  // The state letter follows the command name, which sits in parentheses. rfind takes the last ')'
  // so a name containing ')' cannot mislead it, and the length check makes a missing or short file
  // read as not sleeping.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// One Signal releases every waiter at once, not only the first.
TEST(EventTest, SignalReleasesEveryWaiter) {
  Platform::Event event(false);
  Platform::Semaphore started(0, 3);
  Waiter waiters[3];
  for (Waiter& waiter : waiters) {
    waiter.pEvent = &event;
    waiter.pStarted = &started;
    ASSERT_EQ(waiter.thread.Start(&Waiter::Run, &waiter), Result::Success);
  }
  // Signal comes only after every waiter is asleep. The event stays set once signaled, so a waiter
  // that arrived late would pass without testing the wake-up. The deadline keeps a thread that
  // never shows as sleeping from stalling the test.
  for (Waiter& waiter : waiters) {
    ASSERT_EQ(started.Wait(kBound), Result::Success);
    const uint64_t deadline = Platform::GetCurrentTimeInMs() + kBound;
    while (!IsSleeping(waiter.tid) && Platform::GetCurrentTimeInMs() < deadline) {
      sched_yield();
    }
  }
  event.Signal();
  for (Waiter& waiter : waiters) {
    const Result joined = waiter.thread.Join(kBound);
    EXPECT_EQ(joined, Result::Success) << "a waiter was left asleep";
    if (joined != Result::Success) {
      // Outlive the waiter's own time-out before the event goes away.
      ASSERT_EQ(waiter.thread.Join(30000), Result::Success);
    }
  }
}

TEST(SemaphoreTest, CountsAndTimesOut) {
  // The count starts at 2: two zero-time-out waits take it, the third finds none, and one Signal
  // lets exactly one more wait succeed.
  Platform::Semaphore semaphore(2, 10);
  EXPECT_EQ(semaphore.Wait(0), Result::Success);
  EXPECT_EQ(semaphore.Wait(0), Result::Success);
  EXPECT_EQ(semaphore.Wait(0), Result::NotReady);
  EXPECT_EQ(semaphore.Wait(10), Result::NotReady);
  EXPECT_EQ(semaphore.Signal(), Result::Success);
  EXPECT_EQ(semaphore.Wait(0), Result::Success);
}

// Each Run blocks until release is signaled, then counts one run. release is never cleared, so
// once signaled every later Run passes straight through.
struct Gate {
  Platform::Event release{false};
  std::atomic<int> runs{0};
  static void Run(void* pParameter) {
    auto* pSelf = static_cast<Gate*>(pParameter);
    pSelf->release.Wait(60000);
    ++pSelf->runs;
  }
};

TEST(PlatformThreadTest, JoinTimesOutThenJoinsAndRestarts) {
  Gate gate;
  Platform::Thread thread;
  EXPECT_EQ(thread.Join(0), Result::Error) << "not started";
  EXPECT_EQ(thread.SetName("x"), Result::Error) << "not started";
  EXPECT_EQ(thread.Start(nullptr, nullptr), Result::Error);

  ASSERT_EQ(thread.Start(&Gate::Run, &gate), Result::Success);
  EXPECT_EQ(thread.Start(&Gate::Run, &gate), Result::Error) << "already started";
  // Join(10) expires while Run still waits on release. The thread is left running and can still be
  // joined.
  EXPECT_EQ(thread.Join(10), Result::NotReady);
  EXPECT_TRUE(thread.IsJoinable());

  gate.release.Signal();
  ASSERT_EQ(thread.Join(kBound), Result::Success);
  EXPECT_FALSE(thread.IsJoinable());
  EXPECT_EQ(gate.runs.load(), 1);

  // release is still signaled, so the second run ends at once and runs reaches 2.
  ASSERT_EQ(thread.Start(&Gate::Run, &gate), Result::Success) << "reusable after a join";
  ASSERT_EQ(thread.Join(kBound), Result::Success);
  EXPECT_EQ(gate.runs.load(), 2);
}

// The thread reads its own name only after named is signaled, and the test signals it only after
// SetName, so the read sees the new name. done is signaled but never waited on.
struct NameProbe {
  Platform::Event named{false};
  Platform::Event done{false};
  char name[32] = {};
  static void Run(void* pParameter) {
    auto* pSelf = static_cast<NameProbe*>(pParameter);
    pSelf->named.Wait(60000);
    pthread_getname_np(pthread_self(), pSelf->name, sizeof(pSelf->name));
    pSelf->done.Signal();
  }
};

TEST(PlatformThreadTest, NameIsCutTo15Characters) {
  NameProbe probe;
  Platform::Thread thread;
  ASSERT_EQ(thread.Start(&NameProbe::Run, &probe), Result::Success);
  EXPECT_EQ(thread.SetName("Tarvek %s %d", "MsgChannel Receiver", 1), Result::Success);
  probe.named.Signal();
  ASSERT_EQ(thread.Join(kBound), Result::Success);
  // The formatted "Tarvek MsgChannel Receiver 1" is cut to its first 15 characters.
  EXPECT_STREQ(probe.name, "Tarvek MsgChann");
}

TEST(TarvekThreadTest, ResultsAndRestart) {
  Gate gate;
  // The gate is signaled before any start, so each run returns at once.
  gate.release.Signal();
  Thread thread;
  // Unlike Platform::Thread, joining a thread that never started succeeds.
  EXPECT_EQ(thread.Join(), TK_RESULT_SUCCESS) << "not started";
  EXPECT_EQ(thread.Start(nullptr, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  ASSERT_EQ(thread.Start(&Gate::Run, &gate), TK_RESULT_SUCCESS);
  EXPECT_EQ(thread.Start(&Gate::Run, &gate), TK_RESULT_COMMON_ALREADY_EXISTS);
  EXPECT_EQ(thread.Join(), TK_RESULT_SUCCESS);
  EXPECT_FALSE(thread.IsStarted());
  ASSERT_EQ(thread.Start(&Gate::Run, &gate), TK_RESULT_SUCCESS);
  EXPECT_EQ(thread.Join(), TK_RESULT_SUCCESS);
  EXPECT_EQ(gate.runs.load(), 2);
}

// The increment of value is not atomic, so value reaches its expected total only if the lock keeps
// the threads out of each other's way.
struct Counter {
  Platform::AtomicLock lock;
  uint64_t value = 0;
  static constexpr int kIterations = 50000;
  static void Run(void* pParameter) {
    auto* pSelf = static_cast<Counter*>(pParameter);
    for (int i = 0; i < kIterations; ++i) {
      pSelf->lock.Lock();
      ++pSelf->value;
      pSelf->lock.Unlock();
    }
  }
};

TEST(AtomicLockTest, ExcludesAndReportsState) {
  Counter counter;
  EXPECT_TRUE(counter.lock.TryLock());
  EXPECT_TRUE(counter.lock.IsLocked());
  EXPECT_FALSE(counter.lock.TryLock());
  counter.lock.Unlock();
  EXPECT_FALSE(counter.lock.IsLocked());

  Platform::Thread threads[2];
  for (auto& thread : threads) {
    ASSERT_EQ(thread.Start(&Counter::Run, &counter), Result::Success);
  }
  // The test thread runs the loop as well, so three loops of 50,000 increments must give 150,000.
  Counter::Run(&counter);
  for (auto& thread : threads) {
    ASSERT_EQ(thread.Join(60000), Result::Success);
  }
  EXPECT_EQ(counter.value, 3u * Counter::kIterations);
}

TEST(MutexTest, TryLockAndReadWriteLock) {
  Mutex mutex;
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
  mutex.Lock();
  mutex.Unlock();

  RWLock lock;
  // One thread holds two read locks at once. The write lock is taken only after both are released.
  lock.AcquireReadLock();
  lock.AcquireReadLock();
  lock.ReleaseReadLock();
  lock.ReleaseReadLock();
  lock.AcquireWriteLock();
  lock.ReleaseWriteLock();
}

struct Destroyed {
  explicit Destroyed(std::atomic<int>* pCount) : m_pCount(pCount) {}
  ~Destroyed() { ++*m_pCount; }
  std::atomic<int>* m_pCount;
};

struct CopyChurn {
  SharedPointer<Destroyed> shared;
  // Each copy, and each destruction at the end of an iteration, changes the shared count from
  // three threads at once. A lost update would show as a wrong UseCount, or as a destruction that
  // comes early or never comes.
  static void Run(void* pParameter) {
    auto* pSelf = static_cast<CopyChurn*>(pParameter);
    for (int i = 0; i < 20000; ++i) {
      SharedPointer<Destroyed> copy = pSelf->shared;
      SharedPointer<Destroyed> another = copy;
    }
  }
};

TEST(SharedPointerThreadTest, CopiesOnSeveralThreadsKeepTheCount) {
  Testing::RecordingAllocator heap;
  std::atomic<int> destroyed{0};
  {
    CopyChurn churns[3];
    auto shared = SharedPointer<Destroyed>::Create(heap.Callbacks(), &destroyed);
    for (auto& churn : churns) {
      churn.shared = shared;
    }
    // After Clear only the three churn copies hold the object, so UseCount must be back at 3 once
    // the threads finish.
    shared.Clear();
    Platform::Thread threads[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(threads[i].Start(&CopyChurn::Run, &churns[i]), Result::Success);
    }
    for (auto& thread : threads) {
      ASSERT_EQ(thread.Join(60000), Result::Success);
    }
    EXPECT_EQ(churns[0].shared.UseCount(), 3u);
    EXPECT_EQ(destroyed.load(), 0);
  }
  // Leaving the scope destroys the churns and drops the count to zero. The object is destroyed
  // exactly once and every allocation through heap is freed; heap is declared outside the scope so
  // it outlives them.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(heap.Outstanding(), 0u);
}

TEST(ClockTest, MonotonicAndUnits) {
  // A frequency of 1,000,000,000 means QueryTimestamp counts nanoseconds, so a 2 ms sleep is at
  // least 2,000,000 ticks.
  EXPECT_EQ(Platform::QueryTimestampFrequency(), 1000000000u);
  const uint64_t before = Platform::QueryTimestamp();
  const uint64_t beforeMs = Platform::GetCurrentTimeInMs();
  Platform::Sleep(2);
  EXPECT_GE(Platform::QueryTimestamp() - before, 2000000u) << "Sleep sleeps at least the time asked";
  EXPECT_GE(Platform::GetCurrentTimeInMs(), beforeMs);
}

}  // namespace
}  // namespace Tarvek
