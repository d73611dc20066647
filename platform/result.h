#pragma once
// The bus library's result vocabulary. Success is 0, so any non-zero result is a failure;
// NotReady is the one result callers retry (time-outs, would-block, full windows).

#include <cstdint>

#include "platform/tk_api.h"

namespace Tarvek {

// One list feeds the enumeration and the text table so the two cannot drift apart.
#define TARVEK_RESULT_LIST(X)                 \
  X(Success, 0)                               \
  X(Error, 1)                                 \
  X(NotReady, 2)                              \
  X(VersionMismatch, 3)                       \
  X(Unavailable, 4)                           \
  X(Rejected, 5)                              \
  X(EndOfStream, 6)                           \
  X(Aborted, 7)                               \
  X(InsufficientMemory, 8)                    \
  X(InvalidParameter, 9)                      \
  X(InvalidClientId, 10)                      \
  X(ConnectionExists, 11)                     \
  X(FileNotFound, 12)                         \
  X(FunctionNotFound, 13)                     \
  X(InterfaceNotFound, 14)                    \
  X(EntryExists, 15)                          \
  X(FileAccessError, 16)                      \
  X(FileIoError, 17)                          \
  X(LimitReached, 18)                         \
  X(MemoryOverLimit, 19)                      \
  X(UriServiceRegistrationError, 1000)        \
  X(UriStringParseError, 1001)                \
  X(UriInvalidParameters, 1002)               \
  X(UriInvalidPostDataBlock, 1003)            \
  X(UriInvalidPostDataSize, 1004)             \
  X(UriFailedToAcquirePostBlock, 1005)        \
  X(UriFailedToOpenResponseBlock, 1006)       \
  X(UriRequestFailed, 1007)                   \
  X(UriPendingRequestError, 1008)             \
  X(UriInvalidChar, 1009)                     \
  X(UriInvalidJson, 1010)                     \
  X(SettingsUriInvalidComponent, 2000)        \
  X(SettingsUriInvalidSettingName, 2001)      \
  X(SettingsUriInvalidSettingValue, 2002)     \
  X(SettingsUriInvalidSettingValueSize, 2003) \
  X(InfoUriSourceNameInvalid, 3000)           \
  X(InfoUriSourceCallbackInvalid, 3001)       \
  X(InfoUriSourceAlreadyRegistered, 3002)     \
  X(InfoUriSourceWriteFailed, 3003)           \
  X(SettingsInvalidComponent, 4000)           \
  X(SettingsInvalidSettingName, 4001)         \
  X(SettingsInvalidSettingValue, 4002)        \
  X(SettingsInsufficientValueSize, 4003)      \
  X(SettingsInvalidSettingValueSize, 4004)

enum class Result : uint32_t {
#define TARVEK_RESULT_ENUM(name, value) name = value,
  TARVEK_RESULT_LIST(TARVEK_RESULT_ENUM)
#undef TARVEK_RESULT_ENUM
};

// Log levels of the library; same numbers as TK_LOG_LEVEL.
enum class LogLevel : uint32_t { Verbose = 1, Info = 2, Warning = 3, Error = 4 };

// The name of the value, or "Unrecognized Tarvek::Result".
const char* ResultToString(Result result);

inline Result BoolToResult(bool flag) { return flag ? Result::Success : Result::Error; }

// Operating-system error number (sign ignored) to a C-interface result.
TK_RESULT ResultFromErrno(int errorNumber);

// Where call sites hand over results they deliberately do not act on. Does nothing.
void MarkUnhandledResultImpl(Result result, const char* expressionText, const char* fileName, int line,
                             const char* functionName);

}  // namespace Tarvek

#define TK_UNHANDLED_RESULT(expr) \
  ::Tarvek::MarkUnhandledResultImpl((expr), #expr, __FILE__, __LINE__, __func__)
