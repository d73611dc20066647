/*
 * Maps result codes to names, checks API version compatibility, names driver states and turns
 * caller allocator and logger callbacks into complete sets. tkApiResultToString and
 * tkApiClampResult share OwnName and FindGroup: a code with its own name keeps it, an unnamed code
 * inside a known range falls back to that range's generic entry, and anything else becomes
 * TK_RESULT_UNKNOWN. ValidateAlloc and ValidateLog accept either all callbacks or none and supply
 * defaults for none. The byte writers register static Begin, WriteBytes and End functions with
 * themselves as userdata.
 */
#include "platform/api_util.h"

#include <cstring>

#include "platform/strings.h"

namespace {

// Codes that carry a name in the list but whose text is their group's fallback.
bool HasFallbackText(int code) {
  // These listed codes report their group's fallback text instead of their own name.
  switch (code) {
    case TK_RESULT_COMMON_UNKNOWN:
    case TK_RESULT_COMMON_ACCESS_DENIED:
    case TK_RESULT_COMMON_OUT_OF_RANGE:
    case TK_RESULT_NET_UNKNOWN_REQUEST:
    case TK_RESULT_NET_CONNECTION_CLOSED:
    case TK_RESULT_TK_GENERIC_UNKNOWN:
    case TK_RESULT_TK_URI_UNKNOWN:
    case TK_RESULT_SETTINGS_UNKNOWN:
    case TK_RESULT_SETTINGS_NOT_FOUND:
    case TK_RESULT_SETTINGS_TYPE_MISMATCH:
      return true;
    default:
      return false;
  }
}

// The code's own name, or null when it has none or its text is a fallback.
const char* OwnName(int code) {
  // Checked first, so a listed code gets no name even though the list defines one.
  if (HasFallbackText(code)) {
    return nullptr;
  }
  switch (code) {
// Each list entry expands to a case returning its name as a string.
#define TK_RESULT_NAME_CASE(name, value) \
  case value:                            \
    return #name;
    TK_RESULT_LIST(TK_RESULT_NAME_CASE)
#undef TK_RESULT_NAME_CASE
    default:
      return nullptr;
  }
}

struct ResultGroup {
  int first;
  int last;
  const char* pFallbackText;
};

// Searched in order; the first range containing the code wins, e.g. 1150 falls in 1100 to 1199.
constexpr ResultGroup kResultGroups[] = {
    {1000, 1099, "TK_RESULT_PARSING_UNKNOWN"},
    {1100, 1199, "TK_RESULT_FS_UNKNOWN"},
    {1200, 1299, "TK_RESULT_NET_UNKNOWN"},
    {10000, 10299, "TK_RESULT_TK_UNKNOWN"},
    {10300, 10399, "TK_RESULT_TK_RPC_UNKNOWN"},
    {10400, 10499, "TK_RESULT_TK_EVENT_UNKNOWN"},
    {10500, 10599, "TK_RESULT_SETTINGS_SERVICE_UNKNOWN"},
};

const ResultGroup* FindGroup(int code) {
  for (const ResultGroup& group : kResultGroups) {
    if (code >= group.first && code <= group.last) {
      return &group;
    }
  }
  return nullptr;
}

bool AcceptAllEvents(void*, const TKLogEvent*) { return true; }
bool RejectAllEvents(void*, const TKLogEvent*) { return false; }
void IgnoreMessage(void*, const TKLogEvent*, const char*) {}

TKLoggerInfo MakeDefaultLogger(PFN_tkWillLog pfnWillLog) {
  return TKLoggerInfo{nullptr, pfnWillLog, &IgnoreMessage, &IgnoreMessage, &IgnoreMessage};
}

void* ApiAllocBridge(void* pUserdata, size_t size, size_t alignment, bool zero) {
  return tkApiAlloc(static_cast<const ApiAllocCallbacks*>(pUserdata), size, alignment, zero);
}

void ApiFreeBridge(void* pUserdata, void* pMemory) {
  tkApiFree(static_cast<const ApiAllocCallbacks*>(pUserdata), pMemory);
}

// A 0.x version line and an x.y line never match, whatever the numbers.
bool SameVersionLine(const TKApiVersion& required, const TKApiVersion& available) {
  // A 0.x line matches only the same minor, any other only the same major: 0.3 and 0.4 differ, 1.2
  // and 1.9 match.
  if ((required.major == 0) != (available.major == 0)) {
    return false;
  }
  return (required.major == 0) ? required.minor == available.minor : required.major == available.major;
}

}  // namespace

