/*
 * Declares, with C linkage, the result codes, log levels, driver states, version triple, and the
 * allocation, logging and byte-writing callback tables shared by the C interfaces. The result
 * codes come from one X-macro list, so every expansion sees the same name and value pairs; the
 * values are grouped by area and jump between groups. Each callback takes a void* user-data
 * pointer first, matching the pUserdata field of its table.
 */
#ifndef QUILL_PLATFORM_TK_API_H
#define QUILL_PLATFORM_TK_API_H
/* The vocabulary shared by every C interface of the service: result codes, versions,
 * allocation and logger callbacks, byte writers. Standard C headers only. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One list feeds the enumeration and the tables behind tkApiResultToString. */
#define TK_RESULT_LIST(X)                                    \
  X(TK_RESULT_UNKNOWN, 0)                                    \
  X(TK_RESULT_SUCCESS, 1)                                    \
  X(TK_RESULT_COMMON_UNKNOWN, 10)                            \
  X(TK_RESULT_COMMON_UNIMPLEMENTED, 11)                      \
  X(TK_RESULT_COMMON_INVALID_PARAMETER, 12)                  \
  X(TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY, 13)                 \
  X(TK_RESULT_COMMON_BUFFER_TOO_SMALL, 14)                   \
  X(TK_RESULT_COMMON_VERSION_MISMATCH, 15)                   \
  X(TK_RESULT_COMMON_INTERFACE_NOT_FOUND, 16)                \
  X(TK_RESULT_COMMON_ALREADY_EXISTS, 17)                     \
  X(TK_RESULT_COMMON_DOES_NOT_EXIST, 18)                     \
  X(TK_RESULT_COMMON_LIMIT_REACHED, 19)                      \
  X(TK_RESULT_COMMON_UNSUPPORTED, 20)                        \
  X(TK_RESULT_COMMON_SUCCESS_WITH_ERRORS, 21)                \
  X(TK_RESULT_COMMON_ACCESS_DENIED, 22)                      \
  X(TK_RESULT_COMMON_OUT_OF_RANGE, 23)                       \
  X(TK_RESULT_PARSING_UNKNOWN, 1000)                         \
  X(TK_RESULT_PARSING_INVALID_BYTES, 1001)                   \
  X(TK_RESULT_PARSING_INVALID_STRING, 1002)                  \
  X(TK_RESULT_PARSING_INVALID_JSON, 1003)                    \
  X(TK_RESULT_PARSING_INVALID_MSGPACK, 1004)                 \
  X(TK_RESULT_PARSING_INVALID_STRUCTURE, 1005)               \
  X(TK_RESULT_PARSING_UNEXPECTED_EOF, 1006)                  \
  X(TK_RESULT_FS_UNKNOWN, 1100)                              \
  X(TK_RESULT_FS_NOT_FOUND, 1101)                            \
  X(TK_RESULT_FS_PERMISSION_DENIED, 1102)                    \
  X(TK_RESULT_FS_BROKEN_PIPE, 1103)                          \
  X(TK_RESULT_FS_ALREADY_EXISTS, 1104)                       \
  X(TK_RESULT_FS_WOULD_BLOCK, 1105)                          \
  X(TK_RESULT_FS_INVALID_DATA, 1106)                         \
  X(TK_RESULT_FS_TIMED_OUT, 1107)                            \
  X(TK_RESULT_FS_INTERRUPTED, 1108)                          \
  X(TK_RESULT_NET_UNKNOWN, 1200)                             \
  X(TK_RESULT_NET_CONNECTION_EXISTS, 1201)                   \
  X(TK_RESULT_NET_CONNECTION_REFUSED, 1202)                  \
  X(TK_RESULT_NET_CONNECTION_RESET, 1203)                    \
  X(TK_RESULT_NET_CONNECTION_ABORTED, 1204)                  \
  X(TK_RESULT_NET_NOT_CONNECTED, 1205)                       \
  X(TK_RESULT_NET_ADDR_IN_USE, 1206)                         \
  X(TK_RESULT_NET_ADDR_NOT_AVAILABLE, 1207)                  \
  X(TK_RESULT_NET_WOULD_BLOCK, 1208)                         \
  X(TK_RESULT_NET_TIMED_OUT, 1209)                           \
  X(TK_RESULT_NET_INTERRUPTED, 1210)                         \
  X(TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED, 1211)             \
  X(TK_RESULT_NET_UNKNOWN_REQUEST, 1212)                     \
  X(TK_RESULT_NET_CONNECTION_CLOSED, 1213)                   \
  X(TK_RESULT_TK_UNKNOWN, 10000)                             \
  X(TK_RESULT_TK_BUS_UNAVAILABLE, 10001)                     \
  X(TK_RESULT_TK_INVALID_DATA_CONTEXT, 10002)                \
  X(TK_RESULT_TK_INVALID_CLIENT_CONTEXT, 10003)              \
  X(TK_RESULT_TK_INVALID_SYSTEM_CONTEXT, 10004)              \
  X(TK_RESULT_TK_API_FEATURE_NOT_ENABLED, 10006)             \
  X(TK_RESULT_TK_GENERIC_UNKNOWN, 10100)                     \
  X(TK_RESULT_TK_GENERIC_NOT_READY, 10102)                   \
  X(TK_RESULT_TK_GENERIC_VERSION_MISMATCH, 10103)            \
  X(TK_RESULT_TK_GENERIC_UNAVAILABLE, 10104)                 \
  X(TK_RESULT_TK_GENERIC_REJECTED, 10105)                    \
  X(TK_RESULT_TK_GENERIC_END_OF_STREAM, 10106)               \
  X(TK_RESULT_TK_GENERIC_ABORTED, 10107)                     \
  X(TK_RESULT_TK_GENERIC_INSUFFICIENT_MEMORY, 10108)         \
  X(TK_RESULT_TK_GENERIC_INVALID_PARAMETER, 10109)           \
  X(TK_RESULT_TK_GENERIC_INVALID_CLIENT_ID, 10110)           \
  X(TK_RESULT_TK_GENERIC_CONNECTION_EXITS, 10111)            \
  X(TK_RESULT_TK_GENERIC_FILE_NOT_FOUND, 10112)              \
  X(TK_RESULT_TK_GENERIC_FUNTION_NOT_FOUND, 10113)           \
  X(TK_RESULT_TK_GENERIC_INTERFACE_NOT_FOUND, 10114)         \
  X(TK_RESULT_TK_GENERIC_ENTRY_EXISTS, 10115)                \
  X(TK_RESULT_TK_GENERIC_FILE_ACCESS_ERROR, 10116)           \
  X(TK_RESULT_TK_GENERIC_FILE_IO_ERROR, 10117)               \
  X(TK_RESULT_TK_GENERIC_LIMIT_REACHED, 10118)               \
  X(TK_RESULT_TK_URI_UNKNOWN, 10200)                         \
  X(TK_RESULT_TK_URI_SERVICE_REGISTRATION_ERROR, 10201)      \
  X(TK_RESULT_TK_URI_STRING_PARSE_ERROR, 10202)              \
  X(TK_RESULT_TK_URI_INVALID_PARAMETERs, 10203)              \
  X(TK_RESULT_TK_URI_INVALID_POST_DATA_BLOCK, 10204)         \
  X(TK_RESULT_TK_URI_INVALID_POST_DATA_SIZE, 10205)          \
  X(TK_RESULT_TK_URI_FAILED_TO_ACQUIRE_POST_BLOCK, 10206)    \
  X(TK_RESULT_TK_URI_FAILED_TO_OPEN_RESPONSE_BLOCK, 10207)   \
  X(TK_RESULT_TK_URI_REQUEST_FAILED, 10208)                  \
  X(TK_RESULT_TK_URI_PENDING_REQUEST_ERROR, 10209)           \
  X(TK_RESULT_TK_URI_INVALID_CHAR, 10210)                    \
  X(TK_RESULT_TK_URI_INVALID_JSON, 10211)                    \
  X(TK_RESULT_TK_RPC_UNKNOWN, 10300)                         \
  X(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, 10301)          \
  X(TK_RESULT_TK_RPC_FUNC_NOT_REGISTERED, 10302)             \
  X(TK_RESULT_TK_RPC_FUNC_PARAM_REJECTED, 10303)             \
  X(TK_RESULT_TK_RPC_FUNC_PARAM_TOO_LARGE, 10304)            \
  X(TK_RESULT_TK_RPC_FUNC_RESPONSE_REJECTED, 10305)          \
  X(TK_RESULT_TK_RPC_FUNC_RESPONSE_MISSING, 10306)           \
  X(TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE, 10307)   \
  X(TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_SIZE, 10308)      \
  X(TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_DATA_SIZE, 10309) \
  X(TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH, 10310)     \
  X(TK_RESULT_TK_RPC_CTRL_CORRUPTED_PACKET, 10311)           \
  X(TK_RESULT_TK_RPC_FUNC_UNEXPECTED_RETURN_DATA, 10312)     \
  X(TK_RESULT_TK_EVENT_UNKNOWN, 10400)                       \
  X(TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED, 10401)        \
  X(TK_RESULT_TK_EVENT_EMIT_INVALID_EVENT_ID, 10402)         \
  X(TK_RESULT_TK_EVENT_EMIT_EVENT_DISABLED, 10403)           \
  X(TK_RESULT_SETTINGS_SERVICE_UNKNOWN, 10500)               \
  X(TK_RESULT_SETTINGS_SERVICE_INVALID_NAME, 10501)          \
  X(TK_RESULT_SETTINGS_SERVICE_INVALID_COMPONENT, 10502)     \
  X(TK_RESULT_SETTINGS_SERVICE_INVALID_SETTING_DATA, 10503)  \
  X(TK_RESULT_SETTINGS_UNKNOWN, 10600)                       \
  X(TK_RESULT_SETTINGS_NOT_FOUND, 10601)                     \
  X(TK_RESULT_SETTINGS_TYPE_MISMATCH, 10602)

