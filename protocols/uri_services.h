#pragma once
// The URI services every message channel offers: "internal" (the server's service list and a
// diagnostic echo), "client" (a plain-text description of the bus client) and "info" (JSON
// documents from named info sources; the channel adds its own "client" source).
//
// Requests run on the channel's update thread, one at a time under the URI server's mutex.
// Info sources may be (un)registered from any thread; the info service's mutex orders that
// against requests and is held while source callbacks write, so a callback must not
// (un)register sources.

#include <cstddef>
#include <cstdint>

#include "platform/fixed_string.h"
#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "protocols/structured/structured_writer.h"
#include "protocols/uri_server.h"

namespace Tarvek {

class IMsgChannel;

inline constexpr uint16_t kBuiltInServiceVersion = 1;

class InternalService final : public URIProtocol::IService {
 public:
  static constexpr size_t kPostSizeLimit = 10240;
  static constexpr size_t kMaxEchoWordLength = 256;

  struct InitInfo {
    void* pUserdata;
    Result (*pfnQueryServices)(void* pUserdata, URIProtocol::ServiceList* pList);
  };

  // InvalidParameter for a null callback.
  Result Init(const InitInfo& info);

  const char* GetName() const override { return "internal"; }
  uint16_t GetVersion() const override { return kBuiltInServiceVersion; }
  Result HandleRequest(URIProtocol::IURIRequestContext* pContext) override;
  size_t QueryPostSizeLimit(const char* pArguments) const override;

 private:
  Result ListServices(URIProtocol::IURIRequestContext* pContext);
  static Result Echo(URIProtocol::IURIRequestContext* pContext, const char* pWords);

  InitInfo m_info{};
};

class ClientURIService final : public URIProtocol::IService {
 public:
  // Until a channel is bound every request is refused.
  void BindChannel(IMsgChannel* channel) { m_channel = channel; }

  const char* GetName() const override { return "client"; }
  uint16_t GetVersion() const override { return kBuiltInServiceVersion; }
  Result HandleRequest(URIProtocol::IURIRequestContext* pContext) override;

 private:
  IMsgChannel* m_channel = nullptr;
};

namespace InfoURIService {

inline constexpr size_t kMaxInfoSourceNameLength = 64;
using InfoSourceName = FixedString<kMaxInfoSourceNameLength + 1>;

struct InfoSource {
  InfoSourceName name;
  uint32_t version;
  void (*pfnWriteCallback)(IStructuredWriter* pWriter, void* pUserdata);
  void* pUserdata;
};

class InfoService final : public URIProtocol::IService {
 public:
  explicit InfoService(const AllocCb& allocCb = GenericAllocCb) : m_sources(allocCb) {}
  InfoService(const InfoService&) = delete;
  InfoService& operator=(const InfoService&) = delete;

  // InfoUriSourceCallbackInvalid without a callback; InfoUriSourceAlreadyRegistered for a
  // name already present.
  Result RegisterInfoSource(const InfoSource& source);
  void UnregisterInfoSource(const char* pName);
  void ClearInfoSources();

  const char* GetName() const override { return "info"; }
  uint16_t GetVersion() const override { return kBuiltInServiceVersion; }
  Result HandleRequest(URIProtocol::IURIRequestContext* pContext) override;

 private:
  static void WriteSource(IStructuredWriter* pWriter, const InfoSource& source);

  Platform::Mutex m_mutex;
  HashMap<InfoSourceName, InfoSource, 16> m_sources;
};

}  // namespace InfoURIService

// The channel's "client" info source: what the bus client is, the protocol servers it runs
// and its status flags. pUserdata is the IMsgChannel.
void WriteClientInformation(IStructuredWriter* pWriter, void* pUserdata);

}  // namespace Tarvek
