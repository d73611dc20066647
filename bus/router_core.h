#pragma once
// The heart of the bus. Keeps the tables of clients and listener transports, routes every
// received message, and answers client-management and system messages on its own thread.
//
// Threads: each transport's receive thread routes ordinary traffic through its own
// RoutingCache and queues what the router must answer; the router thread drains that queue
// and runs the presence cycle; the listener's owner registers, starts and stops.
// Locks: the client lock guards the client table and every ClientContext; the transport lock
// guards the transport table and the per-transport client maps; always client lock first.
// The queue mutex is only ever held alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/message.h"
#include "bus/transport.h"
#include "platform/result.h"

namespace Tarvek {

// Hands out client ids (implemented by the listener's ListenerClientManager).
class IClientManager {
 public:
  virtual ~IClientManager() = default;
  virtual Result RegisterHost(ClientId* outId) = 0;
  virtual Result UnregisterHost() = 0;
  virtual Result RegisterClient(ClientId* outId) = 0;
  virtual Result UnregisterClient(ClientId id) = 0;
  virtual const char* GetClientManagerName() const = 0;
  virtual ClientId GetHostClientId() const = 0;
};

// What the router knows about a client.
struct ClientInfo {
  char clientName[kClientInfoTextSize];
  char clientDescription[kClientInfoTextSize];
  uint32_t processId;
  ClientId clientId;
  bool hasClientInfo;
};

inline constexpr uint32_t kPresencePeriodInMs = 3000;
inline constexpr uint32_t kRouterWakeIntervalInMs = 250;
inline constexpr uint32_t kDefaultClientTimeout = 3;

class RouterCore {
 public:
  // presencePeriodInMs exists so tests can run presence cycles quickly; the bus uses 3000 ms.
  explicit RouterCore(uint32_t presencePeriodInMs = kPresencePeriodInMs);
  ~RouterCore();
  RouterCore(const RouterCore&) = delete;
  RouterCore& operator=(const RouterCore&) = delete;

  // Registers the host with the manager, which assigns the host client id. Not owned.
  Result SetClientManager(IClientManager* manager);
  // Assigns the next handle and enables the transport (binds it, starts its receive thread).
  Result RegisterTransport(const std::shared_ptr<IListenerTransport>& transport);
  // Removes and announces all of the transport's clients, then disables it.
  Result RemoveTransport(const std::shared_ptr<IListenerTransport>& transport);
  Result Start(const char* description);
  void Stop();

  void SetClientTimeout(uint32_t clientTimeout) { m_clientTimeout.store(clientTimeout); }
  ClientId GetHostClientId() const { return m_hostClientId.load(); }
  std::vector<ClientInfo> GetConnectedClientList() const;

  // Queues a message for the router thread.
  void RouteInternalMessage(const MessageContext& context);
  // Sends to every client except the source, on every transport.
  Result RouteBroadcastMessage(const MessageContext& context);

  // Handles one message as the router thread would, on the caller's thread.
  void ProcessInternalMessage(const MessageContext& context);
  // Takes the whole queue at once and handles it; batch is scratch storage, left empty. The
  // router thread runs this on every wake-up; tests without a router thread call it directly.
  void ProcessQueuedMessages(std::vector<MessageContext>* batch);
  // One presence check: a cycle runs if the period has passed since the last one.
  void UpdateClients();

 private:
  friend class RoutingCache;

  struct ClientContext {
    ClientInfo info;
    ConnectionInfo connection;
    uint32_t missedCycles;
    bool alive;
    bool registered;
  };
  struct TransportContext {
    std::shared_ptr<IListenerTransport> transport;
    std::unordered_map<ClientId, ConnectionInfo> clients;
  };

  // Resolved route of one client, as the routing caches keep it.
  struct Route {
    ConnectionInfo connection;
    std::shared_ptr<IListenerTransport> transport;
  };

  void RouterThreadFunc();
  void HandleClientManagementMessage(const MessageContext& context);
  void HandleSystemMessage(const MessageContext& context);
  void HandleConnectRequest(const MessageContext& context, IListenerTransport& transport);

  // Callers hold both locks.
  void RemoveClient(ClientId clientId);
  void SendBroadcastMessage(const MessageBuffer& message, uint32_t sourceTransport);
  // Caller holds the client lock. Ignored for id 0 or an unknown transport handle.
  void AddClient(ClientId clientId, const ConnectionInfo& connection, bool registered);
  // Caller holds the client lock; the transport lock is taken inside.
  ClientContext* FindExternalClientByConnection(const ConnectionInfo& connection);
  // Caller holds the client lock (and the transport lock for lookups of the transport).
  std::shared_ptr<IListenerTransport> FindTransport(uint32_t handle);
  // Sends; retries a bounded number of times while the transport reports NotReady.
  static Result TransmitWithRetry(IListenerTransport& transport, const ConnectionInfo& connection,
                                  const MessageBuffer& message);
  // Looks up a client's route under both locks; false if the id is unknown.
  bool LookupRoute(ClientId clientId, Route* out);
  // Marks every routing cache stale. Caller holds the client lock.
  void InvalidateRoutes() { m_routeGeneration.fetch_add(1, std::memory_order_release); }

  const uint32_t m_presencePeriodInMs;

  mutable std::mutex m_clientLock;
  std::unordered_map<ClientId, ClientContext> m_clients;
  // Clients the last presence Ping could not reach because their socket was full.
  std::vector<ClientId> m_pingNotDelivered;

  mutable std::mutex m_transportLock;
  std::unordered_map<uint32_t, TransportContext> m_transports;
  uint32_t m_lastHandle = 0;

  IClientManager* m_clientManager = nullptr;
  std::atomic<ClientId> m_hostClientId{0};
  char m_description[kClientInfoTextSize] = {};
  std::atomic<uint32_t> m_clientTimeout{kDefaultClientTimeout};
  uint64_t m_lastPresenceCycleInMs = 0;

  // Bumped whenever a client leaves the table, so cached routes never outlive their client.
  std::atomic<uint64_t> m_routeGeneration{0};

  std::mutex m_queueMutex;
  std::condition_variable m_queueCondition;
  std::vector<MessageContext> m_queue;

  std::thread m_routerThread;
  std::atomic<bool> m_running{false};
};

// Per-receive-thread route cache. Not thread-safe: one per transport receive thread.
class RoutingCache {
 public:
  explicit RoutingCache(RouterCore* routerCore) : m_routerCore(routerCore) {}
  RoutingCache(const RoutingCache&) = delete;
  RoutingCache& operator=(const RoutingCache&) = delete;

  // NotReady: the destination's transport was busy; the caller may retry once.
  // Unavailable: dropped (queued for the router, bad source, unknown destination).
  Result RouteMessage(const MessageContext& context);

 private:
  const RouterCore::Route* FindRoute(ClientId clientId);
  void Forget(ClientId clientId);

  RouterCore* m_routerCore;
  std::unordered_map<ClientId, RouterCore::Route> m_routes;
  uint64_t m_generation = 0;
  ClientId m_lastClientId = 0;
  const RouterCore::Route* m_lastRoute = nullptr;
};

}  // namespace Tarvek
