#pragma once
// Transport vocabulary shared by the router side (listener transports) and the client side
// (the message channel's socket transport): where to listen or connect, a peer's address as a
// listener transport saw it, and the unit that transport threads and the router queue.

#include <cstddef>
#include <cstdint>

#include "bus/message.h"
#include "platform/result.h"

namespace Tarvek {

enum class HostType : uint32_t { Local = 0, Remote = 1 };

// Where a transport listens or connects. hostName is used for Remote only.
struct HostInfo {
  HostType type = HostType::Local;
  uint16_t port = 0;
  const char* hostName = nullptr;
};

inline constexpr uint16_t kDefaultNetworkPort = 27300;
inline constexpr char kLocalServiceName[] = "Ozm-Developer-Service";

inline constexpr size_t kConnectionAddressSize = 128;

// A peer's network address as seen by one listener transport. Handle 0 names no transport.
struct ConnectionInfo {
  alignas(8) uint8_t address[kConnectionAddressSize];
  uint64_t addressLength;
  uint32_t transportHandle;
};
static_assert(offsetof(ConnectionInfo, addressLength) == 128);
static_assert(offsetof(ConnectionInfo, transportHandle) == 136);
static_assert(sizeof(ConnectionInfo) == 144);

// Same transport and the same address bytes.
bool SameConnection(const ConnectionInfo& a, const ConnectionInfo& b);

struct MessageContext {
  MessageBuffer message;
  ConnectionInfo connectionInfo;
};
static_assert(sizeof(MessageContext) == 1552);

class RouterCore;

// A socket (or other connection) the router listens on. The router core assigns the handle in
// Enable and calls Transmit* from any of its threads; ReceiveMessage is only called from the
// transport's own receive thread.
class IListenerTransport {
 public:
  virtual ~IListenerTransport() = default;
  virtual Result Enable(RouterCore* routerCore, uint32_t handle) = 0;
  virtual Result ReceiveMessage(ConnectionInfo* connectionInfo, MessageBuffer* messageBuffer,
                                uint32_t timeoutInMs) = 0;
  virtual Result TransmitMessage(const ConnectionInfo& connectionInfo,
                                 const MessageBuffer& messageBuffer) = 0;
  virtual Result TransmitBroadcastMessage(const MessageBuffer& messageBuffer) = 0;
  virtual Result Disable() = 0;
  virtual uint32_t GetHandle() const = 0;
  virtual bool ForwardingConnection() const = 0;
  virtual const char* GetTransportName() const = 0;
};

}  // namespace Tarvek
