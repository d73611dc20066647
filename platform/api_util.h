#pragma once
// C++ side of the vocabulary every C interface shares: conversion of library results,
// validation of allocation and logger callbacks, the logging helper and byte writers.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "platform/result.h"
#include "platform/tk_api.h"
#include "platform/vector.h"

// Callbacks after validation; same layout as TKAllocCallbacks.
struct ApiAllocCallbacks {
  PFN_tkAlloc pfnAlloc;
  PFN_tkFree pfnFree;
  void* pUserdata;
};
static_assert(sizeof(ApiAllocCallbacks) == sizeof(TKAllocCallbacks));

TK_RESULT TarvekToTKResult(Tarvek::Result result);

void* tkApiAlloc(const ApiAllocCallbacks* pCallbacks, size_t size, size_t alignment, bool zero);
void tkApiFree(const ApiAllocCallbacks* pCallbacks, void* pMemory);
void* tkApiDefaultAlloc(void* pUserdata, size_t size, size_t alignment, int zero);
void tkApiDefaultFree(void* pUserdata, void* pMemory);

// Both functions: copied. Neither: the platform's generic allocator. Exactly one:
// TK_RESULT_COMMON_INVALID_PARAMETER, *pOut unchanged.
TK_RESULT ValidateAlloc(const TKAllocCallbacks& callbacks, TKAllocCallbacks* pOut);

// Never fails: anything but a complete pair falls back to the defaults. *pOutCb is wired to
// *pOut, which must therefore stay at its address for as long as *pOutCb is used.
void ConvertAllocCallbacks(const TKAllocCallbacks& callbacks, ApiAllocCallbacks* pOut,
                           Tarvek::AllocCb* pOutCb);

// All four functions: copied. None: defaults that accept every event and do nothing. Any
// other mix: TK_RESULT_COMMON_INVALID_PARAMETER, *pOut unchanged.
TK_RESULT ValidateLog(const TKLoggerInfo& loggerInfo, TKLoggerInfo* pOut);

// A logger that rejects every event and does nothing.
TKLoggerInfo GetApiDefaultLoggerInfo();

TK_LOG_LEVEL ToTKLogLevel(Tarvek::LogLevel level);
Tarvek::LogLevel ToLogLevel(TK_LOG_LEVEL level);

namespace TKInternal {

// Fills only category and level; file and function stay null and the line 0.
TKLogEvent MakeEventHelper(TK_LOG_LEVEL level, const char* pCategory, const char* pFile,
                           const char* pFunction, uint32_t line);

}  // namespace TKInternal

// Holds a validated copy of a logger. Usable from several threads at once; adds no locking.
class LoggerUtil {
 public:
  // A logger that fails validation (a partial set) is replaced by ValidateLog's defaults.
  explicit LoggerUtil(const TKLoggerInfo& loggerInfo = TKLoggerInfo{});

  const TKLoggerInfo& GetLoggerInfo() const { return m_loggerInfo; }
  bool WillLog(const TKLogEvent& event) const {
    return m_loggerInfo.pfnWillLog(m_loggerInfo.pUserdata, &event);
  }
  void Log(const TKLogEvent& event, const char* pMessage) const;
  // Formats into a 1024-byte stack buffer (cut at 1023 characters); the filter is not
  // consulted.
  void Printf(const TKLogEvent& event, const char* pFormat, ...) const __attribute__((format(printf, 3, 4)));
  void Vprintf(const TKLogEvent& event, const char* pFormat, va_list args) const;

  static constexpr size_t kMessageBufferSize = 1024;

 private:
  TKLoggerInfo m_loggerInfo;
};

// Byte writer into a caller's buffer. A write copies what still fits and reports
// TK_RESULT_COMMON_BUFFER_TOO_SMALL when something did not. Hand Writer() to producers; the
// writer refers to this object, which is therefore neither copyable nor movable.
class FixedBufferByteWriter {
 public:
  FixedBufferByteWriter(void* pBuffer, size_t size);
  FixedBufferByteWriter(const FixedBufferByteWriter&) = delete;
  FixedBufferByteWriter& operator=(const FixedBufferByteWriter&) = delete;

  const TKByteWriter& Writer() const { return m_writer; }
  size_t BytesWritten() const { return m_bytesWritten; }

 private:
  static TK_RESULT Begin(void* pUserdata, const size_t* pTotalSize);
  static TK_RESULT WriteBytes(void* pUserdata, const void* pData, size_t size);
  static void End(void* pUserdata, TK_RESULT finalResult);

  TKByteWriter m_writer;
  uint8_t* m_pBuffer;
  size_t m_size;
  size_t m_bytesWritten = 0;
};

// Byte writer into a growable buffer (8 bytes in place, then powers of two through the
// generic allocator). Same handling rules as FixedBufferByteWriter.
class DynamicBufferByteWriter {
 public:
  using ByteVector = Tarvek::Vector<uint8_t, 8>;

  DynamicBufferByteWriter();
  DynamicBufferByteWriter(const DynamicBufferByteWriter&) = delete;
  DynamicBufferByteWriter& operator=(const DynamicBufferByteWriter&) = delete;

  const TKByteWriter& Writer() const { return m_writer; }
  const ByteVector& Bytes() const { return m_bytes; }
  // Moves the collected bytes out and leaves the writer empty.
  ByteVector Take();

 private:
  static TK_RESULT Begin(void* pUserdata, const size_t* pTotalSize);
  static TK_RESULT WriteBytes(void* pUserdata, const void* pData, size_t size);
  static void End(void* pUserdata, TK_RESULT finalResult);

  TKByteWriter m_writer;
  ByteVector m_bytes;
};
