#pragma once
// Threads. Platform::Thread reports library results and can be joined with a time-out;
// Tarvek::Thread reports C-interface results. Neither destructor joins: owners join first.

#include <pthread.h>

#include <cstdint>

#include "platform/result.h"
#include "platform/sync.h"
#include "platform/tk_api.h"

namespace Tarvek {

typedef void (*ThreadFunction)(void* pParameter);

namespace Platform {

// Lifecycle: Start -> (SetName) -> Join until it returns Success -> reusable. Start, SetName
// and Join belong to the owning thread; the completion event is what crosses threads.
class Thread {
 public:
  Thread() = default;
  ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Error if already started or the function is null. New threads inherit the creator's
  // scheduling when the process runs with reset-on-fork.
  Result Start(ThreadFunction pfnFunction, void* pParameter);
  // NotReady (thread left running and joinable) if the function has not returned within the
  // time-out; Error if not started or the join fails.
  Result Join(uint32_t timeoutInMs);
  // The name is cut to 15 characters.
  Result SetName(const char* pFormat, ...) __attribute__((format(printf, 2, 3)));
  bool IsJoinable() const { return m_pfnFunction != nullptr; }

 private:
  static void* ThreadMain(void* pThread);
  void Reset();

  ThreadFunction m_pfnFunction = nullptr;
  void* m_pParameter = nullptr;
  pthread_t m_handle{};
  Event m_completed{false};
};

}  // namespace Platform

class Thread {
 public:
  Thread() = default;
  // Frees the handle without joining.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  TK_RESULT Start(ThreadFunction pfnFunction, void* pParameter);
  // TK_RESULT_SUCCESS when not started.
  TK_RESULT Join();
  bool IsStarted() const { return m_pHandle != nullptr; }

 private:
  static void* ThreadMain(void* pThread);

  pthread_t* m_pHandle = nullptr;
  ThreadFunction m_pfnFunction = nullptr;
  void* m_pParameter = nullptr;
};

}  // namespace Tarvek
