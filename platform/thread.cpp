/*
 * Implements two thread wrappers over pthreads. Platform::Thread counts as started while its
 * function pointer is set; its thread signals m_completed when the function returns, so Join can
 * wait on that event with a time-out and call pthread_join only afterwards. Tarvek::Thread keeps
 * its pthread_t in a heap block whose presence marks it as started, and it joins without a
 * time-out. Both clear their state when creation fails and after joining, so one object can be
 * started again.
 */
#include "platform/thread.h"

#include <sched.h>

#include <cstdarg>

#include "platform/memory.h"
#include "platform/strings.h"

namespace Tarvek {
namespace Platform {

void* Thread::ThreadMain(void* pThread) {
  Thread* pSelf = static_cast<Thread*>(pThread);
  pSelf->m_pfnFunction(pSelf->m_pParameter);
  // Join relies on this signal to know the function has returned before it calls pthread_join.
  pSelf->m_completed.Signal();
  return nullptr;
}

void Thread::Reset() {
  m_pfnFunction = nullptr;
  m_pParameter = nullptr;
  m_handle = pthread_t{};
  m_completed.Clear();
}

Result Thread::Start(ThreadFunction pfnFunction, void* pParameter) {
  if (IsJoinable() || pfnFunction == nullptr) {
    return Result::Error;
  }
  m_pfnFunction = pfnFunction;
  m_pParameter = pParameter;
  // Cleared before the new thread exists, so a signal left from an earlier run cannot make Join
  // return early.
  m_completed.Clear();

  pthread_attr_t attributes;
  pthread_attr_t* pAttributes = nullptr;
  // On Linux, sched_getscheduler returns the policy with the SCHED_RESET_ON_FORK flag included.
  // Only in that case are attributes set up that ask the new thread to inherit the creator's
  // scheduling; if pthread_attr_init fails, default attributes are used.
  const int policy = sched_getscheduler(0);
  if (policy != -1 && (policy & SCHED_RESET_ON_FORK) != 0) {
    if (pthread_attr_init(&attributes) == 0) {
      pAttributes = &attributes;
      pthread_attr_setinheritsched(pAttributes, PTHREAD_INHERIT_SCHED);
    }
  }
  const int result = pthread_create(&m_handle, pAttributes, &ThreadMain, this);
  if (pAttributes != nullptr) {
    pthread_attr_destroy(pAttributes);
  }
  if (result != 0) {
    // Reset makes IsJoinable false again, so a failed Start leaves the object ready for another
    // Start.
    Reset();
    return Result::Error;
  }
  return Result::Success;
}

Result Thread::Join(uint32_t timeoutInMs) {
  if (!IsJoinable()) {
    return Result::Error;
  }
  const Result waitResult = m_completed.Wait(timeoutInMs);
  // A time-out returns NotReady and leaves everything in place, so the caller can call Join again
  // later.
  if (waitResult != Result::Success) {
    return waitResult;
  }
  const int result = pthread_join(m_handle, nullptr);
  // Reset runs whatever pthread_join returned, so the object stops being joinable even when the
  // join fails.
  Reset();
  return BoolToResult(result == 0);
}

Result Thread::SetName(const char* pFormat, ...) {
  if (!IsJoinable() || pFormat == nullptr) {
    return Result::Error;
  }
  // Linux thread names hold 15 characters plus the terminator. Vsnprintf cuts the formatted text
  // to fit.
  char name[16] = {};
  va_list args;
  va_start(args, pFormat);
  Vsnprintf(name, sizeof(name), pFormat, args);
  va_end(args);
  return BoolToResult(pthread_setname_np(m_handle, name) == 0);
}

}  // namespace Platform

Thread::~Thread() { Platform::FreeMemory(m_pHandle); }

void* Thread::ThreadMain(void* pThread) {
  Thread* pSelf = static_cast<Thread*>(pThread);
  pSelf->m_pfnFunction(pSelf->m_pParameter);
  return nullptr;
}

TK_RESULT Thread::Start(ThreadFunction pfnFunction, void* pParameter) {
  if (pfnFunction == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (m_pHandle != nullptr) {
    return TK_RESULT_COMMON_ALREADY_EXISTS;
  }
  // The heap block exists only while started, so it also serves as the started flag checked above
  // and in Join.
  m_pHandle = static_cast<pthread_t*>(Platform::AllocateMemory(sizeof(pthread_t), alignof(pthread_t), true));
  if (m_pHandle == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  m_pfnFunction = pfnFunction;
  m_pParameter = pParameter;
  const int result = pthread_create(m_pHandle, nullptr, &ThreadMain, this);
  // On failure every field returns to its unstarted value, so Start can be tried again.
  if (result != 0) {
    Platform::FreeMemory(m_pHandle);
    m_pHandle = nullptr;
    m_pfnFunction = nullptr;
    m_pParameter = nullptr;
  }
  return ResultFromErrno(result);
}

TK_RESULT Thread::Join() {
  if (m_pHandle == nullptr) {
    return TK_RESULT_SUCCESS;
  }
  const int result = pthread_join(*m_pHandle, nullptr);
  // These are cleared only after pthread_join returns, because the running thread reads them
  // through this.
  m_pfnFunction = nullptr;
  m_pParameter = nullptr;
  Platform::FreeMemory(m_pHandle);
  m_pHandle = nullptr;
  return ResultFromErrno(result);
}

}  // namespace Tarvek
