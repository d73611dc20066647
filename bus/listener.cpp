/*
 * Hands out bus client ids and brings a listener up and down. ListenerClientManager draws random
 * ids under its routing prefix and keeps the live ones in a set guarded by one mutex. The host
 * must register first: clients register only while a host exists, and unregistering the host
 * clears every id. ListenerCore::Initialize creates the manager and gives it to the router core.
 * It then registers the local socket transport and one transport per remote host, and starts the
 * router. Any failure runs TearDown, which removes the transports, stops the router and destroys
 * the manager; CreateListener also frees a core whose Initialize failed.
 */
#include "bus/listener.h"

#include "bus/socket_listener_transport.h"

namespace Tarvek {

using MutexGuard = Platform::LockGuard<Platform::Mutex>;

ListenerClientManager::ListenerClientManager(const AllocCb& allocCb, const ListenerClientManagerInfo& info)
    : m_routingPrefix(info.routingPrefix), m_prefixMask(info.prefixMask), m_clientIds(allocCb) {}

ClientId ListenerClientManager::GenerateClientId() {
  // More than 8189 ids in use means 8190 (host included) are out; the last two stay free so
  // the draw below always ends quickly.
  if (m_clientIds.Size() > kMaxAssignedClientIds - 1) return 0;
  for (;;) {
    const uint32_t r = m_random.Generate();
    // Adding 1 and applying the mask keeps the prefix bits fixed and randomises the rest. With the
    // default info (prefix 0, mask 0) the id is just r + 1 cut to ClientId.
    const auto id = static_cast<ClientId>(((r + 1) & ~uint32_t{m_prefixMask}) | m_routingPrefix);
    // Redraws when the low 16 bits outside the prefix are all zero, so 0 and the bare prefix are
    // never handed out. For example, r = 0xFFFF with prefix 0 gives r + 1 = 0x10000, whose low 16
    // bits are zero.
    if ((id & ~m_prefixMask & 0xFFFF) == 0) continue;
    // Ids already in use are drawn again; the size check above guarantees a free one exists.
    if (m_clientIds.Contains(id)) continue;
    return id;
  }
}

Result ListenerClientManager::RegisterHost(ClientId* outId) {
  MutexGuard lock(m_mutex);
  // A second host registration fails. The host's id lives in the same set as client ids and counts
  // toward the limit.
  if (m_hostRegistered || outId == nullptr) return Result::Error;
  const ClientId id = GenerateClientId();
  // A 0 from GenerateClientId means the set is full.
  if (id == 0 || m_clientIds.Insert(id) != Result::Success) return Result::Error;
  m_hostClientId = id;
  m_hostRegistered = true;
  *outId = id;
  return Result::Success;
}

Result ListenerClientManager::UnregisterHost() {
  MutexGuard lock(m_mutex);
  if (!m_hostRegistered) return Result::Error;
  // Drops every client id along with the host's, so stale client ids cannot survive a host change.
  m_clientIds.Clear();
  m_hostRegistered = false;
  m_hostClientId = 0;
  return Result::Success;
}

Result ListenerClientManager::RegisterClient(ClientId* outId) {
  MutexGuard lock(m_mutex);
  if (!m_hostRegistered || outId == nullptr) return Result::Error;
  const ClientId id = GenerateClientId();
  if (id == 0 || m_clientIds.Insert(id) != Result::Success) return Result::Error;
  *outId = id;
  return Result::Success;
}

Result ListenerClientManager::UnregisterClient(ClientId id) {
  MutexGuard lock(m_mutex);
  // The host id cannot be released here. An id that is not in the set makes Remove return false,
  // which becomes an error result.
  if (!m_hostRegistered || id == m_hostClientId) return Result::Error;
  return BoolToResult(m_clientIds.Remove(id));
}

ClientId ListenerClientManager::GetHostClientId() const {
  MutexGuard lock(m_mutex);
  return m_hostRegistered ? m_hostClientId : 0;
}

ListenerCore::ListenerCore(uint32_t presencePeriodInMs) : m_routerCore(presencePeriodInMs) {}

ListenerCore::~ListenerCore() { Destroy(); }

Result ListenerCore::RegisterRouterTransport(const std::shared_ptr<IListenerTransport>& transport) {
  if (transport == nullptr) return Result::InvalidParameter;
  Result result = m_routerCore.RegisterTransport(transport);
  // A transport is remembered only after the router core accepted it, so TearDown removes only
  // registered ones.
  if (result == Result::Success) m_transports.push_back(transport);
  return result;
}

Result ListenerCore::Initialize(const ListenerCreateInfo& createInfo) {
  std::lock_guard lock(m_mutex);
  if (m_initialized) return Result::Error;
  m_allocCb = createInfo.allocCb;
  auto* manager = TK_NEW(ListenerClientManager, m_allocCb)(m_allocCb, ListenerClientManagerInfo{});
  if (manager == nullptr) return Result::InsufficientMemory;
  Result result = m_routerCore.SetClientManager(manager);
  // The router core did not take the manager, and m_clientManager is still null. The manager is
  // therefore freed here and nowhere else.
  if (result != Result::Success) {
    Tarvek::Destroy(manager, m_allocCb);
    return result;
  }
  m_routerCore.SetClientTimeout(createInfo.clientTimeout);
  m_clientManager = manager;

  // The local transport is always first. The remote loop below stops at the first transport that
  // fails to register.
  result = RegisterRouterTransport(
      std::make_shared<SocketListenerTransport>(HostInfo{HostType::Local, createInfo.localPort, nullptr}));
  for (uint32_t i = 0; result == Result::Success && i < createInfo.remoteHostCount; ++i) {
    const ListenerRemoteHost& host = createInfo.remoteHosts[i];
    result = RegisterRouterTransport(
        std::make_shared<SocketListenerTransport>(HostInfo{HostType::Remote, host.port, host.hostName}));
  }
  // The router starts only after every transport is registered.
  if (result == Result::Success) result = m_routerCore.Start(createInfo.description);
  if (result != Result::Success) {
    // Initialize already holds m_mutex, which TearDown requires of its caller.
    TearDown();
    return result;
  }
  m_initialized = true;
  return Result::Success;
}

void ListenerCore::TearDown() {
  for (const auto& transport : m_transports) TK_UNHANDLED_RESULT(m_routerCore.RemoveTransport(transport));
  // Releasing the last reference closes each socket and frees its port or name.
  m_transports.clear();
  // The router stops after its transports are gone, and the manager it uses is destroyed only
  // after the stop.
  m_routerCore.Stop();
  if (m_clientManager != nullptr) {
    Tarvek::Destroy(m_clientManager, m_allocCb);
    m_clientManager = nullptr;
  }
  m_initialized = false;
}

void ListenerCore::Destroy() {
  std::lock_guard lock(m_mutex);
  // Once TearDown has cleared m_initialized, further calls do nothing, so the destructor after an
  // explicit Destroy is harmless.
  if (m_initialized) TearDown();
}

Result CreateListener(const ListenerCreateInfo& createInfo, ListenerCore** outListener) {
  if (outListener == nullptr) return Result::InvalidParameter;
  // The presence period goes to the constructor because the router core is built with it, before
  // Initialize runs.
  auto* listener = TK_NEW(ListenerCore, createInfo.allocCb)(createInfo.presencePeriodInMs);
  if (listener == nullptr) return Result::InsufficientMemory;
  Result result = listener->Initialize(createInfo);
  if (result != Result::Success) {
    // A failed Initialize has already torn itself down, so only the allocation is left to free.
    Tarvek::Destroy(listener, createInfo.allocCb);
    return result;
  }
  *outListener = listener;
  return Result::Success;
}

void DestroyListener(ListenerCore* listener, const AllocCb& allocCb) { Destroy(listener, allocCb); }

}  // namespace Tarvek