extern "C" {

const char* tkApiResultToString(TK_RESULT result) {
  const int code = static_cast<int>(result);
  if (const char* pName = OwnName(code)) {
    return pName;
  }
  const ResultGroup* pGroup = FindGroup(code);
  // E.g. an unnamed 10450 gives "TK_RESULT_TK_EVENT_UNKNOWN", and 5000 gives "TK_RESULT_UNKNOWN".
  return (pGroup != nullptr) ? pGroup->pFallbackText : "TK_RESULT_UNKNOWN";
}

// A named code passes through; any other code inside a group becomes that group's first value,
// e.g. an unnamed 1234 becomes 1200, including the codes listed in HasFallbackText.
TK_RESULT tkApiClampResult(int result) {
  if (OwnName(result) != nullptr) {
    return static_cast<TK_RESULT>(result);
  }
  const ResultGroup* pGroup = FindGroup(result);
  return (pGroup != nullptr) ? static_cast<TK_RESULT>(pGroup->first) : TK_RESULT_UNKNOWN;
}

// An all-zero version counts as invalid.
bool tkIsVersionValid(TKApiVersion version) {
  return version.major != 0 || version.minor != 0 || version.patch != 0;
}

bool tkIsVersionCompatible(TKApiVersion required, TKApiVersion available) {
  if (!tkIsVersionValid(required) || !tkIsVersionValid(available) || !SameVersionLine(required, available)) {
    return false;
  }
  // On the same line, 1.3.0 satisfies 1.2.5 while 1.2.4 does not; on a 0.x line the minors are
  // equal, so the patch decides.
  return available.minor > required.minor ||
         (available.minor == required.minor && available.patch >= required.patch);
}

// Like tkIsVersionCompatible but ignoring minor and patch.
bool tkIsMajorVersionCompatible(TKApiVersion required, TKApiVersion available) {
  return tkIsVersionValid(required) && tkIsVersionValid(available) && SameVersionLine(required, available);
}

const char* tkApiDriverStateToString(TK_DRIVER_STATE state) {
  switch (state) {
    case TK_DRIVER_STATE_UNKNOWN:
      return "Unknown";
    case TK_DRIVER_STATE_PLATFORM_INIT:
      return "Platform Init";
    case TK_DRIVER_STATE_DEVICE_INIT:
      return "Device Init";
    case TK_DRIVER_STATE_POST_DEVICE_INIT:
      return "Post Device Init";
    case TK_DRIVER_STATE_RUNNING:
      return "Running";
    case TK_DRIVER_STATE_PAUSED:
      return "Paused";
    case TK_DRIVER_STATE_DISCONNECTED:
      return "Disconnected";
    default:
      return "Invalid State";
  }
}

// Only running and paused count as initialized.
bool tkApiIsDriverInitialized(TK_DRIVER_STATE state) {
  return state == TK_DRIVER_STATE_RUNNING || state == TK_DRIVER_STATE_PAUSED;
}

}  // extern "C"

// Maps the internal result enum to the public codes by numeric offsets; results outside the mapped
// ranges become TK_RESULT_UNKNOWN.
TK_RESULT TarvekToTKResult(Tarvek::Result result) {
  const uint32_t code = static_cast<uint32_t>(result);
  if (result == Tarvek::Result::Success) {
    return TK_RESULT_SUCCESS;
  }
  if (code >= static_cast<uint32_t>(Tarvek::Result::NotReady) &&
      code <= static_cast<uint32_t>(Tarvek::Result::LimitReached)) {
    // NotReady through LimitReached map to TK_RESULT_TK_GENERIC_UNKNOWN plus their own value.
    return static_cast<TK_RESULT>(TK_RESULT_TK_GENERIC_UNKNOWN + code);
  }
  if (result == Tarvek::Result::MemoryOverLimit) {
    return TK_RESULT_TK_GENERIC_INSUFFICIENT_MEMORY;
  }
  if (code >= static_cast<uint32_t>(Tarvek::Result::UriServiceRegistrationError) &&
      code <= static_cast<uint32_t>(Tarvek::Result::UriInvalidJson)) {
    // The URI results are offset by their value minus 1000 from
    // TK_RESULT_TK_URI_SERVICE_REGISTRATION_ERROR.
    return static_cast<TK_RESULT>(TK_RESULT_TK_URI_SERVICE_REGISTRATION_ERROR + (code - 1000));
  }
  return TK_RESULT_UNKNOWN;
}

