#pragma once
// Client end of the bus: one datagram socket connected to the router, carrying one message per
// datagram. Connecting sends nothing; registration is the message channel's job. ReadMessage
// is meant for one receiving thread; WriteMessage may be called from any thread (one system
// call per message). Connect/Disconnect must not race with reads or writes.

#include <atomic>
#include <cstdint>

#include "bus/message.h"
#include "bus/socket.h"
#include "bus/transport.h"
#include "platform/result.h"

namespace Tarvek {

class SocketMsgTransport {
 public:
  explicit SocketMsgTransport(const HostInfo& hostInfo);
  virtual ~SocketMsgTransport();
  SocketMsgTransport(const SocketMsgTransport&) = delete;
  SocketMsgTransport& operator=(const SocketMsgTransport&) = delete;

  // outClientId and timeoutInMs are not used (a datagram connect sends nothing).
  virtual Result Connect(ClientId* outClientId, uint32_t timeoutInMs);
  virtual Result Disconnect();
  // NotReady when the socket's queue is full: try again.
  virtual Result WriteMessage(const MessageBuffer& messageBuffer);
  // Timeout 0 tries once without waiting. NotReady: nothing arrived. A datagram that is not
  // exactly one valid message gives Error and is consumed.
  virtual Result ReadMessage(MessageBuffer* messageBuffer, uint32_t timeoutInMs);
  virtual const char* GetTransportName() const;

  // What the kernel granted for this connection's receive buffer; 0 while disconnected.
  int GetReceiveBufferSize() const { return m_socket.GetReceiveBufferSize(); }

 private:
  Socket m_socket;
  char m_hostName[128] = {};
  uint16_t m_port = 0;
  SocketType m_socketType = SocketType::Unknown;
  std::atomic<bool> m_connected{false};
};

// Host type to socket type: Local → Local, Remote → Udp, anything else Unknown.
SocketType SocketTypeForHost(HostType type);

// Receives one datagram from a socket into a message and validates it (shared by both ends).
// With address given, the sender's address and its length are stored.
[[nodiscard]] Result ReceiveMessageFromSocket(Socket& socket, MessageBuffer* message, void* address,
                                              size_t* inOutAddressLength);

}  // namespace Tarvek
