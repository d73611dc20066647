/*
 * Implements three URI services and the channel's "client" info source, all built on the
 * space-separated word parsing of WordReader. "internal" gets the server's service list through
 * the callback given to Init and echoes words and post data back. "client" prints a fixed text
 * description of the bus client. "info" keeps a map of named sources under its own mutex and
 * writes JSON built by their callbacks. Every handler checks its arguments first and only then
 * begins exactly one response, whose writer's End result becomes the handler's result.
 */
#include "protocols/uri_services.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bus/message.h"
#include "channel/msg_channel.h"
#include "channel/protocol_server.h"
#include "platform/memory.h"

// The build's source revision; a build may set it to its 40-digit revision identifier.
#ifndef QUILL_SOURCE_REVISION
#define QUILL_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace Tarvek {

using URIProtocol::IByteWriter;
using URIProtocol::IURIRequestContext;

namespace {

constexpr uint32_t kInterfaceMajorVersion = 42;
constexpr uint32_t kInterfaceMinorVersion = 1;
constexpr uint32_t kBusVersion = static_cast<uint32_t>(kMessageBusVersion);
// Pointer size in bits, so 8-byte pointers give 64.
constexpr int kPlatformBits = static_cast<int>(sizeof(void*) * 8);

// Splits at single spaces; empty words (from doubled spaces) are skipped.
class WordReader {
 public:
  // A null text is read as empty, so the first Next already returns false.
  explicit WordReader(const char* pText) : m_rest(pText != nullptr ? pText : "") {}

  // Skips leading spaces, then takes up to the next space, which stays in m_rest and is skipped on
  // the following call. For "  ab c" the calls yield "ab", then "c", then false.
  bool Next(std::string_view* pWord) {
    while (!m_rest.empty() && m_rest.front() == ' ') m_rest.remove_prefix(1);
    if (m_rest.empty()) return false;
    const size_t end = m_rest.find(' ');
    *pWord = m_rest.substr(0, end);
    // With no space after the word, the whole remainder is consumed and Rest() becomes empty.
    m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end);
    return true;
  }
  // Starts at the space after the last word returned, or is empty; its data() points into the
  // caller's original text.
  std::string_view Rest() const { return m_rest; }

 private:
  std::string_view m_rest;
};

// Empty view for null, empty or all-space text.
std::string_view FirstWord(const char* pText) {
  std::string_view word;
  return WordReader(pText).Next(&word) ? word : std::string_view();
}

// Values outside the three listed client types, including ones the enum does not name, all give
// "Unknown".
const char* ClientTypeName(uint8_t clientType) {
  switch (static_cast<ClientType>(clientType)) {
    case ClientType::Server:
      return "Server";
    case ClientType::Tool:
      return "Tool";
    case ClientType::Driver:
      return "Driver";
    default:
      return "Unknown";
  }
}

// Record texts come from the wire and need not be terminated.
template <size_t N>
std::string_view RecordText(const char (&text)[N]) {
  // strnlen stops at N, so a full array without a terminator yields all N bytes and nothing beyond
  // the array.
  return std::string_view(text, strnlen(text, N));
}

}  // namespace

// ---- "internal" ----

Result InternalService::Init(const InitInfo& info) {
  // A null callback is refused and m_info keeps its earlier value.
  if (info.pfnQueryServices == nullptr) {
    return Result::InvalidParameter;
  }
  m_info = info;
  return Result::Success;
}

size_t InternalService::QueryPostSizeLimit(const char* pArguments) const {
  // Only "diag-echo" accepts post data. "diag-echo a b" allows up to kPostSizeLimit bytes, while
  // "services" or empty arguments allow none.
  return FirstWord(pArguments) == "diag-echo" ? kPostSizeLimit : 0;
}