void* tkApiAlloc(const ApiAllocCallbacks* pCallbacks, size_t size, size_t alignment, bool zero) {
  // The bool becomes the 0/1 int flag the callback takes.
  return pCallbacks->pfnAlloc(pCallbacks->pUserdata, size, alignment, zero ? 1 : 0);
}

void tkApiFree(const ApiAllocCallbacks* pCallbacks, void* pMemory) {
  pCallbacks->pfnFree(pCallbacks->pUserdata, pMemory);
}

void* tkApiDefaultAlloc(void*, size_t size, size_t alignment, int zero) {
  return Tarvek::Platform::AllocateMemory(size, alignment, zero != 0);
}

void tkApiDefaultFree(void*, void* pMemory) { Tarvek::Platform::FreeMemory(pMemory); }

// A lone alloc or free callback, or a null output, is refused; giving neither selects the platform
// defaults with null userdata.
TK_RESULT ValidateAlloc(const TKAllocCallbacks& callbacks, TKAllocCallbacks* pOut) {
  const bool hasAlloc = callbacks.pfnAlloc != nullptr;
  const bool hasFree = callbacks.pfnFree != nullptr;
  if (hasAlloc != hasFree || pOut == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  *pOut = hasAlloc ? callbacks : TKAllocCallbacks{&tkApiDefaultAlloc, &tkApiDefaultFree, nullptr};
  return TK_RESULT_SUCCESS;
}

// Unlike ValidateAlloc this never fails: an incomplete pair falls back to the defaults. The
// returned AllocCb points at *pOut, so pOut must outlive its use.
void ConvertAllocCallbacks(const TKAllocCallbacks& callbacks, ApiAllocCallbacks* pOut,
                           Tarvek::AllocCb* pOutCb) {
  if (callbacks.pfnAlloc != nullptr && callbacks.pfnFree != nullptr) {
    *pOut = ApiAllocCallbacks{callbacks.pfnAlloc, callbacks.pfnFree, callbacks.pUserdata};
  } else {
    *pOut = ApiAllocCallbacks{&tkApiDefaultAlloc, &tkApiDefaultFree, nullptr};
  }
  *pOutCb = Tarvek::AllocCb{pOut, &ApiAllocBridge, &ApiFreeBridge};
}

// Counts the four function pointers (userdata is not counted); all four or none are accepted, and
// none gives a logger that accepts every event but discards the text.
TK_RESULT ValidateLog(const TKLoggerInfo& loggerInfo, TKLoggerInfo* pOut) {
  const int given = (loggerInfo.pfnWillLog != nullptr) + (loggerInfo.pfnLog != nullptr) +
                    (loggerInfo.pfnPush != nullptr) + (loggerInfo.pfnPop != nullptr);
  if (pOut == nullptr || (given != 0 && given != 4)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  *pOut = (given == 4) ? loggerInfo : MakeDefaultLogger(&AcceptAllEvents);
  return TK_RESULT_SUCCESS;
}

// Default for API users: every event is rejected before logging.
TKLoggerInfo GetApiDefaultLoggerInfo() { return MakeDefaultLogger(&RejectAllEvents); }

// Plain casts; the levels pass through by number.
TK_LOG_LEVEL ToTKLogLevel(Tarvek::LogLevel level) { return static_cast<TK_LOG_LEVEL>(level); }

Tarvek::LogLevel ToLogLevel(TK_LOG_LEVEL level) { return static_cast<Tarvek::LogLevel>(level); }

namespace TKInternal {

// Only category and level are kept; the remaining arguments are ignored.
TKLogEvent MakeEventHelper(TK_LOG_LEVEL level, const char* pCategory, const char*, const char*, uint32_t) {
  TKLogEvent event{};
  event.category = pCategory;
  event.level = level;
  return event;
}

}  // namespace TKInternal

// An invalid logger falls back to the all-null info, which ValidateLog always turns into the
// accept-all default.
LoggerUtil::LoggerUtil(const TKLoggerInfo& loggerInfo) {
  if (ValidateLog(loggerInfo, &m_loggerInfo) != TK_RESULT_SUCCESS) {
    ValidateLog(TKLoggerInfo{}, &m_loggerInfo);
  }
}

void LoggerUtil::Log(const TKLogEvent& event, const char* pMessage) const {
  m_loggerInfo.pfnLog(m_loggerInfo.pUserdata, &event, pMessage);
}

void LoggerUtil::Printf(const TKLogEvent& event, const char* pFormat, ...) const {
  va_list args;
  va_start(args, pFormat);
  Vprintf(event, pFormat, args);
  va_end(args);
}

void LoggerUtil::Vprintf(const TKLogEvent& event, const char* pFormat, va_list args) const {
  // Zero-initialised, so a null format logs an empty string; formatting is bounded by the buffer
  // size.
  char message[kMessageBufferSize] = {};
  if (pFormat != nullptr) {
    Tarvek::Platform::Vsnprintf(message, sizeof(message), pFormat, args);
  }
  Log(event, message);
}

// A null buffer gives zero capacity, so every non-empty write reports the buffer too small.
FixedBufferByteWriter::FixedBufferByteWriter(void* pBuffer, size_t size)
    : m_writer{&Begin, &WriteBytes, &End, this},
      m_pBuffer(static_cast<uint8_t*>(pBuffer)),
      m_size(pBuffer != nullptr ? size : 0) {}

TK_RESULT FixedBufferByteWriter::Begin(void*, const size_t*) { return TK_RESULT_SUCCESS; }

TK_RESULT FixedBufferByteWriter::WriteBytes(void* pUserdata, const void* pData, size_t size) {
  FixedBufferByteWriter* pSelf = static_cast<FixedBufferByteWriter*>(pUserdata);
  if (size == 0) {
    return TK_RESULT_SUCCESS;
  }
  if (pData == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  // Copies what fits: with m_size 10 and 8 written, a 5-byte write copies 2 and reports
  // BUFFER_TOO_SMALL.
  const size_t room = pSelf->m_size - pSelf->m_bytesWritten;
  const size_t copied = (size < room) ? size : room;
  if (copied > 0) {
    memcpy(pSelf->m_pBuffer + pSelf->m_bytesWritten, pData, copied);
    pSelf->m_bytesWritten += copied;
  }
  return (copied == size) ? TK_RESULT_SUCCESS : TK_RESULT_COMMON_BUFFER_TOO_SMALL;
}

void FixedBufferByteWriter::End(void*, TK_RESULT) {}

DynamicBufferByteWriter::DynamicBufferByteWriter() : m_writer{&Begin, &WriteBytes, &End, this} {}

// Moves the collected bytes out to the caller.
DynamicBufferByteWriter::ByteVector DynamicBufferByteWriter::Take() { return std::move(m_bytes); }

TK_RESULT DynamicBufferByteWriter::Begin(void*, const size_t*) { return TK_RESULT_SUCCESS; }

TK_RESULT DynamicBufferByteWriter::WriteBytes(void* pUserdata, const void* pData, size_t size) {
  DynamicBufferByteWriter* pSelf = static_cast<DynamicBufferByteWriter*>(pUserdata);
  if (size == 0) {
    return TK_RESULT_SUCCESS;
  }
  if (pData == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  // A failed Append is reported as out of heap memory.
  return pSelf->m_bytes.Append(static_cast<const uint8_t*>(pData), size)
             ? TK_RESULT_SUCCESS
             : TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
}

void DynamicBufferByteWriter::End(void*, TK_RESULT) {}
