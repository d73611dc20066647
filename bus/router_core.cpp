/*
 * Routes bus messages between clients reached through listener transports and runs the router's
 * own side of the client-management and system protocols. Received messages pass through
 * RoutingCache::RouteMessage, which forwards client traffic directly over cached routes and queues
 * management messages, and system messages aimed at the router, for the router thread. That thread
 * drains the queue in batches. It answers connect, disconnect, keep-alive and status requests, and
 * adopts and queries clients it learns of from system traffic. Every presence period it broadcasts
 * a Ping and drops clients that stay silent. AddClient, RemoveClient, SendBroadcastMessage,
 * FindTransport and FindExternalClientByConnection expect the caller to hold both m_clientLock and
 * m_transportLock. A RoutingCache throws away its routes whenever m_routeGeneration has changed.
 */
#include "bus/router_core.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/clock.h"

namespace Tarvek {
namespace {

using ClientManagementProtocol::ClientManagementMessage;
using SystemProtocol::SystemMessage;

constexpr uint8_t kClientManagementProtocol = static_cast<uint8_t>(Protocol::ClientManagement);
constexpr uint8_t kSystemProtocol = static_cast<uint8_t>(Protocol::System);

// A client whose socket stays full must not hold the router thread (and both locks) forever;
// after this many immediate attempts the answer is given up.
constexpr int kMaxReplyAttempts = 1000;

// When the manager's id collides with an adopted client, draw again at most this often.
constexpr int kMaxIdDraws = 16;

// Zero-fills all 128 bytes and copies at most 127, so the result is always NUL-terminated. A null
// source leaves an empty string. A 200-character source keeps its first 127 characters.
void CopyName(char* dst, const char* src) {
  std::memset(dst, 0, kClientInfoTextSize);
  if (src != nullptr) std::memcpy(dst, src, strnlen(src, kClientInfoTextSize - 1));
}

}  // namespace

RouterCore::RouterCore(uint32_t presencePeriodInMs) : m_presencePeriodInMs(presencePeriodInMs) {}

// Stop runs if a manager is registered or the router thread is still joinable.
RouterCore::~RouterCore() {
  if (m_clientManager != nullptr || m_routerThread.joinable()) Stop();
}

// Only one manager may be set. Both locks are taken through scoped_lock, as everywhere the two are
// needed together, so their order cannot deadlock. On any failure the core is left unchanged. The
// host id is stored atomically so it can be read without the locks.
Result RouterCore::SetClientManager(IClientManager* manager) {
  if (manager == nullptr) return Result::InvalidParameter;
  std::scoped_lock lock(m_clientLock, m_transportLock);
  if (m_clientManager != nullptr) return Result::Error;
  ClientId hostId = 0;
  Result result = manager->RegisterHost(&hostId);
  if (result != Result::Success) return result;
  m_clientManager = manager;
  m_hostClientId.store(hostId);
  return Result::Success;
}

Result RouterCore::RegisterTransport(const std::shared_ptr<IListenerTransport>& transport) {
  if (transport == nullptr) return Result::InvalidParameter;
  std::lock_guard lock(m_transportLock);
  // The handle is consumed even when Enable fails. The transport is stored only after it has
  // accepted the handle.
  const uint32_t handle = ++m_lastHandle;
  Result result = transport->Enable(this, handle);
  if (result == Result::Success) m_transports[handle].transport = transport;
  return result;
}

Result RouterCore::RemoveTransport(const std::shared_ptr<IListenerTransport>& transport) {
  if (transport == nullptr) return Result::InvalidParameter;
  {
    std::scoped_lock lock(m_clientLock, m_transportLock);
    auto it = m_transports.find(transport->GetHandle());
    if (it == m_transports.end()) return Result::Error;
    // The ids are copied first because RemoveClient erases entries from this transport's clients
    // map, which the loop would otherwise be iterating.
    std::vector<ClientId> ids;
    ids.reserve(it->second.clients.size());
    for (const auto& entry : it->second.clients) ids.push_back(entry.first);
    for (ClientId id : ids) RemoveClient(id);
    m_transports.erase(transport->GetHandle());
  }
  // Disable is called only after both locks are released.
  return transport->Disable();
}

Result RouterCore::Start(const char* description) {
  std::lock_guard lock(m_transportLock);
  // Start needs a manager, at least one transport and no running thread.
  if (m_clientManager == nullptr || m_transports.empty() || m_routerThread.joinable()) return Result::Error;
  CopyName(m_description, description);
  // Zero makes the first UpdateClients run a presence cycle at once.
  m_lastPresenceCycleInMs = 0;
  m_running.store(true);
  try {
    m_routerThread = std::thread([this] { RouterThreadFunc(); });
  } catch (const std::system_error&) {
    m_running.store(false);
    return Result::Error;
  }
  return Result::Success;
}

void RouterCore::Stop() {
  // The list is copied under the lock and the lock is then released, because RemoveTransport takes
  // m_transportLock itself.
  std::vector<std::shared_ptr<IListenerTransport>> transports;
  {
    std::lock_guard lock(m_transportLock);
    for (const auto& entry : m_transports) transports.push_back(entry.second.transport);
  }
  for (const auto& transport : transports) TK_UNHANDLED_RESULT(RemoveTransport(transport));
  {
    // The flag is cleared under the queue mutex, so the router thread cannot test its wait
    // predicate, miss the change and then block for a whole interval.
    std::lock_guard lock(m_queueMutex);
    m_running.store(false);
  }
  m_queueCondition.notify_all();
  if (m_routerThread.joinable()) m_routerThread.join();
  std::scoped_lock lock(m_clientLock, m_transportLock);
  if (m_clientManager != nullptr) {
    TK_UNHANDLED_RESULT(m_clientManager->UnregisterHost());
    m_clientManager = nullptr;
    m_hostClientId.store(0);
  }
}

std::vector<ClientInfo> RouterCore::GetConnectedClientList() const {
  std::lock_guard lock(m_clientLock);
  std::vector<ClientInfo> list;
  list.reserve(m_clients.size());
  const ClientId hostId = m_hostClientId.load();
  for (const auto& entry : m_clients) {
    // The router's own host id is left out of the list.
    if (entry.first != hostId) list.push_back(entry.second.info);
  }
  return list;
}

void RouterCore::RouteInternalMessage(const MessageContext& context) {
  {
    std::lock_guard lock(m_queueMutex);
    m_queue.push_back(context);
  }
  // The notification is sent after the mutex is released, so the woken thread does not immediately
  // block on it.
  m_queueCondition.notify_one();
}

Result RouterCore::RouteBroadcastMessage(const MessageContext& context) {
  std::scoped_lock lock(m_clientLock, m_transportLock);
  // The source transport handle is passed so that a forwarding transport does not get the
  // broadcast echoed back.
  SendBroadcastMessage(context.message, context.connectionInfo.transportHandle);
  return Result::Success;
}

void RouterCore::RouterThreadFunc() {
  std::vector<MessageContext> batch;
  while (m_running.load()) {
    {
      std::unique_lock lock(m_queueMutex);
      // The thread waits only while the queue is empty, and for at most kRouterWakeIntervalInMs.
      // This keeps UpdateClients running without traffic. After Stop, the current iteration still
      // processes whatever is queued.
      if (m_queue.empty()) {
        m_queueCondition.wait_for(lock, std::chrono::milliseconds(kRouterWakeIntervalInMs),
                                  [this] { return !m_queue.empty() || !m_running.load(); });
      }
    }
    ProcessQueuedMessages(&batch);
    UpdateClients();
  }
}

void RouterCore::ProcessQueuedMessages(std::vector<MessageContext>* batch) {
  {
    // Producers wait only for the swap.
    std::lock_guard lock(m_queueMutex);
    // The swap hands the queued messages to the batch and gives the queue the batch's emptied
    // vector, so both allocations are reused.
    batch->swap(m_queue);
  }
  for (const MessageContext& context : *batch) ProcessInternalMessage(context);
  batch->clear();
}

void RouterCore::ProcessInternalMessage(const MessageContext& context) {
  const MessageHeader& header = context.message.header;
  // Out-of-band messages, and any message carrying protocol 254, go to client management.
  // Everything else that reaches the queue is treated as system traffic.
  if (ClientManagementProtocol::IsOutOfBandMessage(header) ||
      header.protocolId == kClientManagementProtocol) {
    HandleClientManagementMessage(context);
  } else {
    HandleSystemMessage(context);
  }
}

// Only NotReady is retried, yielding between attempts. Any other result ends the loop immediately.
// After 1000 full attempts the caller gets NotReady.
Result RouterCore::TransmitWithRetry(IListenerTransport& transport, const ConnectionInfo& connection,
                                     const MessageBuffer& message) {
  Result result = Result::NotReady;
  for (int attempt = 0; attempt < kMaxReplyAttempts && result == Result::NotReady; ++attempt) {
    if (attempt > 0) std::this_thread::yield();
    result = transport.TransmitMessage(connection, message);
  }
  return result;
}

std::shared_ptr<IListenerTransport> RouterCore::FindTransport(uint32_t handle) {
  auto it = m_transports.find(handle);
  // Returns null when the transport was removed after the message was queued; callers then drop
  // the message.
  return it == m_transports.end() ? nullptr : it->second.transport;
}

RouterCore::ClientContext* RouterCore::FindExternalClientByConnection(const ConnectionInfo& connection) {
  auto transportIt = m_transports.find(connection.transportHandle);
  // On a transport that reports ForwardingConnection this lookup always returns null, so the
  // one-client-per-address rules do not apply there. Elsewhere it is a linear scan of that
  // transport's clients.
  if (transportIt == m_transports.end() || transportIt->second.transport->ForwardingConnection())
    return nullptr;
  for (const auto& entry : transportIt->second.clients) {
    if (SameConnection(entry.second, connection)) {
      auto clientIt = m_clients.find(entry.first);
      return clientIt == m_clients.end() ? nullptr : &clientIt->second;
    }
  }
  return nullptr;
}

void RouterCore::AddClient(ClientId clientId, const ConnectionInfo& connection, bool registered) {
  // Id 0 is the broadcast address and can never name a client.
  if (clientId == kBroadcastClientId) return;
  auto transportIt = m_transports.find(connection.transportHandle);
  if (transportIt == m_transports.end()) return;
  // An id already in m_clients keeps its existing context, including its connection and registered
  // flag. A new client starts alive so that it is not counted as silent in the next presence
  // cycle.
  if (m_clients.find(clientId) == m_clients.end()) {
    ClientContext context{};
    CopyName(context.info.clientName, "Unknown");
    CopyName(context.info.clientDescription, "Unknown");
    context.info.clientId = clientId;
    context.connection = connection;
    context.alive = true;
    context.registered = registered;
    m_clients.emplace(clientId, context);
  }
  transportIt->second.clients.emplace(clientId, connection);
}

void RouterCore::RemoveClient(ClientId clientId) {
  auto clientIt = m_clients.find(clientId);
  if (clientIt == m_clients.end()) return;
  // The route generation changes before anything is erased, so no RoutingCache keeps serving this
  // client's route.
  InvalidateRoutes();
  auto transportIt = m_transports.find(clientIt->second.connection.transportHandle);
  // The client is taken off its transport first, so the ClientDisconnected broadcast below is not
  // sent to it.
  if (transportIt != m_transports.end()) transportIt->second.clients.erase(clientId);
  // Only clients obtained through ConnectRequest, or adopted ones whose id the manager later
  // handed out, are returned to the manager and announced. Other adopted clients vanish silently.
  if (clientIt->second.registered) {
    if (m_clientManager != nullptr) TK_UNHANDLED_RESULT(m_clientManager->UnregisterClient(clientId));
    MessageBuffer notice;
    SystemProtocol::InitSystemMessage(&notice, SystemMessage::ClientDisconnected, clientId,
                                      kBroadcastClientId);
    SendBroadcastMessage(notice, 0);
  }
  // The broadcast may have removed other clients, so look the id up again.
  m_clients.erase(clientId);
}

void RouterCore::SendBroadcastMessage(const MessageBuffer& message, uint32_t sourceTransport) {
  // Keeps the last client whose transmit returned Error. Removal waits until after the loops
  // because RemoveClient changes the maps being iterated, and it may broadcast again.
  ClientId failed = kBroadcastClientId;
  const bool isPing = message.header.protocolId == static_cast<uint8_t>(Protocol::System) &&
                      message.header.messageId == static_cast<uint8_t>(SystemMessage::Ping);
  for (auto& entry : m_transports) {
    TransportContext& transportContext = entry.second;
    // A forwarding transport gets the message once as a broadcast instead of once per client.
    if (transportContext.transport->ForwardingConnection()) {
      if (entry.first != sourceTransport) {
        TK_UNHANDLED_RESULT(transportContext.transport->TransmitBroadcastMessage(message));
      }
      continue;
    }
    for (const auto& client : transportContext.clients) {
      if (client.first == message.header.srcClientId) continue;
      const Result result = transportContext.transport->TransmitMessage(client.second, message);
      if (result == Result::Error) {
        failed = client.first;
      } else if (result == Result::NotReady && isPing) {
        // Records Pings that were not delivered because the socket was full, so UpdateClients does
        // not count that cycle against the client.
        m_pingNotDelivered.push_back(client.first);
      }
    }
  }
  if (failed != kBroadcastClientId) RemoveClient(failed);
}

bool RouterCore::LookupRoute(ClientId clientId, Route* out) {
  // Takes both locks itself, because RoutingCache calls it without holding them. The route copies
  // the connection and holds a shared_ptr, so it stays usable after the locks are released.
  std::scoped_lock lock(m_clientLock, m_transportLock);
  auto clientIt = m_clients.find(clientId);
  if (clientIt == m_clients.end()) return false;
  std::shared_ptr<IListenerTransport> transport = FindTransport(clientIt->second.connection.transportHandle);
  if (transport == nullptr) return false;
  out->connection = clientIt->second.connection;
  out->transport = std::move(transport);
  return true;
}

void RouterCore::HandleClientManagementMessage(const MessageContext& context) {
  using namespace ClientManagementProtocol;
  const MessageHeader& header = context.message.header;
  const ConnectionInfo& connection = context.connectionInfo;
  std::scoped_lock lock(m_clientLock, m_transportLock);
  std::shared_ptr<IListenerTransport> transport = FindTransport(connection.transportHandle);
  if (transport == nullptr) return;
  const ClientId hostId = m_hostClientId.load();

  MessageBuffer reply;
  // An out-of-band message with the wrong protocol or bus version, such as sequence 1010, gets a
  // VersionMismatch ConnectResponse carrying the sender's own protocol id.
  if (IsOutOfBandMessage(header) && !IsValidOutOfBandMessage(header)) {
    InitOutOfBandMessage(&reply, ClientManagementMessage::ConnectResponse);
    reply.header.protocolId = header.protocolId;
    EncodeConnectResponse(&reply, {Result::VersionMismatch, 0});
    TK_UNHANDLED_RESULT(TransmitWithRetry(*transport, connection, reply));
    return;
  }

  // The sender is the client it claims to be: its address holds that id.
  auto senderIsSource = [&]() -> ClientContext* {
    ClientContext* client = FindExternalClientByConnection(connection);
    return client != nullptr && client->info.clientId == header.srcClientId ? client : nullptr;
  };

  switch (static_cast<ClientManagementMessage>(header.messageId)) {
    case ClientManagementMessage::KeepAlive:
      // Only the out-of-band form is answered, echoing the sessionId. An in-band KeepAlive is
      // ignored.
      if (IsOutOfBandMessage(header)) {
        InitOutOfBandMessage(&reply, ClientManagementMessage::KeepAlive);
        reply.header.sessionId = header.sessionId;
        TK_UNHANDLED_RESULT(TransmitWithRetry(*transport, connection, reply));
      }
      break;
    case ClientManagementMessage::ConnectRequest:
      HandleConnectRequest(context, *transport);
      break;
    case ClientManagementMessage::DisconnectNotification:
      if (ClientContext* client = senderIsSource()) {
        const ClientId id = client->info.clientId;
        InitMessage(&reply, hostId, id, kClientManagementProtocol,
                    static_cast<uint8_t>(ClientManagementMessage::DisconnectResponse));
        // Sent once without retry, and the client is removed whatever the result.
        TK_UNHANDLED_RESULT(transport->TransmitMessage(connection, reply));
        RemoveClient(id);
      }
      break;
    case ClientManagementMessage::UnsupportedRequest:
      if (ClientContext* client = senderIsSource()) {
        const ClientId id = client->info.clientId;
        InitMessage(&reply, hostId, id, kClientManagementProtocol,
                    static_cast<uint8_t>(ClientManagementMessage::UnsupportedResponse));
        EncodeUnsupportedResponse(&reply, Result::Error);
        if (TransmitWithRetry(*transport, connection, reply) == Result::Error) RemoveClient(id);
      }
      break;
    case ClientManagementMessage::QueryStatus: {
      // Always answered out-of-band with flags 1, even to peers that are not clients. A client is
      // removed only when its own address gets a hard Error.
      InitOutOfBandMessage(&reply, ClientManagementMessage::QueryStatusResponse);
      EncodeQueryStatusResponse(&reply, {Result::Success, 1});
      if (TransmitWithRetry(*transport, connection, reply) == Result::Error) {
        if (ClientContext* client = senderIsSource()) RemoveClient(client->info.clientId);
      }
      break;
    }
    default:
      break;
  }
}

void RouterCore::HandleConnectRequest(const MessageContext& context, IListenerTransport& transport) {
  using namespace ClientManagementProtocol;
  const ConnectionInfo& connection = context.connectionInfo;
  MessageBuffer reply;
  InitOutOfBandMessage(&reply, ClientManagementMessage::ConnectResponse);

  // Any payload other than 8 bytes gets VersionMismatch.
  if (context.message.header.payloadSize != kConnectRequestPayloadSize) {
    EncodeConnectResponse(&reply, {Result::VersionMismatch, 0});
    TK_UNHANDLED_RESULT(transport.TransmitMessage(connection, reply));
    return;
  }
  // A repeated request from the same address gets the id it already holds, so retried connects do
  // not create duplicates.
  if (ClientContext* existing = FindExternalClientByConnection(connection)) {
    EncodeConnectResponse(&reply, {Result::Success, existing->info.clientId});
    TK_UNHANDLED_RESULT(transport.TransmitMessage(connection, reply));
    return;
  }
  // Without a manager the request gets no answer at all.
  if (m_clientManager == nullptr) return;

  ClientId newId = 0;
  Result result = Result::Error;
  // Example: the manager hands out 7, but client 7 was adopted from system traffic. Client 7 keeps
  // the id and is marked registered, and another id is drawn. After 16 collisions the reply
  // carries Error. A failure of the manager itself is returned to the requester as is.
  for (int draw = 0; draw < kMaxIdDraws; ++draw) {
    result = m_clientManager->RegisterClient(&newId);
    if (result != Result::Success) break;
    auto adopted = m_clients.find(newId);
    if (adopted == m_clients.end()) break;
    // An adopted client already uses this id without the manager knowing. Let it keep the id
    // (its removal now returns it) rather than give one id to two addresses.
    adopted->second.registered = true;
    result = Result::Error;
    newId = 0;
  }
  if (result != Result::Success) {
    EncodeConnectResponse(&reply, {result, 0});
    TK_UNHANDLED_RESULT(transport.TransmitMessage(connection, reply));
    return;
  }

  // The new client is added before the ClientConnected broadcast, but as its source it is skipped.
  // The response follows. If the response hits an Error, the client is removed again, which
  // broadcasts ClientDisconnected.
  AddClient(newId, connection, true);
  MessageBuffer notice;
  SystemProtocol::InitSystemMessage(&notice, SystemMessage::ClientConnected, newId, kBroadcastClientId);
  SendBroadcastMessage(notice, 0);
  EncodeConnectResponse(&reply, {Result::Success, newId});
  if (transport.TransmitMessage(connection, reply) == Result::Error) RemoveClient(newId);
}

void RouterCore::HandleSystemMessage(const MessageContext& context) {
  const MessageHeader& header = context.message.header;
  const ClientId sourceId = header.srcClientId;
  // Checked before any lock is taken: a message from id 0 cannot be attributed to a client.
  if (sourceId == kBroadcastClientId) return;
  std::scoped_lock lock(m_clientLock, m_transportLock);
  const auto messageId = static_cast<SystemMessage>(header.messageId);

  auto queryClientInfo = [&](ClientId clientId, const ConnectionInfo& connection) {
    std::shared_ptr<IListenerTransport> transport = FindTransport(connection.transportHandle);
    if (transport == nullptr) return;
    MessageBuffer query;
    SystemProtocol::InitSystemMessage(&query, SystemMessage::QueryClientInfo, m_hostClientId.load(),
                                      clientId);
    // A hard transmit Error drops the client. Callers do not touch the client context after this
    // call.
    if (transport->TransmitMessage(connection, query) == Result::Error) RemoveClient(clientId);
  };

  auto clientIt = m_clients.find(sourceId);
  if (clientIt == m_clients.end()) {
    // An unknown source is adopted as an unregistered client on any system message except
    // ClientDisconnected, and is then asked for its info. On a forwarding transport the address
    // check never applies, so one such link can bring many adopted ids.
    if (messageId == SystemMessage::ClientDisconnected) return;
    if (m_transports.find(context.connectionInfo.transportHandle) == m_transports.end()) return;
    // One address holds one client. Without this a single peer could claim any number of
    // invented ids and have every broadcast multiplied back at it.
    if (FindExternalClientByConnection(context.connectionInfo) != nullptr) return;
    AddClient(sourceId, context.connectionInfo, false);
    queryClientInfo(sourceId, context.connectionInfo);
    return;
  }
  ClientContext& client = clientIt->second;
  // A known id speaking from a different address is ignored, so it cannot refresh or disconnect
  // that client.
  if (!SameConnection(client.connection, context.connectionInfo)) return;

  switch (messageId) {
    case SystemMessage::ClientConnected:
      if (!client.info.hasClientInfo) queryClientInfo(sourceId, client.connection);
      break;
    case SystemMessage::ClientDisconnected:
      RemoveClient(sourceId);
      break;
    case SystemMessage::Pong:
      client.alive = true;
      if (!client.info.hasClientInfo) queryClientInfo(sourceId, client.connection);
      break;
    case SystemMessage::ClientInfoResponse: {
      ClientInfoRecord record;
      // A malformed record still counts as a sign of life but leaves hasClientInfo false, so the
      // next Pong queries again.
      if (DecodeClientInfoRecord(context.message.payload, header.payloadSize, &record) == Result::Success) {
        CopyName(client.info.clientName, record.clientName);
        CopyName(client.info.clientDescription, record.clientDescription);
        client.info.processId = record.processId;
        client.info.hasClientInfo = true;
      }
      client.alive = true;
      client.missedCycles = 0;
      break;
    }
    default:
      break;
  }
}

void RouterCore::UpdateClients() {
  const uint64_t now = Platform::GetCurrentTimeInMs();
  // Runs at most once per presence period; a timestamp of 0 forces a cycle.
  if (m_lastPresenceCycleInMs != 0 && now - m_lastPresenceCycleInMs < m_presencePeriodInMs) return;
  std::scoped_lock lock(m_clientLock, m_transportLock);
  const uint32_t clientTimeout = m_clientTimeout.load();
  std::vector<ClientId> dropped;
  for (auto& entry : m_clients) {
    ClientContext& client = entry.second;
    // Example with clientTimeout 2: a client that answered before cycle 1 is cleared there. With
    // no further answer its missed count reaches 1, 2 and 3 in cycles 2, 3 and 4, and it is
    // dropped in cycle 4.
    if (client.alive) {
      client.alive = false;
      client.missedCycles = 0;
    } else if (++client.missedCycles > clientTimeout) {
      dropped.push_back(entry.first);
    }
  }
  // Ids are collected first because RemoveClient erases entries from m_clients.
  for (ClientId id : dropped) RemoveClient(id);
  m_lastPresenceCycleInMs = now;
  MessageBuffer ping;
  SystemProtocol::InitSystemMessage(&ping, SystemMessage::Ping, m_hostClientId.load(), kBroadcastClientId);
  SendBroadcastMessage(ping, 0);
  // A client whose socket was too full to take the Ping (busy with a bulk transfer, say) never
  // saw it; that cycle must not count against it.
  for (ClientId id : m_pingNotDelivered) {
    auto it = m_clients.find(id);
    if (it != m_clients.end()) it->second.alive = true;
  }
  m_pingNotDelivered.clear();
}

Result RoutingCache::RouteMessage(const MessageContext& context) {
  const MessageHeader& header = context.message.header;
  // Management traffic is never forwarded between clients; the router thread handles it, and the
  // caller gets Unavailable.
  if (ClientManagementProtocol::IsOutOfBandMessage(header) ||
      header.protocolId == kClientManagementProtocol) {
    m_routerCore->RouteInternalMessage(context);
    return Result::Unavailable;
  }
  if (header.srcClientId == kBroadcastClientId) return Result::Unavailable;
  const ClientId hostId = m_routerCore->GetHostClientId();
  const bool toRouter = header.protocolId == kSystemProtocol &&
                        (header.dstClientId == kBroadcastClientId || header.dstClientId == hostId);
  // This is queued before the source check, so the router can adopt a sender that has no route
  // yet. A broadcast is also forwarded below once the sender is known.
  if (toRouter) m_routerCore->RouteInternalMessage(context);

  const RouterCore::Route* source = FindRoute(header.srcClientId);
  // The sender must be a known client and must speak from its recorded address, or the message is
  // dropped.
  if (source == nullptr || !SameConnection(source->connection, context.connectionInfo))
    return Result::Unavailable;
  if (header.dstClientId == kBroadcastClientId) return m_routerCore->RouteBroadcastMessage(context);

  const RouterCore::Route* route = FindRoute(header.dstClientId);
  if (route == nullptr) return Result::Unavailable;
  // Sent once without retry. NotReady is returned for the caller to handle.
  Result result = route->transport->TransmitMessage(route->connection, context.message);
  if (result == Result::Error) {
    const ClientId destination = header.dstClientId;
    // The cached route is dropped at once. The client is then removed under both locks, which also
    // changes the route generation for every other cache.
    Forget(destination);
    std::scoped_lock lock(m_routerCore->m_clientLock, m_routerCore->m_transportLock);
    m_routerCore->RemoveClient(destination);
  }
  return result;
}

const RouterCore::Route* RoutingCache::FindRoute(ClientId clientId) {
  // When any client has been removed since this cache was filled, all cached routes are discarded,
  // including their shared_ptr references to transports.
  const uint64_t generation = m_routerCore->m_routeGeneration.load(std::memory_order_acquire);
  if (generation != m_generation) {
    m_routes.clear();
    m_lastRoute = nullptr;
    m_generation = generation;
  }
  // Consecutive messages for the same client skip the map lookup.
  if (m_lastRoute != nullptr && m_lastClientId == clientId) return m_lastRoute;
  auto it = m_routes.find(clientId);
  if (it == m_routes.end()) {
    RouterCore::Route route;
    // Failed lookups are not cached, so an unknown id takes the router locks on every message.
    if (!m_routerCore->LookupRoute(clientId, &route)) return nullptr;
    it = m_routes.emplace(clientId, std::move(route)).first;
  }
  m_lastClientId = clientId;
  m_lastRoute = &it->second;
  return m_lastRoute;
}

void RoutingCache::Forget(ClientId clientId) {
  // The fast-path pointer is cleared before its entry is erased, so it never points at a freed
  // route.
  if (m_lastClientId == clientId) m_lastRoute = nullptr;
  m_routes.erase(clientId);
}

}  // namespace Tarvek