Result InternalService::HandleRequest(IURIRequestContext* pContext) {
  if (pContext == nullptr) {
    return Result::UriInvalidParameters;
  }
  WordReader words(pContext->GetRequestArguments());
  std::string_view command;
  // Empty or all-space arguments name no command and get the same Unavailable as an unknown
  // command.
  if (!words.Next(&command)) {
    return Result::Unavailable;
  }
  if (command == "services") {
    return ListServices(pContext);
  }
  if (command == "diag-echo") {
    // Passes everything after the command word, leading space included, which Echo's own
    // WordReader skips.
    return Echo(pContext, words.Rest().data());
  }
  return Result::Unavailable;
}

Result InternalService::ListServices(IURIRequestContext* pContext) {
  // Guards a service whose Init never succeeded.
  if (m_info.pfnQueryServices == nullptr) {
    return Result::Unavailable;
  }
  URIProtocol::ServiceList services;
  // The list is gathered before any response begins, so a failing query returns with no response
  // started.
  Result result = m_info.pfnQueryServices(m_info.pUserdata, &services);
  if (result != Result::Success) {
    return result;
  }
  IStructuredWriter* pWriter = nullptr;
  result = pContext->BeginJsonResponse(&pWriter);
  if (result != Result::Success) {
    return result;
  }
  // Produces {"Services":[{"Name":...,"Version":...},...]} in the order the callback filled the
  // list.
  pWriter->BeginMap();
  pWriter->Key("Services");
  pWriter->BeginList();
  for (const URIProtocol::RegisteredService& service : services) {
    pWriter->BeginMap();
    pWriter->KeyAndValue("Name", service.name);
    pWriter->KeyAndValue("Version", uint32_t{service.version});
    pWriter->EndMap();
  }
  pWriter->EndList();
  pWriter->EndMap();
  return pWriter->End();
}

// Output is the words joined by single spaces, each cut to kMaxEchoWordLength bytes, then a
// newline and the post data if any, then one zero byte. Arguments "diag-echo  hi  there" with post
// "xyz" give "hi there\nxyz" followed by the zero byte.
Result InternalService::Echo(IURIRequestContext* pContext, const char* pWords) {
  IByteWriter* pWriter = nullptr;
  Result result = pContext->BeginByteResponse(&pWriter);
  if (result != Result::Success) {
    return result;
  }
  WordReader words(pWords);
  std::string_view word;
  bool wroteWord = false;
  while (words.Next(&word)) {
    // Write results are not checked per call; the handler reports what End() returns.
    if (wroteWord) TK_UNHANDLED_RESULT(pWriter->WriteBytes(" ", 1));
    TK_UNHANDLED_RESULT(pWriter->WriteBytes(word.data(), std::min(word.size(), kMaxEchoWordLength)));
    wroteWord = true;
  }
  const URIProtocol::PostDataInfo& post = pContext->GetPostData();
  if (post.pData != nullptr && post.size > 0) {
    if (wroteWord) TK_UNHANDLED_RESULT(pWriter->WriteBytes("\n", 1));
    TK_UNHANDLED_RESULT(pWriter->WriteBytes(post.pData, post.size));
  }
  // The one byte taken from "" is its terminating zero.
  TK_UNHANDLED_RESULT(pWriter->WriteBytes("", 1));
  return pWriter->End();
}

// ---- "client" ----

