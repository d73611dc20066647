/*
 * Implements the C event-server interface on top of the event protocol. tkEventServerCreate wraps
 * a connection's message channel in an EventServer, which owns one EventProtocol::EventServer and
 * registers it on that channel. Providers are EventProvider objects registered on that protocol
 * server. Both kinds of handle are plain casts of the objects' addresses. A provider finds its
 * server again through the hServer copied from its create info, so a server must outlive its
 * providers. Emits check the provider's enabled state and event id before writing, and map the
 * protocol's Result onto TK_RESULT codes.
 */
#include "protocols/tk_event_server.h"

#include <cstring>

#include "channel/net_connection.h"
#include "platform/api_util.h"
#include "protocols/event_server.h"

namespace Tarvek::Event {

// The server behind a TKEventServer_t: the event protocol server of one connection.
class EventServer {
 public:
  // m_server is constructed on the same channel that the channel accessor later returns for
  // unregistering.
  EventServer(TKNetConnection_t connection, IMsgChannel* channel)
      : m_connection(connection), m_channel(channel), m_server(channel) {}
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  TKNetConnection_t GetConnection() const { return m_connection; }
  IMsgChannel* GetChannel() const { return m_channel; }
  // Returns the owned protocol server by reference; its address is what gets registered and
  // unregistered on the channel.
  EventProtocol::EventServer& GetServer() { return m_server; }

 private:
  TKNetConnection_t m_connection;
  IMsgChannel* m_channel;
  EventProtocol::EventServer m_server;
};

// The provider behind a TKEventProvider_t.
class EventProvider final : public EventProtocol::BaseEventProvider {
 public:
  // Passed to the base provider along with the event count from the create info.
  static constexpr uint32_t kFlushIntervalInMs = 100;

  explicit EventProvider(const TKEventProviderCreateInfo& info)
      : BaseEventProvider(GenericAllocCb, info.numEvents, kFlushIntervalInMs), m_info(info) {
    // The whole create info is copied, and the last name byte is forced to zero. GetName therefore
    // returns a terminated string even when the caller filled all 256 bytes.
    m_info.name[sizeof(m_info.name) - 1] = '\0';
  }

  uint32_t GetId() const override { return m_info.providerId; }
  const char* GetName() const override { return m_info.name; }
  // Providers made through this interface supply no event description data: a null pointer and
  // size zero.
  const void* GetEventDescriptionData() const override { return nullptr; }
  uint32_t GetEventDescriptionDataSize() const override { return 0; }
  // Casts the hServer handle stored in the create info back to the EventServer; destroying the
  // provider uses it to unregister.
  EventServer* GetOwner() const { return reinterpret_cast<EventServer*>(m_info.hServer); }

 private:
  // The enable and disable callbacks are optional, and each receives the caller's pUserdata.
  void OnEnable() override {
    if (m_info.pfnEnable != nullptr) m_info.pfnEnable(m_info.pUserdata);
  }
  void OnDisable() override {
    if (m_info.pfnDisable != nullptr) m_info.pfnDisable(m_info.pUserdata);
  }

  TKEventProviderCreateInfo m_info;
};

}  // namespace Tarvek::Event

using Tarvek::Event::EventProvider;
using Tarvek::Event::EventServer;

namespace {

// Handles convert to objects by cast alone, so a null handle becomes a null pointer.
EventServer* FromHandle(TKEventServer_t server) { return reinterpret_cast<EventServer*>(server); }
EventProvider* FromHandle(TKEventProvider_t provider) { return reinterpret_cast<EventProvider*>(provider); }

// True when the size and the pointer are both zero or both non-zero. For example, size 4 with a
// null pointer fails, and so does size 0 with a non-null pointer.
bool SizeMatchesPointer(size_t size, const void* pointer) { return (size == 0) == (pointer == nullptr); }

// The checks every emit shares, in their stated order.
TK_RESULT CheckEmit(const EventProvider* provider, uint32_t eventId) {
  // The enabled check comes first, so a disabled provider reports disabled even for an
  // out-of-range id.
  if (!provider->IsEnabled()) return TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED;
  if (eventId >= provider->GetNumEvents()) return TK_RESULT_TK_EVENT_EMIT_INVALID_EVENT_ID;
  return TK_RESULT_SUCCESS;
}

// Only Rejected gets the emit-specific code (event disabled); every other result goes through the
// general conversion.
TK_RESULT ConvertWriteResult(Tarvek::Result result) {
  return (result == Tarvek::Result::Rejected) ? TK_RESULT_TK_EVENT_EMIT_EVENT_DISABLED
                                              : TarvekToTKResult(result);
}

}  // namespace

