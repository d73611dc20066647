#pragma once
// The object behind the tkRouter C interface. Create brings the bus up in one sequence
// (listener, then the host's own bus client and servers); Destroy takes it down in reverse.
// Created and destroyed from one thread; the host itself takes no lock.

#include <cstdint>

#include "bus/listener.h"
#include "channel/tk_net.h"
#include "platform/api_util.h"
#include "protocols/tk_event_server.h"
#include "rpc/tk_rpc_server.h"
#include "service/tk_router.h"

namespace Tarvek {

class RouterHost {
 public:
  // presencePeriodInMs exists so tests can shorten presence cycles; tkRouterCreate passes
  // kPresencePeriodInMs.
  static TK_RESULT Create(const TKRouterCreateInfo& createInfo, uint32_t presencePeriodInMs,
                          RouterHost** outHost);
  static void Destroy(RouterHost* host);

  ClientId GetHostClientId() const { return m_listener != nullptr ? m_listener->GetHostClientId() : 0; }
  std::vector<ClientInfo> GetConnectedClientList() const;
  // The host's own bus client; null while the host is not fully created.
  TKNetConnection_t GetInternalConnection() const { return m_internalConnection; }
  // The RPC server on the internal connection, for modules' services; null likewise.
  TKRpcServer_t GetRpcServer() const { return m_rpcServer; }
  // The event server on the internal connection, for modules' providers; null likewise.
  TKEventServer_t GetEventServer() const { return m_eventServer; }

  static RouterHost* FromHandle(TKRouter_t* router) { return reinterpret_cast<RouterHost*>(router); }
  TKRouter_t* ToHandle() { return reinterpret_cast<TKRouter_t*>(this); }

  // Use Create and Destroy; these are public only for the allocating operator.
  RouterHost(const ApiAllocCallbacks& allocCallbacks, const TKLoggerInfo& logger, const char* description);
  ~RouterHost() = default;
  RouterHost(const RouterHost&) = delete;
  RouterHost& operator=(const RouterHost&) = delete;

 private:
  TK_RESULT Initialize(const TKRouterCreateInfo& createInfo, uint32_t presencePeriodInMs);
  void TearDown();

  ApiAllocCallbacks m_apiAllocCallbacks;
  char m_description[128] = {};
  // Routes bus allocations to m_apiAllocCallbacks; wired to that member's address.
  AllocCb m_allocCb;
  ListenerCore* m_listener = nullptr;
  LoggerUtil m_logger;
  TKNetConnection_t m_internalConnection = nullptr;
  TKRpcServer_t m_rpcServer = nullptr;
  TKEventServer_t m_eventServer = nullptr;
};

}  // namespace Tarvek