Result ClientURIService::HandleRequest(IURIRequestContext* pContext) {
  // Before BindChannel every request is refused.
  if (pContext == nullptr || m_channel == nullptr) {
    return Result::Unavailable;
  }
  const char* pArguments = pContext->GetRequestArguments();
  // Only the exact text "info" is accepted; "info " or "info x" are refused.
  if (pArguments == nullptr || std::strcmp(pArguments, "info") != 0) {
    return Result::Unavailable;
  }
  ITextWriter* pWriter = nullptr;
  const Result result = pContext->BeginTextResponse(&pWriter);
  if (result != Result::Success) {
    return result;
  }
  const ClientInfoRecord info = m_channel->GetClientInfo();
  // Both texts are bounded by their record arrays and printed with %.*s, so no terminator is
  // needed.
  const std::string_view name = RecordText(info.clientName);
  const std::string_view description = RecordText(info.clientDescription);
  pWriter->Write("--- Client Information ---");
  pWriter->Write("\nClient Branch String: %s", QUILL_SOURCE_REVISION);
  pWriter->Write("\nClient Available Interface Version: %u.%u", kInterfaceMajorVersion,
                 kInterfaceMinorVersion);
  pWriter->Write("\nClient Supported Interface Major Version: %u", kInterfaceMajorVersion);
  pWriter->Write("\nClient Supported Message Bus Version: %u", kBusVersion);
  pWriter->Write("\nClient Transport: %s", m_channel->GetTransportName());
  pWriter->Write("\nClient Id: %u", uint32_t{m_channel->GetClientId()});
  pWriter->Write("\nClient Type: %s", ClientTypeName(info.metadata.clientType));
  pWriter->Write("\nClient Name: %.*s", static_cast<int>(name.size()), name.data());
  pWriter->Write("\nClient Description: %.*s", static_cast<int>(description.size()), description.data());
  pWriter->Write("\nClient Platform: Linux User Mode %d-bit", kPlatformBits);
  pWriter->Write("\nClient Process Id: %u", info.processId);
  return pWriter->End();
}

// ---- "info" ----

namespace InfoURIService {

// The callback is checked before locking. The name is the map key, so a second source with the
// same name is refused.
Result InfoService::RegisterInfoSource(const InfoSource& source) {
  if (source.pfnWriteCallback == nullptr) {
    return Result::InfoUriSourceCallbackInvalid;
  }
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  const Result result = m_sources.Insert(source.name, source);
  return (result == Result::EntryExists) ? Result::InfoUriSourceAlreadyRegistered : result;
}

// A null name is ignored.
void InfoService::UnregisterInfoSource(const char* pName) {
  if (pName == nullptr) {
    return;
  }
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  m_sources.Remove(InfoSourceName(pName));
}

void InfoService::ClearInfoSources() {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  m_sources.Clear();
}

// Writes {"version":v,"value":{...}} with the source's callback filling the open "value" map;
// callers hold m_mutex while it runs.
void InfoService::WriteSource(IStructuredWriter* pWriter, const InfoSource& source) {
  pWriter->BeginMap();
  pWriter->KeyAndValue("version", static_cast<int32_t>(source.version));
  pWriter->KeyAndBeginMap("value");
  source.pfnWriteCallback(pWriter, source.pUserdata);
  pWriter->EndMap();
  pWriter->EndMap();
}

Result InfoService::HandleRequest(IURIRequestContext* pContext) {
  if (pContext == nullptr) {
    return Result::UriInvalidParameters;
  }
  WordReader words(pContext->GetRequestArguments());
  std::string_view command;
  // Anything other than "all", "list" or "getInfo" is refused before the lock is taken or a
  // response begun.
  if (!words.Next(&command) || (command != "all" && command != "list" && command != "getInfo")) {
    return Result::UriInvalidParameters;
  }
  // Held from lookup to End, so pSource stays valid and sources cannot change mid-response.
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  const InfoSource* pSource = nullptr;
  if (command == "getInfo") {
    std::string_view name;
    // A missing name or one longer than kMaxInfoSourceNameLength is refused; 65 characters fail,
    // 64 pass. Words after the name are ignored.
    if (!words.Next(&name) || name.size() > kMaxInfoSourceNameLength) {
      return Result::InfoUriSourceNameInvalid;
    }
    // The zeroed buffer has one spare byte, so a 64-character name still ends with a terminator.
    char nameText[kMaxInfoSourceNameLength + 1] = {};
    std::memcpy(nameText, name.data(), name.size());
    pSource = m_sources.Find(InfoSourceName(nameText));
    if (pSource == nullptr) {
      return Result::InfoUriSourceNameInvalid;
    }
  }
  // Every lookup failure has already returned, so a refused request never starts a response.
  IStructuredWriter* pWriter = nullptr;
  const Result result = pContext->BeginJsonResponse(&pWriter);
  if (result != Result::Success) {
    return result;
  }
  if (pSource != nullptr) {
    WriteSource(pWriter, *pSource);
  } else if (command == "list") {
    // "list" gives a JSON array of source names in the map's iteration order.
    pWriter->BeginList();
    for (const auto& entry : m_sources) pWriter->Value(entry.value.name.AsCStr());
    pWriter->EndList();
  } else {
    // "all" gives one map keyed by source name, each holding that source's document.
    pWriter->BeginMap();
    for (const auto& entry : m_sources) {
      pWriter->Key(entry.value.name.AsCStr());
      WriteSource(pWriter, entry.value);
    }
    pWriter->EndMap();
  }
  return pWriter->End();
}

}  // namespace InfoURIService