/* Values are not contiguous: 1 is followed by 10, and 23 by 1000. A result therefore cannot serve
   as an array index or be stepped through by increment. TK_RESULT_MAX_ENUM widens the
   enumeration's range to 0x7FFFFFFF so its underlying type holds 32-bit values, and the enums
   below do the same. */
typedef enum TK_RESULT {
/* The helper macro is defined only for this expansion and undefined right after, so other
   expansions of TK_RESULT_LIST can bring their own entry macro. */
#define TK_RESULT_ENUM_ENTRY(name, value) name = value,
  /* For example, X(TK_RESULT_COMMON_INVALID_PARAMETER, 12) becomes
     TK_RESULT_COMMON_INVALID_PARAMETER = 12 followed by a comma, which is why TK_RESULT_MAX_ENUM
     can follow the expansion directly. */
  TK_RESULT_LIST(TK_RESULT_ENUM_ENTRY)
#undef TK_RESULT_ENUM_ENTRY
      TK_RESULT_MAX_ENUM = 0x7FFFFFFF
} TK_RESULT;

/* Levels rise with severity from 1 to 4; no level has the value 0. */
typedef enum TK_LOG_LEVEL {
  TK_LOG_LEVEL_VERBOSE = 1,
  TK_LOG_LEVEL_INFO = 2,
  TK_LOG_LEVEL_WARNING = 3,
  TK_LOG_LEVEL_ERROR = 4,
  TK_LOG_LEVEL_MAX_ENUM = 0x7FFFFFFF
} TK_LOG_LEVEL;