extern "C" {

// Kept in step with the version string below.
TKApiVersion tkEventServerQueryVersion(void) { return TKApiVersion{0, 3, 0}; }

const char* tkEventServerQueryVersionString(void) { return "0.3.0"; }

TK_RESULT tkEventServerCreate(const TKEventServerCreateInfo* pInfo, TKEventServer_t* pOutServer) {
  // The connection must be non-null because its channel is dereferenced straight away.
  if (pInfo == nullptr || pInfo->hConnection == nullptr || pOutServer == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  TK_RESULT result = TK_RESULT_SUCCESS;
  Tarvek::IMsgChannel* channel = Tarvek::ToMsgChannel(pInfo->hConnection);
  // The channel's allocator is used both to allocate here and to free on failure or destroy, so
  // the two always match.
  const Tarvek::AllocCb allocCb = channel->GetAllocCb();
  EventServer* server = TK_NEW(EventServer, allocCb)(pInfo->hConnection, channel);
  if (server == nullptr) {
    result = TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  } else {
    // If registration fails, the new server is freed and *pOutServer is left untouched.
    const Tarvek::Result registered = channel->RegisterProtocolServer(&server->GetServer());
    if (registered != Tarvek::Result::Success) {
      Tarvek::Destroy(server, allocCb);
      result = TarvekToTKResult(registered);
    } else {
      *pOutServer = reinterpret_cast<TKEventServer_t>(server);
    }
  }
  return result;
}

// A null handle is ignored.
void tkEventServerDestroy(TKEventServer_t handle) {
  EventServer* server = FromHandle(handle);
  if (server == nullptr) return;
  Tarvek::IMsgChannel* channel = server->GetChannel();
  // Ends every session of the protocol; the destructor then releases what is left.
  TK_UNHANDLED_RESULT(channel->UnregisterProtocolServer(&server->GetServer()));
  // Freed with the same channel allocator that tkEventServerCreate used.
  Tarvek::Destroy(server, channel->GetAllocCb());
}

// A zero providerId or a zero event count is refused. Providers are allocated with GenericAllocCb,
// not with the channel's allocator.
TK_RESULT tkEventServerCreateProvider(const TKEventProviderCreateInfo* pInfo,
                                      TKEventProvider_t* pOutProvider) {
  if (pInfo == nullptr || pInfo->hServer == nullptr || pInfo->providerId == 0 || pInfo->numEvents == 0 ||
      pOutProvider == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  TK_RESULT result = TK_RESULT_SUCCESS;
  EventProvider* provider = TK_NEW(EventProvider, Tarvek::GenericAllocCb)(*pInfo);
  if (provider == nullptr) {
    result = TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  } else {
    // The server handle was checked for null above. If registration fails, the provider is freed
    // and *pOutProvider is left untouched.
    const Tarvek::Result registered = FromHandle(pInfo->hServer)->GetServer().RegisterProvider(provider);
    if (registered != Tarvek::Result::Success) {
      Tarvek::Destroy(provider, Tarvek::GenericAllocCb);
      result = TarvekToTKResult(registered);
    } else {
      *pOutProvider = reinterpret_cast<TKEventProvider_t>(provider);
    }
  }
  return result;
}

// Unregisters through the owning server before freeing with the same GenericAllocCb used at
// creation.
void tkEventServerDestroyProvider(TKEventProvider_t handle) {
  EventProvider* provider = FromHandle(handle);
  if (provider == nullptr) return;
  TK_UNHANDLED_RESULT(provider->GetOwner()->GetServer().UnregisterProvider(provider));
  Tarvek::Destroy(provider, Tarvek::GenericAllocCb);
}

TK_RESULT tkEventServerEmitWithHeader(TKEventProvider_t handle, uint32_t eventId, size_t headerSize,
                                      const void* pHeader, size_t dataSize, const void* pData) {
  EventProvider* provider = FromHandle(handle);
  if (provider == nullptr || !SizeMatchesPointer(headerSize, pHeader) ||
      !SizeMatchesPointer(dataSize, pData)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  TK_RESULT result = CheckEmit(provider, eventId);
  if (result == TK_RESULT_SUCCESS) {
    // The protocol call takes each pointer before its size, the reverse of this function's
    // parameters.
    result =
        ConvertWriteResult(provider->WriteEventWithHeader(eventId, pHeader, headerSize, pData, dataSize));
  }
  return result;
}

// An emit without a header: header size and pointer are both zero, which satisfies the size check.
TK_RESULT tkEventServerEmit(TKEventProvider_t provider, uint32_t eventId, size_t dataSize,
                            const void* pData) {
  return tkEventServerEmitWithHeader(provider, eventId, 0, nullptr, dataSize, pData);
}

// Runs the same enabled and event-id checks as an emit, then asks for the write status without
// writing. A Rejected status maps to event disabled, just as it does for an emit.
TK_RESULT tkEventServerTestEmit(TKEventProvider_t handle, uint32_t eventId) {
  EventProvider* provider = FromHandle(handle);
  if (provider == nullptr) return TK_RESULT_COMMON_INVALID_PARAMETER;
  TK_RESULT result = CheckEmit(provider, eventId);
  if (result == TK_RESULT_SUCCESS) result = ConvertWriteResult(provider->QueryEventWriteStatus(eventId));
  return result;
}

}  // extern "C"