// ---- the "client" info source ----

void WriteClientInformation(IStructuredWriter* pWriter, void* pUserdata) {
  auto* channel = static_cast<IMsgChannel*>(pUserdata);
  if (pWriter == nullptr || channel == nullptr) {
    return;
  }
  const ClientInfoRecord info = channel->GetClientInfo();
  const std::string_view name = RecordText(info.clientName);
  const std::string_view description = RecordText(info.clientDescription);
  pWriter->KeyAndValue("branch", QUILL_SOURCE_REVISION);
  pWriter->KeyAndBeginMap("interfaceVersion");
  pWriter->KeyAndValue("available", kInterfaceMajorVersion);
  pWriter->KeyAndValue("supported", kInterfaceMajorVersion);
  pWriter->EndMap();
  pWriter->KeyAndValue("busVersion", kBusVersion);
  pWriter->KeyAndValue("transport", channel->GetTransportName());
  pWriter->KeyAndValue("id", uint32_t{channel->GetClientId()});
  // Explicit lengths because record texts may lack a terminator.
  pWriter->KeyAndValue("name", name.data(), name.size());
  pWriter->KeyAndValue("description", description.data(), description.size());
  pWriter->KeyAndValue("processId", info.processId);
  pWriter->KeyAndValue("platform", "Linux User Mode 64-bit");
  pWriter->KeyAndValue("type", ClientTypeName(info.metadata.clientType));

  struct NamedProtocol {
    Protocol protocol;
    const char* name;
  };
  // Protocols with no server on this channel are skipped.
  static constexpr NamedProtocol kProtocols[] = {
      {Protocol::Transfer, "transfer"}, {Protocol::URI, "uri"}, {Protocol::DriverControl, "driverControl"},
      {Protocol::KTF, "ktf"},           {Protocol::ETW, "etw"},
  };
  // The list alternates names and version maps, as in
  // ["uri",{"minVersion":..,"maxVersion":..},...].
  pWriter->Key("protocols");
  pWriter->BeginList();
  for (const NamedProtocol& entry : kProtocols) {
    const IProtocolServer* pServer = channel->GetProtocolServer(entry.protocol);
    if (pServer == nullptr) continue;
    pWriter->Value(entry.name);
    pWriter->BeginMap();
    pWriter->KeyAndValue("minVersion", uint32_t{pServer->GetMinVersion()});
    pWriter->KeyAndValue("maxVersion", uint32_t{pServer->GetMaxVersion()});
    pWriter->EndMap();
  }
  pWriter->EndList();

  struct NamedFlag {
    uint16_t bit;
    const char* name;
  };
  static constexpr NamedFlag kFlags[] = {
      {ClientStatusFlags::kDeveloperModeEnabled, "developerModeEnabled"},
      {ClientStatusFlags::kDeviceHaltOnConnectEnabled, "deviceHaltOnConnectEnabled"},
      {ClientStatusFlags::kGpuCrashEnabled, "gpuCrashEnabled"},
      {ClientStatusFlags::kPipelineDumpsEnabled, "pipelineDumpsEnabled"},
      {ClientStatusFlags::kPlatformHaltOnConnectEnabled, "platformHaltOnConnectEnabled"},
  };
  // One boolean per listed flag, true when its bit is set in metadata.status.
  pWriter->KeyAndBeginMap("status");
  for (const NamedFlag& flag : kFlags)
    pWriter->KeyAndValue(flag.name, (info.metadata.status & flag.bit) != 0);
  pWriter->EndMap();
}

}  // namespace Tarvek
