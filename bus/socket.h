#pragma once
// Thin non-blocking datagram socket over the OS calls: UDP over IPv4 and Unix-domain datagram
// sockets in the abstract namespace. One system call per send or receive, so several threads
// may send on one socket without a lock. Not copyable; closes on destruction.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek {

enum class SocketType : uint32_t { Unknown = 0, Tcp = 1, Udp = 2, Local = 3 };

// Receive and send buffer size the bus asks the kernel for: many full session windows of
// 1408-byte datagrams. The kernel may grant less (see GetReceiveBufferSize).
inline constexpr int kRequestedSocketBufferSize = 8 * 1024 * 1024;

// Builds the abstract local address "\0\\.\pipe\<name>[-<port>]", zero-padded to the full
// 108-byte path. The length to bind or connect with is always sizeof(sockaddr_un).
[[nodiscard]] Result BuildLocalAddress(const char* serviceName, uint16_t port, sockaddr_un* out);

// Maps an errno of a failed socket call to the bus's result vocabulary.
Result MapSocketError(int errorNumber, bool nonBlocking);

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Result Init(bool nonBlocking, SocketType socketType);
  // Local: hostName is the service name; null autobinds to a kernel-chosen abstract name.
  // IP: hostName and port are resolved passively.
  Result Bind(const char* hostName, uint16_t port);
  Result Connect(const char* hostName, uint16_t port);
  // Polls for the conditions whose outputs are given; NotReady on time-out.
  Result Select(bool* readable, bool* writable, bool* exception, uint32_t timeoutInMs);
  // Success when readable; NotReady on time-out or nothing to read; Error when the socket
  // reports an error condition or polling fails.
  Result WaitForReadable(uint32_t timeoutInMs);
  Result Send(const void* data, size_t size, size_t* outSent);
  Result Receive(void* buffer, size_t size, size_t* outReceived);
  // A short send is reported as Unavailable (nothing sent) or Error, with a count of 0.
  Result SendTo(const void* address, size_t addressLength, const void* data, size_t size, size_t* outSent);
  Result ReceiveFrom(void* address, size_t* inOutAddressLength, void* buffer, size_t size,
                     size_t* outReceived);
  Result Close();
  // Receive and ReceiveFrom reject a datagram larger than the buffer with Error instead of
  // returning its cut-off head, which could otherwise pass as a whole message.

  bool IsOpen() const { return m_fd >= 0; }
  SocketType GetType() const { return m_type; }
  // What the kernel granted for the receive buffer (as getsockopt reports it); 0 if closed.
  int GetReceiveBufferSize() const { return m_receiveBufferSize; }
  int GetSendBufferSize() const { return m_sendBufferSize; }

 private:
  Result LookupAddressInfo(const char* hostName, uint16_t port, bool passive, void* outAddress,
                           size_t* outLength);
  void RequestBufferSizes();
  int TruncateFlag() const { return m_type == SocketType::Tcp ? 0 : MSG_TRUNC; }

  sockaddr_un m_address{};
  size_t m_addressLength = 0;
  int m_fd = -1;
  bool m_nonBlocking = false;
  SocketType m_type = SocketType::Unknown;
  int m_hintFamily = 0;
  int m_hintSocketType = 0;
  int m_hintProtocol = 0;
  int m_receiveBufferSize = 0;
  int m_sendBufferSize = 0;
};

}  // namespace Tarvek
