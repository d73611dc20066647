/*
 * Implements the C entry points of the bus connection interface on top of NetMessageChannel.
 * Creating a connection checks the request and maps the public client type to a wire client type
 * and initial status flags. It then builds a channel, registers it, and converts internal results
 * to TK_RESULT codes. The opaque handle is the channel pointer itself, which destroy, client-id
 * query and discover cast back. Discovery passes the caller's callback through a file-local
 * adapter that converts each client's metadata back to the public type.
 */
#include "channel/tk_net.h"

#include <cstring>

#include "channel/net_connection.h"
#include "platform/api_util.h"

using namespace Tarvek;

namespace {

constexpr TKApiVersion kNetVersion = {0, 5, 0};
constexpr uint32_t kDefaultRegistrationTimeoutMs = 1000;

struct ClientTypeMapping {
  uint8_t clientType;
  uint16_t status;
};

// Returns false for UNKNOWN, MAX_ENUM and any unlisted value. Create rejects such a type, while
// discover turns it into a filter of 0.
bool MapClientType(TK_NET_CLIENT_TYPE type, ClientTypeMapping* out) {
  switch (type) {
    case TK_NET_CLIENT_TYPE_SERVER:
      *out = {static_cast<uint8_t>(ClientType::Server), 0};
      return true;
    case TK_NET_CLIENT_TYPE_TOOL:
      *out = {static_cast<uint8_t>(ClientType::Tool), 0x01};
      return true;
    case TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT:
      *out = {static_cast<uint8_t>(ClientType::Tool), 0x31};
      return true;
    case TK_NET_CLIENT_TYPE_DRIVER:
    case TK_NET_CLIENT_TYPE_DRIVER_ALT:
      *out = {static_cast<uint8_t>(ClientType::Driver), 0};
      return true;
    default:
      return false;
  }
}

struct DiscoverContext {
  const TKNetDiscoverInfo* pInfo;
};

// Clients without client info are skipped by returning true, so discovery goes on. Otherwise the
// caller's int result decides whether discovery continues. The filled struct is a stack local that
// points into the channel's client record.
bool OnDiscovered(void* pUserdata, const DiscoveredClientInfo& client) {
  const auto* context = static_cast<const DiscoverContext*>(pUserdata);
  if (!client.hasClientInfo) {
    return true;
  }
  TKNetDiscoveredClientInfo info{};
  info.pClientName = client.clientInfo.clientName;
  info.pClientDescription = client.clientInfo.clientDescription;
  info.processId = client.clientInfo.processId;
  info.clientType = MetadataToClientType(client.clientInfo.metadata);
  info.clientId = client.id;
  return context->pInfo->pfnCallback(context->pInfo->pUserdata, &info) != 0;
}

}  // namespace

namespace Tarvek {

// The mapping is lossy: DRIVER_ALT comes back as DRIVER because both share one wire type. A Tool
// without the developer-mode flag comes back as UNKNOWN.
TK_NET_CLIENT_TYPE MetadataToClientType(const ClientMetadata& metadata) {
  switch (static_cast<ClientType>(metadata.clientType)) {
    case ClientType::Server:
      return TK_NET_CLIENT_TYPE_SERVER;
    case ClientType::Driver:
      return TK_NET_CLIENT_TYPE_DRIVER;
    case ClientType::Tool:
      if ((metadata.status & ClientStatusFlags::kDeveloperModeEnabled) == 0) {
        return TK_NET_CLIENT_TYPE_UNKNOWN;
      }
      return (metadata.status & 0x30) != 0 ? TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT
                                           : TK_NET_CLIENT_TYPE_TOOL;
    default:
      return TK_NET_CLIENT_TYPE_UNKNOWN;
  }
}

}  // namespace Tarvek

