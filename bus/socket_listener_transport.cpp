/*
 * Runs the router side of one bound datagram socket. Enable binds the socket once and starts a
 * TransportThread. Its loop calls back into ReceiveMessage and routes each message through a
 * RoutingCache owned by that thread. TransmitMessage encodes a message and sends it to the client
 * address carried in its ConnectionInfo. The atomic handle ties these together: Enable stores it
 * before the thread starts so received messages are stamped with it, and Disable clears it first
 * so transmits addressed to the old handle fail while the thread winds down.
 */
#include "bus/socket_listener_transport.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "bus/router_core.h"
#include "bus/socket_msg_transport.h"

namespace Tarvek {

Result TransportThread::Start(RouterCore* routerCore, IListenerTransport* transport) {
  // A running or unjoined thread must be stopped before the loop can be started again.
  if (m_thread.joinable()) return Result::Error;
  // Set before the thread exists, so the loop does not see false and exit at once.
  m_running.store(true);
  try {
    m_thread = std::thread([this, routerCore, transport] { Run(routerCore, transport); });
  } catch (const std::system_error&) {
    m_running.store(false);
    return Result::Error;
  }
  return Result::Success;
}

void TransportThread::Stop() {
  m_running.store(false);
  // Joining leaves the thread unjoinable, so IsRunning turns false and Start can be called again.
  if (m_thread.joinable()) m_thread.join();
}

// Each pass drains the socket into a batch, then routes the batch. A message that meets a
// busy destination (NotReady) gets one more try in the next pass, never more.
void TransportThread::Run(RouterCore* routerCore, IListenerTransport* transport) {
  RoutingCache cache(routerCore);
  std::vector<MessageContext> batch;
  std::vector<MessageContext> retry;
  batch.reserve(64);
  retry.reserve(64);
  MessageContext scratch;
  while (m_running.load(std::memory_order_relaxed)) {
    // The first carriedOver entries are retries from the last pass; only messages received in this
    // pass may be retried. Example: a pass receives three messages and the second meets a busy
    // destination. The next pass starts with that message at index 0 and carriedOver 1. If it is
    // NotReady again, it is dropped.
    const size_t carriedOver = batch.size();
    Result result =
        transport->ReceiveMessage(&scratch.connectionInfo, &scratch.message, kTransportPollIntervalInMs);
    while (result == Result::Success) {
      batch.push_back(scratch);
      result = transport->ReceiveMessage(&scratch.connectionInfo, &scratch.message, 0);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (cache.RouteMessage(batch[i]) == Result::NotReady && i >= carriedOver) retry.push_back(batch[i]);
    }
    batch.clear();
    // Swapping makes the retries the start of the next batch and hands the cleared vector back as
    // the retry list, reusing both allocations.
    batch.swap(retry);
  }
}

SocketListenerTransport::SocketListenerTransport(const HostInfo& hostInfo)
    : m_socketType(SocketTypeForHost(hostInfo.type)), m_port(hostInfo.port) {
  if (hostInfo.type == HostType::Remote && hostInfo.hostName != nullptr) {
    // The member starts zeroed and strncpy copies at most one byte less than its size, so the name
    // stays terminated. Local hosts keep an empty name.
    std::strncpy(m_hostName, hostInfo.hostName, sizeof(m_hostName) - 1);
  }
  switch (m_socketType) {
    case SocketType::Local:
      std::snprintf(m_displayName, sizeof(m_displayName), "Local:%hu", m_port);
      break;
    case SocketType::Udp:
      std::snprintf(m_displayName, sizeof(m_displayName), "Remote:%u", static_cast<unsigned>(m_port));
      break;
    default:
      std::snprintf(m_displayName, sizeof(m_displayName), "Unknown");
      break;
  }
}

SocketListenerTransport::~SocketListenerTransport() {
  // The receive thread is stopped before the socket it reads from is closed.
  m_thread.Stop();
  if (m_socket.IsOpen()) TK_UNHANDLED_RESULT(m_socket.Close());
}

Result SocketListenerTransport::Enable(RouterCore* routerCore, uint32_t handle) {
  // Handle 0 marks a disabled transport, so it cannot be assigned.
  if (handle == 0 || m_thread.IsRunning()) return Result::Error;
  // After Disable the socket is still open and bound, so enabling again reuses it.
  if (!m_socket.IsOpen()) {
    if (m_socket.Init(true, m_socketType) != Result::Success) return Result::Error;
    const char* name = m_socketType == SocketType::Local ? kLocalServiceName : m_hostName;
    if (m_socket.Bind(name, m_port) != Result::Success) {
      TK_UNHANDLED_RESULT(m_socket.Close());
      return Result::Error;
    }
  }
  // Stored before the thread starts, since ReceiveMessage stamps every message with GetHandle.
  m_handle.store(handle, std::memory_order_release);
  if (m_thread.Start(routerCore, this) != Result::Success) {
    // If the thread cannot start, the handle goes back to 0 while the socket stays bound.
    m_handle.store(0);
    return Result::Error;
  }
  return Result::Success;
}

Result SocketListenerTransport::Disable() {
  if (m_handle.load() == 0) return Result::Error;
  // Cleared before the thread stops, so TransmitMessage calls from other threads fail the handle
  // check at once.
  m_handle.store(0);
  m_thread.Stop();
  return Result::Success;
}

Result SocketListenerTransport::ReceiveMessage(ConnectionInfo* connectionInfo, MessageBuffer* messageBuffer,
                                               uint32_t timeoutInMs) {
  connectionInfo->transportHandle = GetHandle();
  // With no time-out the receive itself reports an empty queue; skip the extra poll.
  if (timeoutInMs != 0) {
    Result result = m_socket.WaitForReadable(timeoutInMs);
    if (result != Result::Success) return result;
  }
  size_t addressLength = kConnectionAddressSize;
  // Zeroed so the bytes after the sender's address are not left over from an earlier message.
  std::memset(connectionInfo->address, 0, kConnectionAddressSize);
  Result result = ReceiveMessageFromSocket(m_socket, messageBuffer, connectionInfo->address, &addressLength);
  connectionInfo->addressLength = addressLength;
  return result;
}

Result SocketListenerTransport::TransmitMessage(const ConnectionInfo& connectionInfo,
                                                const MessageBuffer& messageBuffer) {
  // Refuses a connection belonging to another or a disabled transport, a payload above
  // kMaxPayloadSize, or an address length beyond the buffer.
  if (connectionInfo.transportHandle != GetHandle() || connectionInfo.transportHandle == 0 ||
      messageBuffer.header.payloadSize > kMaxPayloadSize ||
      connectionInfo.addressLength > kConnectionAddressSize) {
    return Result::Error;
  }
  alignas(8) uint8_t datagram[kMaxMessageSize];
  const size_t size = EncodeMessage(messageBuffer, datagram, sizeof(datagram));
  size_t sent = 0;
  Result result =
      m_socket.SendTo(connectionInfo.address, connectionInfo.addressLength, datagram, size, &sent);
  if (result == Result::Success && sent != size) result = Result::Error;
  return result;
}

// This transport has no broadcast path, so it always reports Error.
Result SocketListenerTransport::TransmitBroadcastMessage(const MessageBuffer& /*messageBuffer*/) {
  return Result::Error;
}

}  // namespace Tarvek