/* States are numbered 0 to 6 in the order listed, with 0 for unknown. tkApiDriverStateToString and
   tkApiIsDriverInitialized take these values. */
typedef enum TK_DRIVER_STATE {
  TK_DRIVER_STATE_UNKNOWN = 0,
  TK_DRIVER_STATE_PLATFORM_INIT = 1,
  TK_DRIVER_STATE_DEVICE_INIT = 2,
  TK_DRIVER_STATE_POST_DEVICE_INIT = 3,
  TK_DRIVER_STATE_RUNNING = 4,
  TK_DRIVER_STATE_PAUSED = 5,
  TK_DRIVER_STATE_DISCONNECTED = 6,
  TK_DRIVER_STATE_MAX_ENUM = 0x7FFFFFFF
} TK_DRIVER_STATE;

/* Three unsigned parts, passed by value to the version functions below; this header itself defines
   no ordering between versions. */
typedef struct TKApiVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
} TKApiVersion;

/* zero is an int here, while RecordingAllocator::Alloc takes a bool, so the two signatures do not
   match. */
typedef void* (*PFN_tkAlloc)(void* pUserdata, size_t size, size_t alignment, int zero);
typedef void (*PFN_tkFree)(void* pUserdata, void* pMemory);

/* The functions come first and the user data last, which is the reverse of the callbacks'
   parameter order. Positional initializers must follow this field order. */
