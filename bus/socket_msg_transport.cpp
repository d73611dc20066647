/*
 * Client end of a datagram socket to the router. Connect creates a non-blocking socket and binds
 * it to a kernel-chosen local name or port, so the router can address replies. It then connects
 * the socket to the local service name or the remote host. WriteMessage and ReadMessage send and
 * receive whole encoded datagrams over that connected socket. The atomic m_connected flag gates
 * each of these calls and lets Disconnect close the socket only once.
 */
#include "bus/socket_msg_transport.h"

#include <cstring>

namespace Tarvek {

SocketType SocketTypeForHost(HostType type) {
  switch (type) {
    case HostType::Local:
      return SocketType::Local;
    case HostType::Remote:
      return SocketType::Udp;
    default:
      return SocketType::Unknown;
  }
}

// Receives one datagram into a stack buffer sized for the largest message and decodes it. With a
// null address the connected Receive is used; otherwise the sender's address is returned too.
Result ReceiveMessageFromSocket(Socket& socket, MessageBuffer* message, void* address,
                                size_t* inOutAddressLength) {
  alignas(8) uint8_t datagram[kMaxMessageSize];
  size_t received = 0;
  Result result = address != nullptr
                      ? socket.ReceiveFrom(address, inOutAddressLength, datagram, sizeof(datagram), &received)
                      : socket.Receive(datagram, sizeof(datagram), &received);
  // Receive errors, including Error for an oversized datagram, are returned before any decoding.
  if (result != Result::Success) return result;
  return DecodeMessage(datagram, received, message);
}

SocketMsgTransport::SocketMsgTransport(const HostInfo& hostInfo)
    : m_port(hostInfo.port), m_socketType(SocketTypeForHost(hostInfo.type)) {
  if (hostInfo.type == HostType::Remote && hostInfo.hostName != nullptr) {
    // strncpy stops one byte short of the zeroed member's end, keeping the host name terminated.
    std::strncpy(m_hostName, hostInfo.hostName, sizeof(m_hostName) - 1);
  }
}

SocketMsgTransport::~SocketMsgTransport() {
  // A failed Connect has already closed its socket, so only a connected transport has one to close
  // here.
  if (m_connected.load()) TK_UNHANDLED_RESULT(m_socket.Close());
}

Result SocketMsgTransport::Connect(ClientId* /*outClientId*/, uint32_t /*timeoutInMs*/) {
  if (m_connected.load()) return Result::Error;
  Result result = m_socket.Init(true, m_socketType);
  // Binding with no name autobinds a local socket to an abstract name; for UDP it binds the
  // wildcard address with port 0, so the kernel picks a free port.
  if (result == Result::Success) result = m_socket.Bind(nullptr, 0);
  if (result == Result::Success) {
    const char* target = m_socketType == SocketType::Local ? kLocalServiceName : m_hostName;
    result = m_socket.Connect(target, m_port);
  }
  if (result != Result::Success) {
    // A later Connect must be able to start over.
    if (m_socket.IsOpen()) TK_UNHANDLED_RESULT(m_socket.Close());
    return result;
  }
  m_connected.store(true);
  return Result::Success;
}

Result SocketMsgTransport::Disconnect() {
  // The exchange lets only one caller see true and close the socket.
  if (!m_connected.exchange(false)) return Result::Error;
  return m_socket.Close();
}

Result SocketMsgTransport::WriteMessage(const MessageBuffer& messageBuffer) {
  // Oversized payloads are refused before encoding.
  if (!m_connected.load() || messageBuffer.header.payloadSize > kMaxPayloadSize) return Result::Error;
  alignas(8) uint8_t datagram[kMaxMessageSize];
  const size_t size = EncodeMessage(messageBuffer, datagram, sizeof(datagram));
  size_t sent = 0;
  Result result = m_socket.Send(datagram, size, &sent);
  if (result == Result::Success && sent != size) result = Result::Error;
  return result;
}

Result SocketMsgTransport::ReadMessage(MessageBuffer* messageBuffer, uint32_t timeoutInMs) {
  if (!m_connected.load() || messageBuffer == nullptr) return Result::Error;
  // A zero time-out skips the poll; the receive itself then reports NotReady when nothing is
  // queued.
  if (timeoutInMs != 0) {
    Result result = m_socket.WaitForReadable(timeoutInMs);
    if (result != Result::Success) return result;
  }
  return ReceiveMessageFromSocket(m_socket, messageBuffer, nullptr, nullptr);
}

const char* SocketMsgTransport::GetTransportName() const {
  switch (m_socketType) {
    case SocketType::Udp:
      return "UDP Socket";
    case SocketType::Local:
      return "Unix Domain Socket";
    case SocketType::Tcp:
      return "TCP Socket";
    default:
      return "Unknown";
  }
}

}  // namespace Tarvek
