#pragma once
// The object a host program creates to run a bus: a router core, the client-id manager and
// one listener transport per socket (always the local one, plus one UDP transport per remote
// host entry). CreateListener brings everything up or leaves nothing behind; Destroy (also
// run by the destructor) takes it down. Initialize and Destroy are serialised by a mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/router_core.h"
#include "bus/transport.h"
#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "platform/sync.h"

namespace Tarvek {

struct ListenerRemoteHost {
  const char* hostName;
  uint16_t port;
};

struct ListenerCreateInfo {
  const char* description = nullptr;
  uint16_t localPort = 0;
  uint8_t optionFlags = 0;  // not read by this listener
  const ListenerRemoteHost* remoteHosts = nullptr;
  uint32_t remoteHostCount = 0;
  AllocCb allocCb = GenericAllocCb;
  uint32_t clientTimeout = 0;
  // Tests shorten the presence period; the bus runs with kPresencePeriodInMs.
  uint32_t presencePeriodInMs = kPresencePeriodInMs;
};

struct ListenerClientManagerInfo {
  uint16_t routingPrefix = 0;
  uint16_t prefixMask = 0;
};

// Prefix of the ids of a numbered network (the top three bits). Unused by this system.
constexpr uint16_t CalculateRoutingPrefix(uint16_t networkId) {
  return static_cast<uint16_t>(networkId * 8192u);
}

// At most this many ids, the host's included, are assigned at once.
inline constexpr size_t kMaxAssignedClientIds = 8190;

// Hands out random, unique, non-zero client ids. Called from the router thread and the
// transport threads; one mutex serialises the id set and the generator.
class ListenerClientManager final : public IClientManager {
 public:
  ListenerClientManager(const AllocCb& allocCb, const ListenerClientManagerInfo& info);
  ~ListenerClientManager() override = default;
  ListenerClientManager(const ListenerClientManager&) = delete;
  ListenerClientManager& operator=(const ListenerClientManager&) = delete;

  Result RegisterHost(ClientId* outId) override;
  Result UnregisterHost() override;
  Result RegisterClient(ClientId* outId) override;
  Result UnregisterClient(ClientId id) override;
  const char* GetClientManagerName() const override { return "Internal"; }
  ClientId GetHostClientId() const override;

 private:
  // Caller holds m_mutex. 0 when no id is left.
  ClientId GenerateClientId();

  const uint16_t m_routingPrefix;
  const uint16_t m_prefixMask;
  bool m_hostRegistered = false;
  ClientId m_hostClientId = 0;
  mutable Platform::Mutex m_mutex;
  HashSet<uint16_t, 16> m_clientIds;
  Platform::Random m_random;
};

class IListener {
 public:
  virtual ~IListener() = default;
  virtual void Destroy() = 0;
};

class ListenerCore final : public IListener {
 public:
  explicit ListenerCore(uint32_t presencePeriodInMs = kPresencePeriodInMs);
  ~ListenerCore() override;
  ListenerCore(const ListenerCore&) = delete;
  ListenerCore& operator=(const ListenerCore&) = delete;

  Result Initialize(const ListenerCreateInfo& createInfo);
  void Destroy() override;

  std::vector<ClientInfo> GetConnectedClientList() const { return m_routerCore.GetConnectedClientList(); }
  Result RegisterRouterTransport(const std::shared_ptr<IListenerTransport>& transport);
  ClientId GetHostClientId() const { return m_routerCore.GetHostClientId(); }

 private:
  // Undoes whatever Initialize had done; caller holds m_mutex.
  void TearDown();

  RouterCore m_routerCore;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<IListenerTransport>> m_transports;
  ListenerClientManager* m_clientManager = nullptr;
  AllocCb m_allocCb = GenericAllocCb;
  bool m_initialized = false;
};

// Builds and initialises a listener through createInfo.allocCb. The caller destroys it with
// DestroyListener (same callbacks).
[[nodiscard]] Result CreateListener(const ListenerCreateInfo& createInfo, ListenerCore** outListener);
void DestroyListener(ListenerCore* listener, const AllocCb& allocCb);

}  // namespace Tarvek
