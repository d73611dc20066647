#include "service/router_host.h"

#include <cstring>

namespace Tarvek {
namespace {

constexpr char kLogCategory[] = "tkRouter";
constexpr char kAnyAddress[] = "0.0.0.0";
constexpr char kLoopbackHost[] = "localhost";
constexpr char kInternalClientDescription[] = "tkRouter Internal Client";

TKLogEvent Event(TK_LOG_LEVEL level) {
  return TKInternal::MakeEventHelper(level, kLogCategory, nullptr, nullptr, 0);
}

}  // namespace

RouterHost::RouterHost(const ApiAllocCallbacks& allocCallbacks, const TKLoggerInfo& logger,
                       const char* description)
    : m_apiAllocCallbacks(allocCallbacks), m_logger(logger) {
  std::strncpy(m_description, description, sizeof(m_description) - 1);
  const TKAllocCallbacks callbacks{m_apiAllocCallbacks.pfnAlloc, m_apiAllocCallbacks.pfnFree,
                                   m_apiAllocCallbacks.pUserdata};
  ConvertAllocCallbacks(callbacks, &m_apiAllocCallbacks, &m_allocCb);
}

TK_RESULT RouterHost::Create(const TKRouterCreateInfo& createInfo, uint32_t presencePeriodInMs,
                             RouterHost** outHost) {
  TKLoggerInfo logger;
  TK_RESULT result = ValidateLog(createInfo.logger, &logger);
  if (result != TK_RESULT_SUCCESS) {
    LoggerUtil(GetApiDefaultLoggerInfo())
        .Printf(Event(TK_LOG_LEVEL_ERROR), "Error connecting to local developer mode message bus. Error: %s",
                tkApiResultToString(result));
    return result;
  }
  ApiAllocCallbacks apiCallbacks;
  AllocCb allocCb;
  ConvertAllocCallbacks(createInfo.allocCb, &apiCallbacks, &allocCb);

  auto* host = TK_NEW(RouterHost, allocCb)(apiCallbacks, logger, createInfo.description);
  if (host == nullptr) {
    LoggerUtil(logger).Printf(Event(TK_LOG_LEVEL_ERROR),
                              "Error connecting to local developer mode message bus. Error: %s",
                              tkApiResultToString(TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY));
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  result = host->Initialize(createInfo, presencePeriodInMs);
  if (result != TK_RESULT_SUCCESS) {
    Destroy(host);
    return result;
  }
  *outHost = host;
  return TK_RESULT_SUCCESS;
}

// Creation, in order: the listener (router core, client manager, transports); then the host's
// own bus client "tkRouter Internal Client" on the local transport, and on that connection the
// RPC server and the event server. Modules are loaded later by the host program, onto those.
TK_RESULT RouterHost::Initialize(const TKRouterCreateInfo& createInfo, uint32_t presencePeriodInMs) {
  ListenerRemoteHost remoteHost{};
  ListenerCreateInfo listenerInfo;
  listenerInfo.description = m_description;
  listenerInfo.localPort = createInfo.localPort;
  listenerInfo.allocCb = m_allocCb;
  listenerInfo.clientTimeout = createInfo.clientTimeout;
  listenerInfo.presencePeriodInMs = presencePeriodInMs;
  if ((createInfo.flags & TK_ROUTER_FLAG_NO_REMOTE_LISTENER) == 0) {
    remoteHost.hostName =
        (createInfo.flags & TK_ROUTER_FLAG_REMOTE_LOCALHOST) != 0 ? kLoopbackHost : kAnyAddress;
    remoteHost.port = createInfo.remotePort != 0 ? createInfo.remotePort : TK_ROUTER_DEFAULT_REMOTE_PORT;
    listenerInfo.remoteHosts = &remoteHost;
    listenerInfo.remoteHostCount = 1;
  }
  TK_RESULT result = TarvekToTKResult(CreateListener(listenerInfo, &m_listener));
  if (result != TK_RESULT_SUCCESS) {
    m_listener = nullptr;
    m_logger.Printf(Event(TK_LOG_LEVEL_ERROR),
                    "Error connecting to local developer mode message bus. Error: %s",
                    tkApiResultToString(result));
    return result;
  }

  // The host's own bus client, on the local transport of the listener just started.
  TKNetConnectionInfo connectionInfo{};
  connectionInfo.type = TK_NET_CLIENT_TYPE_SERVER;
  connectionInfo.pDescription = kInternalClientDescription;
  connectionInfo.pHostname = nullptr;
  connectionInfo.port = createInfo.localPort;
  result = tkNetCreateConnection(&connectionInfo, &m_internalConnection);
  if (result != TK_RESULT_SUCCESS) {
    m_internalConnection = nullptr;
    m_logger.Printf(Event(TK_LOG_LEVEL_ERROR),
                    "Error connecting to local developer mode message bus. Error: %s",
                    tkApiResultToString(result));
    return result;
  }
  m_logger.Printf(Event(TK_LOG_LEVEL_INFO),
                  "Successfully initialized a developer mode message bus with client: %hu",
                  tkNetQueryClientId(m_internalConnection));

  // The RPC server, then the event server, on the internal connection. A failure returns; the
  // caller then tears down what exists, as TearDown does.
  const TKRpcServerCreateInfo rpcServerInfo{m_internalConnection, 0};
  result = tkRpcServerCreate(&rpcServerInfo, &m_rpcServer);
  if (result != TK_RESULT_SUCCESS) {
    m_rpcServer = nullptr;
    return result;
  }
  const TKEventServerCreateInfo eventServerInfo{m_internalConnection};
  result = tkEventServerCreate(&eventServerInfo, &m_eventServer);
  if (result != TK_RESULT_SUCCESS) {
    m_eventServer = nullptr;
    return result;
  }
  return TK_RESULT_SUCCESS;
}

// Destruction, in reverse: loaded modules (in load order), then the event server, the RPC
// server and the internal bus connection, then the listener.
void RouterHost::TearDown() {
  tkEventServerDestroy(m_eventServer);
  m_eventServer = nullptr;
  tkRpcServerDestroy(m_rpcServer);
  m_rpcServer = nullptr;
  tkNetDestroyConnection(m_internalConnection);
  m_internalConnection = nullptr;
  if (m_listener != nullptr) {
    m_listener->Destroy();
    m_logger.Printf(Event(TK_LOG_LEVEL_INFO), "Shut down the developer mode message bus.");
    DestroyListener(m_listener, m_allocCb);
    m_listener = nullptr;
  }
}

void RouterHost::Destroy(RouterHost* host) {
  if (host == nullptr) return;
  host->TearDown();
  // The callbacks live inside the object; take them out before it goes.
  ApiAllocCallbacks apiCallbacks = host->m_apiAllocCallbacks;
  AllocCb allocCb;
  const TKAllocCallbacks callbacks{apiCallbacks.pfnAlloc, apiCallbacks.pfnFree, apiCallbacks.pUserdata};
  ConvertAllocCallbacks(callbacks, &apiCallbacks, &allocCb);
  Tarvek::Destroy(host, allocCb);
}

std::vector<ClientInfo> RouterHost::GetConnectedClientList() const {
  return m_listener != nullptr ? m_listener->GetConnectedClientList() : std::vector<ClientInfo>{};
}

}  // namespace Tarvek

extern "C" {

TKApiVersion tkRouterQueryVersion(void) {
  return TKApiVersion{TK_ROUTER_VERSION_MAJOR, TK_ROUTER_VERSION_MINOR, TK_ROUTER_VERSION_PATCH};
}

const char* tkRouterQueryVersionString(void) { return "0.13.0"; }

const char* tkRouterResultToString(TK_RESULT result) { return tkApiResultToString(result); }

TK_RESULT tkRouterCreate(const TKRouterCreateInfo* createInfo, TKRouter_t** outRouter) {
  TK_RESULT result = TK_RESULT_COMMON_INVALID_PARAMETER;
  // The description is required; a missing one is a parameter error like the pointers.
  if (createInfo != nullptr && outRouter != nullptr && createInfo->description != nullptr) {
    Tarvek::RouterHost* host = nullptr;
    try {
      result = Tarvek::RouterHost::Create(*createInfo, Tarvek::kPresencePeriodInMs, &host);
    } catch (...) {
      result = TK_RESULT_UNKNOWN;
    }
    if (result == TK_RESULT_SUCCESS) *outRouter = host->ToHandle();
  }
  return result;
}

void tkRouterDestroy(TKRouter_t* router) {
  if (router == nullptr) return;
  Tarvek::RouterHost::Destroy(Tarvek::RouterHost::FromHandle(router));
}

}  // extern "C"