typedef struct TKAllocCallbacks {
  PFN_tkAlloc pfnAlloc;
  PFN_tkFree pfnFree;
  void* pUserdata;
} TKAllocCallbacks;

/* Describes where a log call came from: category, source file, function, line and level. The
   message text is passed separately. */
typedef struct TKLogEvent {
  const char* category;
  const char* file;
  const char* function;
  uint32_t line;
  TK_LOG_LEVEL level;
} TKLogEvent;

/* Both take the logger's user data and the event; only PFN_tkLog also receives the message. */
typedef bool (*PFN_tkWillLog)(void* pUserdata, const TKLogEvent* pEvent);
typedef void (*PFN_tkLog)(void* pUserdata, const TKLogEvent* pEvent, const char* pMessage);

/* pfnLog, pfnPush and pfnPop share one signature, so each receives an event and a message. */
typedef struct TKLoggerInfo {
  void* pUserdata;
  PFN_tkWillLog pfnWillLog;
  PFN_tkLog pfnLog;
  PFN_tkLog pfnPush;
  PFN_tkLog pfnPop;
} TKLoggerInfo;

/* A producer calls begin once (with the total size when it knows it), write any number of
 * times, and end once with its final result. */
typedef struct TKByteWriter {
  /* pTotalSize is a pointer, so a producer that does not know the total can pass no size, as the
     comment above allows. */
  TK_RESULT (*pfnBegin)(void* pUserdata, const size_t* pTotalSize);
  /* Each call hands over one chunk of size bytes between begin and end. */
  TK_RESULT (*pfnWriteBytes)(void* pUserdata, const void* pData, size_t size);
  /* end has no return value, so it cannot report a failure back; it only learns the producer's
     final result. */
  void (*pfnEnd)(void* pUserdata, TK_RESULT finalResult);
  void* pUserdata;
} TKByteWriter;

const char* tkApiResultToString(TK_RESULT result);
/* Takes a plain int, so a value from outside the enumeration can be passed in and comes back as a
   TK_RESULT. */
TK_RESULT tkApiClampResult(int result);
bool tkIsVersionValid(TKApiVersion version);
/* required comes first and available second in both compatibility checks. Both parameters are
   TKApiVersion, so swapped arguments still compile. */
bool tkIsVersionCompatible(TKApiVersion required, TKApiVersion available);
bool tkIsMajorVersionCompatible(TKApiVersion required, TKApiVersion available);
const char* tkApiDriverStateToString(TK_DRIVER_STATE state);
bool tkApiIsDriverInitialized(TK_DRIVER_STATE state);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_PLATFORM_TK_API_H */
