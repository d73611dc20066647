#pragma once
// A message channel is one bus client: it registers with the router over a socket transport,
// answers system queries, keeps the registration alive, discovers other clients and carries
// the session traffic of its session manager.
//
// Lifecycle: CreateMessageChannel → Register → registered (client id non-zero) → connection
// lost or Unregister → client id 0. The destructor unregisters.
//
// Threads: with createUpdateThread the channel's receive thread runs Update (all dispatch,
// session updates and keep-alives); otherwise the owner calls Update. Any thread may Send,
// Forward, discover and use sessions. A spin lock guards the discovery state and another the
// bus-event callback; transport writes share a read lock that a disconnect takes exclusively,
// so no write can hit a socket being closed.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bus/message.h"
#include "bus/socket_msg_transport.h"
#include "bus/transport.h"
#include "channel/session_manager.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocols/transfer_manager.h"
#include "protocols/uri_server.h"
#include "protocols/uri_services.h"

namespace Tarvek {

inline constexpr size_t kMaxClientDescriptionSize = 128;
// Read time-out of the receive thread's update; it never sleeps longer between rounds.
inline constexpr uint32_t kChannelUpdateTimeoutMs = 15;
inline constexpr uint32_t kKeepAliveIntervalMs = 2000;
// Keep-alives that may stay unanswered; the connection is lost when the next one falls due.
inline constexpr uint32_t kMaxUnansweredKeepAlives = 4;
inline constexpr uint32_t kRegistrationReadTimeoutMs = 50;
inline constexpr uint32_t kLogicFailureTimeoutMs = 1000;

struct MessageChannelCreateInfo {
  uint16_t initialFlags;       // ClientStatusFlags at registration
  uint8_t componentType;       // a ClientType value
  uint8_t createUpdateThread;  // non-zero: the channel runs its own receive thread
  char clientDescription[kMaxClientDescriptionSize];
};

struct MessageChannelCreateInfo2 {
  MessageChannelCreateInfo createInfo;
  HostInfo hostInfo;
  AllocCb allocCb;
};

struct DiscoveredClientInfo {
  ClientId id;
  ClientMetadata metadata;  // as the client's Pong carried it
  bool hasClientInfo;
  ClientInfoRecord clientInfo;  // zero unless hasClientInfo
};

struct DiscoverClientsInfo {
  // Return false to end the discovery.
  bool (*pfnCallback)(void* pUserdata, const DiscoveredClientInfo& info);
  void* pUserdata;
  ClientMetadata filter;
  uint32_t timeoutInMs;
};

enum class BusEventType : uint32_t { Unknown = 0, ClientNotice = 1, PongRequest = 2 };

// Event data of BusEventType::PongRequest: clear *pShouldRespond to suppress the Pong.
struct BusEventPongRequest {
  ClientId clientId;
  const ClientInfoRecord* pClientInfo;  // null unless the Ping carried a record
  bool* pShouldRespond;
};
static_assert(sizeof(BusEventPongRequest) == 24);
static_assert(offsetof(BusEventPongRequest, pClientInfo) == 8);

// Event data of BusEventType::ClientNotice.
struct BusEventClientNotice {
  ClientId clientId;
  uint16_t reserved;
  uint8_t notice[SystemProtocol::kClientNoticeSize];
};
static_assert(sizeof(BusEventClientNotice) == 516);

struct BusEventCallback {
  void (*pfnEventCallback)(void* pUserdata, BusEventType type, const void* pEventData, size_t eventDataSize);
  void* pUserdata;
};

// Filter comparisons. An all-zero filter matches every client. Matches: every protocol bit
// and (when set) every status bit of the filter present, and the type equal or unspecified.
// MatchesAny: any shared status or protocol bit, or equal types.
bool Matches(const ClientMetadata& filter, const ClientMetadata& client);
bool MatchesAny(const ClientMetadata& filter, const ClientMetadata& client);

// Protocol bit a registered protocol server adds to the channel's own metadata (0 for none).
uint16_t ProtocolToClientProtocolBit(Protocol protocol);

class IMsgChannel {
 public:
  virtual ~IMsgChannel() = default;
  virtual Result Register(uint32_t timeoutInMs) = 0;
  virtual void Unregister() = 0;
  virtual bool IsConnected() const = 0;
  virtual void SetBusEventCallback(const BusEventCallback& callback) = 0;
  virtual Result Send(ClientId dstClientId, Protocol protocol, uint8_t messageId,
                      const ClientMetadata& metadata, uint32_t payloadSize, const void* payload) = 0;
  // Always NotReady: the channel consumes its incoming traffic itself.
  virtual Result Receive(MessageBuffer* buffer, uint32_t timeoutInMs) = 0;
  virtual Result Forward(const MessageBuffer& buffer) = 0;
  virtual Result RegisterProtocolServer(IProtocolServer* server) = 0;
  virtual Result UnregisterProtocolServer(IProtocolServer* server) = 0;
  virtual IProtocolServer* GetProtocolServer(Protocol protocol) const = 0;
  virtual Result EstablishSessionForClient(SharedPointer<ISession>* outSession,
                                           const EstablishSessionInfo& info) = 0;
  // Pass to the channel's URI server; Error before Register.
  virtual Result RegisterService(URIProtocol::IService* service) {
    (void)service;
    return Result::Error;
  }
  virtual Result UnregisterService(URIProtocol::IService* service) {
    (void)service;
    return Result::Error;
  }
  virtual AllocCb GetAllocCb() const = 0;
  virtual Result DiscoverClients(const DiscoverClientsInfo& info) = 0;
  virtual Result FindFirstClient(const ClientMetadata& filter, ClientId* outClientId, uint32_t timeoutInMs,
                                 ClientMetadata* outMetadata) = 0;
  virtual ClientId GetClientId() const = 0;
  virtual ClientInfoRecord GetClientInfo() const = 0;
  virtual const char* GetTransportName() const = 0;
  virtual Result SetStatusFlags(uint16_t flags) = 0;
  virtual uint16_t GetStatusFlags() const = 0;
  // Null for a channel that carries no URI protocol.
  virtual InfoURIService::InfoService* GetInfoService() { return nullptr; }
  // Null for a channel that carries no transfer protocol.
  virtual TransferProtocol::TransferManager* GetTransferManager() { return nullptr; }
  virtual void Update(uint32_t timeoutInMs) = 0;
};

template <typename Transport>
class MessageChannel final : public IMsgChannel {
 public:
  explicit MessageChannel(const MessageChannelCreateInfo2& createInfo);
  ~MessageChannel() override;
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  Result Register(uint32_t timeoutInMs) override;
  void Unregister() override;
  bool IsConnected() const override { return GetClientId() != 0; }
  void SetBusEventCallback(const BusEventCallback& callback) override;
  Result Send(ClientId dstClientId, Protocol protocol, uint8_t messageId, const ClientMetadata& metadata,
              uint32_t payloadSize, const void* payload) override;
  Result Receive(MessageBuffer* buffer, uint32_t timeoutInMs) override;
  Result Forward(const MessageBuffer& buffer) override;
  Result RegisterProtocolServer(IProtocolServer* server) override;
  Result UnregisterProtocolServer(IProtocolServer* server) override;
  IProtocolServer* GetProtocolServer(Protocol protocol) const override;
  Result EstablishSessionForClient(SharedPointer<ISession>* outSession,
                                   const EstablishSessionInfo& info) override;
  AllocCb GetAllocCb() const override { return m_allocCb; }
  Result DiscoverClients(const DiscoverClientsInfo& info) override;
  Result FindFirstClient(const ClientMetadata& filter, ClientId* outClientId, uint32_t timeoutInMs,
                         ClientMetadata* outMetadata) override;
  ClientId GetClientId() const override { return m_clientId.load(); }
  ClientInfoRecord GetClientInfo() const override;
  const char* GetTransportName() const override { return m_transport.GetTransportName(); }
  Result SetStatusFlags(uint16_t flags) override;
  uint16_t GetStatusFlags() const override { return CurrentMetadata().status; }
  Result RegisterService(URIProtocol::IService* service) override;
  Result UnregisterService(URIProtocol::IService* service) override;
  InfoURIService::InfoService* GetInfoService() override { return &m_infoService; }
  TransferProtocol::TransferManager* GetTransferManager() override { return &m_transferManager; }
  void Update(uint32_t timeoutInMs) override;

