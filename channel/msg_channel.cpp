/*
 * Implements a client message channel over a transport. Register connects, repeats a connect
 * request until the router assigns a nonzero client id, then sets up the session and transfer
 * managers, a URI server with its services, and optionally a receiver thread that calls Update in
 * a loop. Update drains incoming messages through DispatchMessage, sends discovery pings and
 * keep-alives, detects transport failure and then lets the session manager run. A nonzero client
 * id marks a registered channel: LoseConnection clears it only once and leaves telling the session
 * manager to ReportTransportLoss on the update path. Pong replies feed a discovery stack that
 * DiscoverClients drains under a time-out.
 */
#include "channel/msg_channel.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "channel/protocol_server.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "platform/system.h"

namespace Tarvek {

using ClientManagementProtocol::ClientManagementMessage;
using SystemProtocol::SystemMessage;

namespace {

// Cap on write attempts for one reply while the transport keeps reporting NotReady; with a yield
// between tries the wait is bounded by the number of attempts, not by time.
constexpr uint32_t kMaxReplyAttempts = 1000;

// Puts reserved0 above the protocol bits, so filter and client compare both as one mask.
uint32_t ProtocolWord(const ClientMetadata& metadata) {
  return uint32_t{metadata.protocols} | (uint32_t{metadata.reserved0} << 16);
}

// A filter with no type, protocol or status set; both matchers accept every client for it.
bool IsAllZero(const ClientMetadata& metadata) {
  return ProtocolWord(metadata) == 0 && metadata.clientType == 0 && metadata.status == 0;
}

}  // namespace

// Requires every condition the filter sets: a zero type or status is a wildcard, while all the
// filter's protocol bits must be set in the client. Example: filter protocols 0b0110 against a
// client with 0b0111 gives 0b0110 and matches; against 0b0100 it gives 0b0100 and fails.
bool Matches(const ClientMetadata& filter, const ClientMetadata& client) {
  if (IsAllZero(filter)) {
    return true;
  }
  const bool typeMatches = filter.clientType == 0 || filter.clientType == client.clientType;
  const bool protocolsMatch = (ProtocolWord(filter) & ProtocolWord(client)) == ProtocolWord(filter);
  // With a nonzero filter status, every status bit in the filter must be set in the client.
  const bool statusMatches = filter.status == 0 || (filter.status & client.status) == filter.status;
  return typeMatches && protocolsMatch && statusMatches;
}

// Accepts when any one field overlaps: a shared status bit, a shared protocol bit, or an equal
// client type. A zero filter type therefore matches, on type alone, only clients whose type is
// also zero.
bool MatchesAny(const ClientMetadata& filter, const ClientMetadata& client) {
  if (IsAllZero(filter)) {
    return true;
  }
  return (filter.status & client.status) != 0 || (ProtocolWord(filter) & ProtocolWord(client)) != 0 ||
         filter.clientType == client.clientType;
}

// Protocols without a client bit map to 0, so registering their server leaves the advertised
// protocols unchanged.
uint16_t ProtocolToClientProtocolBit(Protocol protocol) {
  switch (protocol) {
    case Protocol::DriverControl:
      return ClientProtocolBits::kDriverControl;
    case Protocol::KTF:
      return ClientProtocolBits::kKTF;
    case Protocol::ETW:
      return ClientProtocolBits::kETW;
    case Protocol::Event:
      return ClientProtocolBits::kEvent;
    default:
      return 0;
  }
}

template <typename Transport>
MessageChannel<Transport>::MessageChannel(const MessageChannelCreateInfo2& createInfo)
    : m_transport(createInfo.hostInfo),
      m_allocCb(createInfo.allocCb),
      m_createInfo(createInfo.createInfo),
      m_sessionManager(createInfo.allocCb),
      m_transferManager(createInfo.allocCb),
      m_infoService(createInfo.allocCb) {
  // Forces a terminator into the copied description, which Register later copies whole into the
  // client info record.
  m_createInfo.clientDescription[kMaxClientDescriptionSize - 1] = '\0';
}

template <typename Transport>
MessageChannel<Transport>::~MessageChannel() {
  // Unregister runs first so the receiver thread, which pushes Pongs onto the discovery queue, has
  // stopped before that queue is freed.
  Unregister();
  ResetDiscoveryQueue();
}

template <typename Transport>
Result MessageChannel<Transport>::Register(uint32_t timeoutInMs) {
  // A nonzero id means already registered, and registering twice is refused.
  if (GetClientId() != 0) {
    return Result::Error;
  }
  Result result = m_transport.Connect(nullptr, timeoutInMs);
  if (result != Result::Success) {
    return result;
  }

  MessageBuffer request;
  ClientManagementProtocol::InitOutOfBandMessage(&request, ClientManagementMessage::ConnectRequest);
  ClientManagementProtocol::EncodeConnectRequest(&request,
                                                 {m_createInfo.initialFlags, m_createInfo.componentType});
  ClientId assignedId = 0;
  const uint64_t start = Platform::GetCurrentTimeInMs();
  // Repeats while the result is NotReady and the time-out has not passed; the continue statements
  // jump to that test, so a write or read failure other than NotReady ends the loop with its own
  // result. Messages on other protocols count as NotReady, and any other client-management message
  // ends the loop at once with VersionMismatch.
  do {
    result = m_transport.WriteMessage(request);
    if (result != Result::Success) {
      continue;
    }
    MessageBuffer response;
    result = m_transport.ReadMessage(&response, kRegistrationReadTimeoutMs);
    if (result != Result::Success) {
      continue;
    }
    if (response.header.protocolId != static_cast<uint8_t>(Protocol::ClientManagement)) {
      result = Result::NotReady;
    } else if (ClientManagementProtocol::IsValidOutOfBandMessage(response.header) &&
               response.header.messageId == static_cast<uint8_t>(ClientManagementMessage::ConnectResponse)) {
      ClientManagementProtocol::ConnectResponsePayload payload;
      if (ClientManagementProtocol::DecodeConnectResponse(response, &payload) == Result::Success) {
        // The router's own result is adopted, so a NotReady answer from it also leads to another
        // attempt.
        result = payload.result;
        assignedId = payload.clientId;
      } else {
        result = Result::NotReady;
      }
    } else {
      result = Result::VersionMismatch;
      break;
    }
  } while (result == Result::NotReady && Platform::GetCurrentTimeInMs() - start < timeoutInMs);

  // The rest of the class treats id 0 as unregistered, so a success carrying id 0 is turned into
  // an error.
  if (result == Result::Success && assignedId == 0) {
    result = Result::Error;
  }
  if (result != Result::Success) {
    // Leave nothing bound behind a failed registration.
    TK_UNHANDLED_RESULT(m_transport.Disconnect());
    return result;
  }

  // The client record, metadata and keep-alive counters are reset before the id is stored last.
  m_clientInfo = ClientInfoRecord{};
  Platform::GetProcessName(m_clientInfo.clientName, sizeof(m_clientInfo.clientName));
  std::memcpy(m_clientInfo.clientDescription, m_createInfo.clientDescription,
              sizeof(m_clientInfo.clientDescription));
  m_clientInfo.processId = Platform::GetProcessId();
  ClientMetadata metadata{};
  metadata.clientType = m_createInfo.componentType;
  metadata.status = m_createInfo.initialFlags;
  // The advertised protocols start empty; RegisterProtocolServer ORs bits in later.
  m_ownMetadata.store(metadata.ToU64());
  // Restarting the keep-alive clock and counters keeps the first Update from treating an earlier
  // session's counts as unanswered.
  m_lastReceivedMs = Platform::GetCurrentTimeInMs();
  m_keepAlivesSent = 0;
  m_keepAliveEchoed.store(0);
  m_clientId.store(assignedId);

  // Each failure after the id is set goes through LoseConnection, which clears the id, disconnects
  // the transport and flags the loss for the session manager.
  if (m_sessionManager.Init(this) != Result::Success) {
    LoseConnection();
    return Result::Error;
  }
  if (m_transferManager.Init(this, &m_sessionManager) != Result::Success) {
    LoseConnection();
    return Result::Error;
  }
  m_uriServer = TK_NEW(URIProtocol::URIServer, m_allocCb)(this);
  if (m_uriServer == nullptr) {
    LoseConnection();
    return Result::Error;
  }
  TK_UNHANDLED_RESULT(m_sessionManager.RegisterProtocolServer(m_uriServer));
  m_clientService.BindChannel(this);
  TK_UNHANDLED_RESULT(m_uriServer->RegisterService(&m_clientService));
  TK_UNHANDLED_RESULT(m_uriServer->RegisterService(&m_infoService));
  // The info service gets a 'client' source served by WriteClientInformation, with this channel as
  // its user data.
  InfoURIService::InfoSource clientSource{"client", 1, &WriteClientInformation,
                                          static_cast<IMsgChannel*>(this)};
  TK_UNHANDLED_RESULT(m_infoService.RegisterInfoSource(clientSource));

  // Without the thread, nothing here reads the transport until Update is called.
  if (m_createInfo.createUpdateThread != 0) {
    // The running flag is set before Start so the thread's first loop test already sees it.
    m_threadRunning.store(true);
    if (m_thread.Start(&MessageChannel::ReceiveThreadMain, this) != Result::Success) {
      m_threadRunning.store(false);
      return Result::Error;
    }
    TK_UNHANDLED_RESULT(m_thread.SetName("Tarvek MsgChannel Receiver"));
  }
  return Result::Success;
}

template <typename Transport>
void MessageChannel<Transport>::ReceiveThreadMain(void* pChannel) {
  auto* channel = static_cast<MessageChannel*>(pChannel);
  // Exits when Unregister clears the running flag or a lost connection clears the client id.
  while (channel->m_threadRunning.load() && channel->GetClientId() != 0) {
    channel->Update(kChannelUpdateTimeoutMs);
  }
}

template <typename Transport>
void MessageChannel<Transport>::Unregister() {
  if (m_createInfo.createUpdateThread != 0 && m_thread.IsJoinable()) {
    m_threadRunning.store(false);
    // Tearing down under a running update thread would free what it uses, so a slow pass
    // (a session waiting for a send slot) is waited out.
    if (m_thread.Join(kLogicFailureTimeoutMs) == Result::NotReady) {
      TK_UNHANDLED_RESULT(m_thread.Join(Platform::kInfiniteTimeout));
    }
  }
  // The URI server leaves the session manager and is freed before both managers are destroyed.
  if (m_uriServer != nullptr) {
    TK_UNHANDLED_RESULT(m_sessionManager.UnregisterProtocolServer(m_uriServer));
    Destroy(m_uriServer, m_allocCb);
    m_uriServer = nullptr;
  }
  m_transferManager.Destroy();
  m_sessionManager.Destroy();
  // A still-registered client broadcasts a disconnect notice before dropping the transport; after
  // a lost connection the id is already 0 and no notice is sent.
  if (GetClientId() != 0) {
    MessageBuffer notice;
    InitMessage(&notice, GetClientId(), kBroadcastClientId, static_cast<uint8_t>(Protocol::ClientManagement),
                static_cast<uint8_t>(ClientManagementMessage::DisconnectNotification));
    TK_UNHANDLED_RESULT(WriteMessage(notice));
    LoseConnection();
  }
  // Drops the loss flag LoseConnection just raised, since the session manager has already been
  // destroyed.
  m_transportLossPending.store(false);
}

template <typename Transport>
Result MessageChannel<Transport>::RegisterService(URIProtocol::IService* service) {
  return (m_uriServer != nullptr) ? m_uriServer->RegisterService(service) : Result::Error;
}

template <typename Transport>
Result MessageChannel<Transport>::UnregisterService(URIProtocol::IService* service) {
  return (m_uriServer != nullptr) ? m_uriServer->UnregisterService(service) : Result::Error;
}

template <typename Transport>
void MessageChannel<Transport>::SetBusEventCallback(const BusEventCallback& callback) {
  Platform::LockGuard<Platform::AtomicLock> guard(m_busEventLock);
  m_busEventCallback = callback;
}

template <typename Transport>
Result MessageChannel<Transport>::WriteMessage(const MessageBuffer& message) {
  // The shared read lock lets many writers and readers use the transport at once, while
  // LoseConnection's exclusive lock keeps Disconnect from running in the middle of any of them.
  m_transportLock.AcquireReadLock();
  const Result result = m_transport.WriteMessage(message);
  m_transportLock.ReleaseReadLock();
  return result;
}

template <typename Transport>
void MessageChannel<Transport>::HandleWriteResult(Result result) {
  // NotReady means a full socket and is not treated as loss; any other failure drops the
  // connection.
  if (result != Result::Success && result != Result::NotReady && IsConnected()) {
    LoseConnection();
  }
}

template <typename Transport>
void MessageChannel<Transport>::LoseConnection() {
  // exchange lets only the first caller go on, so simultaneous failures disconnect once.
  if (m_clientId.exchange(0) == 0) {
    return;
  }
  m_transportLock.AcquireWriteLock();
  TK_UNHANDLED_RESULT(m_transport.Disconnect());
  m_transportLock.ReleaseWriteLock();
  // The session manager hears of it from the update thread: this may run inside a session
  // write, under the manager's mutex.
  m_transportLossPending.store(true);
}

template <typename Transport>
void MessageChannel<Transport>::ReportTransportLoss() {
  // exchange clears the flag as it reads it, so each loss reaches the session manager once.
  if (m_transportLossPending.exchange(false)) {
    m_sessionManager.HandleTransportDisconnect();
  }
}

template <typename Transport>
Result MessageChannel<Transport>::Send(ClientId dstClientId, Protocol protocol, uint8_t messageId,
                                       const ClientMetadata& metadata, uint32_t payloadSize,
                                       const void* payload) {
  // An oversize payload is refused before anything is built or written.
  if (payloadSize > kMaxPayloadSize) {
    return Result::InsufficientMemory;
  }
  if (!IsConnected()) {
    return Result::Error;
  }
  MessageBuffer message;
  InitMessage(&message, GetClientId(), dstClientId, static_cast<uint8_t>(protocol), messageId);
  message.header.SetMetadata(metadata);
  message.header.payloadSize = payloadSize;
  if (payloadSize > 0 && payload != nullptr) {
    std::memcpy(message.payload, payload, payloadSize);
  }
  const Result result = WriteMessage(message);
  HandleWriteResult(result);
  return result;
}

template <typename Transport>
Result MessageChannel<Transport>::Receive(MessageBuffer* /*buffer*/, uint32_t /*timeoutInMs*/) {
  return Result::NotReady;
}

template <typename Transport>
Result MessageChannel<Transport>::Forward(const MessageBuffer& buffer) {
  if (!IsConnected()) {
    return Result::Error;
  }
  const Result result = WriteMessage(buffer);
  HandleWriteResult(result);
  return result;
}

template <typename Transport>
Result MessageChannel<Transport>::RegisterProtocolServer(IProtocolServer* server) {
  if (server == nullptr) {
    return Result::Error;
  }
  const Result result = m_sessionManager.RegisterProtocolServer(server);
  if (result == Result::Success) {
    // Only a successful registration adds the protocol's bit to this client's advertised metadata.
    const uint64_t bit = ProtocolToClientProtocolBit(server->GetProtocol());
    m_ownMetadata.fetch_or(bit);
  }
  return result;
}

template <typename Transport>
Result MessageChannel<Transport>::UnregisterProtocolServer(IProtocolServer* server) {
  return m_sessionManager.UnregisterProtocolServer(server);
}

template <typename Transport>
IProtocolServer* MessageChannel<Transport>::GetProtocolServer(Protocol protocol) const {
  return m_sessionManager.GetProtocolServer(protocol);
}

template <typename Transport>
Result MessageChannel<Transport>::EstablishSessionForClient(SharedPointer<ISession>* outSession,
                                                            const EstablishSessionInfo& info) {
  return m_sessionManager.EstablishSessionForClient(outSession, info);
}

template <typename Transport>
ClientInfoRecord MessageChannel<Transport>::GetClientInfo() const {
  // Combines the record fixed at Register with the live metadata, which status and protocol
  // changes keep updating.
  ClientInfoRecord record = m_clientInfo;
  record.metadata = CurrentMetadata();
  return record;
}

template <typename Transport>
Result MessageChannel<Transport>::SetStatusFlags(uint16_t flags) {
  if (!IsConnected()) {
    return Result::Error;
  }
  uint64_t current = m_ownMetadata.load();
  // The compare-exchange loop replaces only the status field and keeps protocol bits another
  // thread may OR in at the same time; on failure compare_exchange_weak reloads current and the
  // loop retries.
  for (;;) {
    ClientMetadata metadata = ClientMetadata::FromU64(current);
    metadata.status = flags;
    if (m_ownMetadata.compare_exchange_weak(current, metadata.ToU64())) {
      return Result::Success;
    }
  }
}

template <typename Transport>
void MessageChannel<Transport>::Update(uint32_t timeoutInMs) {
  // A loss raised on an earlier pass or by another thread reaches the session manager before any
  // reading.
  ReportTransportLoss();
  MessageBuffer message;
  // A session stopped on a full socket: look again soon rather than after a full time-out.
  const uint32_t waitMs =
      m_sessionManager.IsTransmitBlocked() ? std::min<uint32_t>(timeoutInMs, 1) : timeoutInMs;
  m_transportLock.AcquireReadLock();
  Result result = m_transport.ReadMessage(&message, waitMs);
  m_transportLock.ReleaseReadLock();
  // After the first message the rest are drained without waiting, reading with a 0 time-out until
  // NotReady.
  while (result == Result::Success) {
    DispatchMessage(message);
    m_transportLock.AcquireReadLock();
    result = m_transport.ReadMessage(&message, 0);
    m_transportLock.ReleaseReadLock();
  }

  // Anything but NotReady ends the drain as a transport failure, and discovery and keep-alive are
  // skipped on that pass.
  if (result != Result::NotReady) {
    if (IsConnected()) {
      LoseConnection();
    }
  } else {
    bool lost = false;
    bool discoveryActive;
    {
      Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
      discoveryActive = m_discoveryActive;
    }
    if (discoveryActive) {
      const Result sent = SendDiscoveryPing();
      if (sent != Result::Success && sent != Result::NotReady) {
        if (IsConnected()) {
          LoseConnection();
        }
        lost = true;
      }
    }
    const uint64_t now = Platform::GetCurrentTimeInMs();
    // After more than kKeepAliveIntervalMs without traffic, one keep-alive is sent and the timer
    // restarts; if more than kMaxUnansweredKeepAlives sent ones have no echo yet, the connection
    // is dropped instead.
    if (!lost && now - m_lastReceivedMs > kKeepAliveIntervalMs) {
      if (m_keepAlivesSent - m_keepAliveEchoed.load() > kMaxUnansweredKeepAlives && IsConnected()) {
        LoseConnection();
      } else {
        if (IsConnected()) {
          ++m_keepAlivesSent;
          HandleWriteResult(SendKeepAlive());
        }
        // The timer restarts even when disconnected, so keep-alives go out at most once per
        // interval.
        m_lastReceivedMs = now;
      }
    }
  }
  // A second report catches a loss raised during this pass before the sessions update.
  ReportTransportLoss();
  m_sessionManager.UpdateSessions();
  sched_yield();
}

template <typename Transport>
Result MessageChannel<Transport>::SendKeepAlive() {
  MessageBuffer keepAlive;
  ClientManagementProtocol::InitOutOfBandMessage(&keepAlive, ClientManagementMessage::KeepAlive);
  // The sequence number rides in sessionId; DispatchMessage stores the echoed value, and Update
  // compares it with the count sent.
  keepAlive.header.sessionId = m_keepAlivesSent;
  return WriteMessage(keepAlive);
}

template <typename Transport>
Result MessageChannel<Transport>::SendDiscoveryPing() {
  if (!IsConnected()) {
    return Result::Error;
  }
  ClientMetadata filter;
  {
    Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
    // The filter is copied under the lock, so the send below runs without holding it.
    filter = m_discoveryFilter;
  }
  MessageBuffer ping;
  SystemProtocol::InitSystemMessage(&ping, SystemMessage::Ping, GetClientId(), kBroadcastClientId, filter);
  // The ping carries this client's own record, so receivers can see who asks.
  EncodeClientInfoRecord(GetClientInfo(), ping.payload);
  ping.header.payloadSize = kClientInfoRecordSize;
  return WriteMessage(ping);
}

template <typename Transport>
void MessageChannel<Transport>::SendReply(ClientId dst, SystemMessage id) {
  if (!IsConnected()) {
    return;
  }
  const ClientInfoRecord record = GetClientInfo();
  MessageBuffer reply;
  // The reply carries this client's current metadata in its header and its record in the payload.
  SystemProtocol::InitSystemMessage(&reply, id, GetClientId(), dst, record.metadata);
  EncodeClientInfoRecord(record, reply.payload);
  reply.header.payloadSize = kClientInfoRecordSize;
  // A lost reply to the router's presence Ping gets this client dropped, so a full socket
  // is waited out for a while rather than skipped.
  Result result = WriteMessage(reply);
  for (uint32_t attempt = 1; result == Result::NotReady && attempt < kMaxReplyAttempts; ++attempt) {
    sched_yield();
    result = WriteMessage(reply);
  }
  HandleWriteResult(result);
}

template <typename Transport>
void MessageChannel<Transport>::DispatchMessage(const MessageBuffer& message) {
  const MessageHeader& header = message.header;
  // Every received message counts as traffic and pushes back the next keep-alive.
  m_lastReceivedMs = Platform::GetCurrentTimeInMs();
  // Session traffic goes to the session manager before any addressing checks.
  if (header.protocolId == static_cast<uint8_t>(Protocol::Session)) {
    m_sessionManager.HandleReceivedSessionMessage(message);
    return;
  }
  // Out-of-band messages go no further; only a valid KeepAlive echo is used, to record the
  // answered sequence number.
  if (ClientManagementProtocol::IsOutOfBandMessage(header)) {
    if (ClientManagementProtocol::IsValidOutOfBandMessage(header) &&
        header.messageId == static_cast<uint8_t>(ClientManagementMessage::KeepAlive)) {
      m_keepAliveEchoed.store(header.sessionId);
    }
    return;
  }
  if (header.protocolId != static_cast<uint8_t>(Protocol::System)) {
    return;
  }
  const ClientId own = GetClientId();
  // Accepted when sent to this client's id, or broadcast with metadata that this client's current
  // metadata satisfies under Matches.
  const bool addressed =
      (own != 0 && header.dstClientId == own) ||
      (header.dstClientId == kBroadcastClientId && Matches(header.Metadata(), CurrentMetadata()));
  // Ids above ClientNotice are dropped, so the switch below sees only known system messages.
  if (!addressed || header.messageId > static_cast<uint8_t>(SystemMessage::ClientNotice)) {
    return;
  }
  HandleSystemMessage(message);
}

template <typename Transport>
void MessageChannel<Transport>::HandleSystemMessage(const MessageBuffer& message) {
  const MessageHeader& header = message.header;
  switch (static_cast<SystemMessage>(header.messageId)) {
    case SystemMessage::ClientDisconnected:
      m_sessionManager.HandleClientDisconnection(header.srcClientId);
      break;
    case SystemMessage::Ping: {
      ClientInfoRecord asker;
      const bool hasRecord =
          DecodeClientInfoRecord(message.payload, header.payloadSize, &asker) == Result::Success;
      // Without a callback every Ping is answered; a callback may clear shouldRespond to hold the
      // Pong back, and it gets the asker's record only when the record decoded.
      bool shouldRespond = true;
      {
        // The callback runs under the bus-event lock, so SetBusEventCallback cannot swap it
        // mid-call.
        Platform::LockGuard<Platform::AtomicLock> guard(m_busEventLock);
        if (m_busEventCallback.pfnEventCallback != nullptr) {
          BusEventPongRequest event{};
          event.clientId = header.srcClientId;
          event.pClientInfo = hasRecord ? &asker : nullptr;
          event.pShouldRespond = &shouldRespond;
          m_busEventCallback.pfnEventCallback(m_busEventCallback.pUserdata, BusEventType::PongRequest, &event,
                                              sizeof(event));
        }
      }
      if (shouldRespond) {
        SendReply(header.srcClientId, SystemMessage::Pong);
      }
      break;
    }
    case SystemMessage::Pong: {
      DiscoveredClientInfo info{};
      info.id = header.srcClientId;
      info.metadata = header.Metadata();
      info.hasClientInfo =
          DecodeClientInfoRecord(message.payload, header.payloadSize, &info.clientInfo) == Result::Success;
      // An undecodable record is replaced by an empty one, and hasClientInfo tells the consumer.
      if (!info.hasClientInfo) {
        info.clientInfo = ClientInfoRecord{};
      }
      Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
      // Pongs are queued only while discovery runs and only when they satisfy the discovery
      // filter; the event is signalled only if the push succeeded.
      if (m_discoveryActive && Matches(m_discoveryFilter, info.metadata) && PushDiscovered(info)) {
        m_discoveryEvent.Signal();
      }
      break;
    }
    case SystemMessage::QueryClientInfo:
      SendReply(header.srcClientId, SystemMessage::ClientInfoResponse);
      break;
    case SystemMessage::ClientNotice: {
      BusEventClientNotice event{};
      event.clientId = header.srcClientId;
      // Copies at most the notice buffer's size; a shorter payload leaves the rest zeroed by
      // event{}.
      std::memcpy(event.notice, message.payload, std::min<size_t>(header.payloadSize, sizeof(event.notice)));
      Platform::LockGuard<Platform::AtomicLock> guard(m_busEventLock);
      if (m_busEventCallback.pfnEventCallback != nullptr) {
        m_busEventCallback.pfnEventCallback(m_busEventCallback.pUserdata, BusEventType::ClientNotice, &event,
                                            sizeof(event));
      }
      break;
    }
    default:
      break;
  }
}

// Callers hold the discovery lock.
template <typename Transport>
bool MessageChannel<Transport>::PushDiscovered(const DiscoveredClientInfo& info) {
  // Doubles the capacity when full: with capacity C, the C-th push moves the entries to a heap
  // array of 2C. The in-object array is never freed; heap arrays are freed on the next growth or
  // on reset.
  if (m_discoveryCount == m_discoveryCapacity) {
    const uint32_t capacity = m_discoveryCapacity * 2;
    auto* grown = static_cast<DiscoveredClientInfo*>(
        m_allocCb.Alloc(sizeof(DiscoveredClientInfo) * capacity, alignof(DiscoveredClientInfo), false));
    if (grown == nullptr) {
      // On allocation failure the Pong is dropped and the event is not signalled.
      return false;
    }
    std::memcpy(grown, m_discoveryQueue, sizeof(DiscoveredClientInfo) * m_discoveryCount);
    if (m_discoveryQueue != m_discoveryInPlace) {
      m_allocCb.Free(m_discoveryQueue);
    }
    m_discoveryQueue = grown;
    m_discoveryCapacity = capacity;
  }
  m_discoveryQueue[m_discoveryCount++] = info;
  return true;
}

// Callers hold the discovery lock.
template <typename Transport>
bool MessageChannel<Transport>::PopDiscovered(DiscoveredClientInfo* out) {
  if (m_discoveryCount == 0) {
    return false;
  }
  *out = m_discoveryQueue[--m_discoveryCount];
  return true;
}

template <typename Transport>
void MessageChannel<Transport>::ResetDiscoveryQueue() {
  Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
  // Only heap arrays are freed; the in-object array becomes the queue again.
  if (m_discoveryQueue != m_discoveryInPlace) {
    m_allocCb.Free(m_discoveryQueue);
  }
  m_discoveryQueue = m_discoveryInPlace;
  m_discoveryCapacity = kDiscoveryInPlace;
  m_discoveryCount = 0;
}

template <typename Transport>
Result MessageChannel<Transport>::DiscoverClients(const DiscoverClientsInfo& info) {
  if (info.pfnCallback == nullptr) {
    return Result::InvalidParameter;
  }
  {
    Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
    // Activation happens under the lock the Pong handler reads it under.
    m_discoveryActive = true;
    m_discoveryFilter = info.filter;
  }
  const uint64_t start = Platform::GetCurrentTimeInMs();
  // Repeated pings draw repeated Pongs, so clients are passed to the callback once per id.
  HashSet<uint32_t, 16> seen(m_allocCb);
  // Pings go out from Update while this thread waits; the first wait may use the whole time-out.
  Result result = m_discoveryEvent.Wait(info.timeoutInMs);
  while (result == Result::Success) {
    DiscoveredClientInfo discovered;
    bool taken;
    {
      Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
      taken = PopDiscovered(&discovered);
      // The event is cleared only when the queue is empty, under the same lock the Pong handler
      // signals under, so a Pong queued in between keeps the event set.
      if (m_discoveryCount == 0) {
        m_discoveryEvent.Clear();
      }
    }
    // taken is false when the wake-up found the queue already empty.
    if (taken && !seen.Contains(discovered.id)) {
      if (seen.Insert(discovered.id) != Result::Success) {
        result = Result::InsufficientMemory;
        break;
      }
      // A callback returning false ends discovery early with Success.
      if (!info.pfnCallback(info.pUserdata, discovered)) {
        result = Result::Success;
        break;
      }
    }
    // The remaining wait shrinks each pass: a 1000 ms time-out with 300 ms elapsed waits at most
    // 700 ms more, and once elapsed reaches the time-out the result is NotReady.
    const uint64_t elapsed = Platform::GetCurrentTimeInMs() - start;
    if (elapsed >= info.timeoutInMs) {
      result = Result::NotReady;
      break;
    }
    result = m_discoveryEvent.Wait(static_cast<uint32_t>(info.timeoutInMs - elapsed));
  }
  // Leftover entries are dropped and the event cleared, so the next discovery starts empty.
  ResetDiscoveryQueue();
  Platform::LockGuard<Platform::AtomicLock> guard(m_discoveryLock);
  m_discoveryActive = false;
  m_discoveryEvent.Clear();
  return result;
}

template <typename Transport>
Result MessageChannel<Transport>::FindFirstClient(const ClientMetadata& filter, ClientId* outClientId,
                                                  uint32_t timeoutInMs, ClientMetadata* outMetadata) {
  if (outClientId == nullptr) {
    return Result::Error;
  }
  struct Found {
    ClientId id;
    ClientMetadata metadata;
    bool found;
  } found{0, {}, false};
  DiscoverClientsInfo info{};
  // The lambda captures nothing, so it converts to the plain callback pointer; returning false
  // stops after the first client.
  info.pfnCallback = [](void* pUserdata, const DiscoveredClientInfo& client) {
    auto* result = static_cast<Found*>(pUserdata);
    result->id = client.id;
    result->metadata = client.metadata;
    result->found = true;
    return false;
  };
  info.pUserdata = &found;
  info.filter = filter;
  info.timeoutInMs = timeoutInMs;
  const Result result = DiscoverClients(info);
  if (!found.found) {
    // A run that ends without a client never returns Success, so Success always means outClientId
    // was written.
    return result == Result::Success ? Result::NotReady : result;
  }
  *outClientId = found.id;
  if (outMetadata != nullptr) {
    *outMetadata = found.metadata;
  }
  return Result::Success;
}

// Member definitions live in this file, so this instantiation is the only one other files can link
// against.
template class MessageChannel<SocketMsgTransport>;

Result CreateMessageChannel(const MessageChannelCreateInfo2& createInfo,
                            MessageChannel<SocketMsgTransport>** outChannel) {
  if (outChannel == nullptr) {
    return Result::InvalidParameter;
  }
  // Host types above 1 are refused before anything is allocated.
  if (static_cast<uint32_t>(createInfo.hostInfo.type) > 1) {
    return Result::InsufficientMemory;
  }
  auto* channel = TK_NEW(MessageChannel<SocketMsgTransport>, createInfo.allocCb)(createInfo);
  if (channel == nullptr) {
    return Result::InsufficientMemory;
  }
  *outChannel = channel;
  return Result::Success;
}

}  // namespace Tarvek