extern "C" {

TKApiVersion tkNetQueryVersion(void) { return kNetVersion; }

const char* tkNetQueryVersionString(void) { return "0.5.0"; }

const char* tkNetResultToString(TK_RESULT result) { return tkApiResultToString(result); }

TK_RESULT tkNetCreateConnection(const TKNetConnectionInfo* pInfo, TKNetConnection_t* pOutConnection) {
  ClientTypeMapping mapping{};
  // An empty hostname is rejected, since a null hostname is the only way to pick the local bus.
  if (pInfo == nullptr || pOutConnection == nullptr || pInfo->pDescription == nullptr ||
      !MapClientType(pInfo->type, &mapping) || (pInfo->pHostname != nullptr && pInfo->pHostname[0] == '\0')) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }

  MessageChannelCreateInfo2 createInfo{};
  // Copying at most size-1 bytes leaves the zero-initialised last byte untouched, so a truncated
  // description stays terminated.
  std::strncpy(createInfo.createInfo.clientDescription, pInfo->pDescription, kMaxClientDescriptionSize - 1);
  createInfo.createInfo.createUpdateThread = 1;
  createInfo.createInfo.componentType = mapping.clientType;
  createInfo.createInfo.initialFlags = mapping.status;
  if (pInfo->pHostname != nullptr) {
    createInfo.hostInfo.type = HostType::Remote;
    createInfo.hostInfo.hostName = pInfo->pHostname;
    // Only remote hosts get the default port; for a local host a port of 0 is passed through
    // unchanged.
    createInfo.hostInfo.port = pInfo->port != 0 ? pInfo->port : kDefaultNetworkPort;
  } else {
    createInfo.hostInfo.type = HostType::Local;
    createInfo.hostInfo.port = pInfo->port;
  }
  createInfo.allocCb = GenericAllocCb;

  NetMessageChannel* channel = nullptr;
  Result result = CreateMessageChannel(createInfo, &channel);
  if (result == Result::Success) {
    // A channel that fails to register is destroyed here and reset to null, so a half-built
    // channel is never handed out.
    result = channel->Register(pInfo->timeoutInMs != 0 ? pInfo->timeoutInMs : kDefaultRegistrationTimeoutMs);
    if (result != Result::Success) {
      Tarvek::Destroy(channel, createInfo.allocCb);
      channel = nullptr;
    }
  }

  TK_RESULT converted;
  // These two internal results get net-specific codes; every other result goes through the shared
  // converter.
  switch (result) {
    case Result::NotReady:
      converted = TK_RESULT_NET_TIMED_OUT;
      break;
    case Result::FileAccessError:
      converted = TK_RESULT_NET_CONNECTION_REFUSED;
      break;
    default:
      converted = TarvekToTKResult(result);
      break;
  }
  // On any failure the caller's handle variable is left as it was.
  if (converted == TK_RESULT_SUCCESS) {
    *pOutConnection = reinterpret_cast<TKNetConnection_t>(channel);
  }
  return converted;
}

void tkNetDestroyConnection(TKNetConnection_t connection) {
  if (connection == nullptr) {
    return;
  }
  auto* channel = reinterpret_cast<NetMessageChannel*>(connection);
  // The allocation callback is read before Destroy, because Destroy frees the channel that stores
  // it.
  const AllocCb allocCb = channel->GetAllocCb();
  Tarvek::Destroy(channel, allocCb);
}

uint16_t tkNetQueryClientId(TKNetConnection_t connection) {
  return connection != nullptr ? reinterpret_cast<NetMessageChannel*>(connection)->GetClientId() : 0;
}

TK_RESULT tkNetDiscover(TKNetConnection_t connection, const TKNetDiscoverInfo* pInfo) {
  if (connection == nullptr || pInfo == nullptr || pInfo->pfnCallback == nullptr) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  ClientTypeMapping mapping{};
  DiscoverClientsInfo info{};
  // An unmappable filter becomes client type 0 instead of an error.
  info.filter.clientType = MapClientType(pInfo->clientTypeFilter, &mapping) ? mapping.clientType : 0;
  info.timeoutInMs = pInfo->timeoutInMs;
  DiscoverContext context{pInfo};
  info.pfnCallback = &OnDiscovered;
  info.pUserdata = &context;
  return TarvekToTKResult(reinterpret_cast<NetMessageChannel*>(connection)->DiscoverClients(info));
}

}  // extern "C"