  SessionManager& GetSessionManager() { return m_sessionManager; }

 private:
  static void ReceiveThreadMain(void* pChannel);
  ClientMetadata CurrentMetadata() const { return ClientMetadata::FromU64(m_ownMetadata.load()); }
  Result WriteMessage(const MessageBuffer& message);
  void HandleWriteResult(Result result);
  void LoseConnection();
  void ReportTransportLoss();
  void DispatchMessage(const MessageBuffer& message);
  void HandleSystemMessage(const MessageBuffer& message);
  void SendReply(ClientId dst, SystemProtocol::SystemMessage id);
  Result SendKeepAlive();
  Result SendDiscoveryPing();
  bool PushDiscovered(const DiscoveredClientInfo& info);
  bool PopDiscovered(DiscoveredClientInfo* out);
  void ResetDiscoveryQueue();

  Transport m_transport;
  std::atomic<ClientId> m_clientId{0};
  const AllocCb m_allocCb;
  MessageChannelCreateInfo m_createInfo;
  // clientName, description and processId never change after Register; the metadata is kept
  // apart because protocol servers and status flags change it from any thread.
  ClientInfoRecord m_clientInfo{};
  std::atomic<uint64_t> m_ownMetadata{0};

  Tarvek::RWLock m_transportLock;
  std::atomic<bool> m_transportLossPending{false};

  // Touched only by the thread that drives Update.
  uint64_t m_lastReceivedMs = 0;
  uint32_t m_keepAlivesSent = 0;
  std::atomic<uint32_t> m_keepAliveEchoed{0};

  Platform::AtomicLock m_discoveryLock;
  bool m_discoveryActive = false;
  ClientMetadata m_discoveryFilter{};
  static constexpr uint32_t kDiscoveryInPlace = 8;
  DiscoveredClientInfo m_discoveryInPlace[kDiscoveryInPlace];
  DiscoveredClientInfo* m_discoveryQueue = m_discoveryInPlace;
  uint32_t m_discoveryCount = 0;
  uint32_t m_discoveryCapacity = kDiscoveryInPlace;
  Platform::Event m_discoveryEvent{false};

  Platform::Thread m_thread;
  std::atomic<bool> m_threadRunning{false};

  SessionManager m_sessionManager;
  TransferProtocol::TransferManager m_transferManager;
  // Created by Register, destroyed by Unregister; other threads reach it only through
  // RegisterService and UnregisterService while the channel is registered.
  URIProtocol::URIServer* m_uriServer = nullptr;
  ClientURIService m_clientService;
  InfoURIService::InfoService m_infoService;

  Platform::AtomicLock m_busEventLock;
  BusEventCallback m_busEventCallback{};
};

// Builds a channel through createInfo.allocCb; the caller destroys it with Tarvek::Destroy and
// the same callbacks. Host type above 1 or a failed allocation → InsufficientMemory.
Result CreateMessageChannel(const MessageChannelCreateInfo2& createInfo,
                            MessageChannel<SocketMsgTransport>** outChannel);

extern template class MessageChannel<SocketMsgTransport>;

}  // namespace Tarvek
