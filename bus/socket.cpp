/*
 * Wraps the POSIX socket calls behind the bus's Result codes. Init creates the descriptor and
 * fixes the socket type. Bind and Connect resolve a name through LookupAddressInfo: abstract Unix
 * names come from BuildLocalAddress and IP names from getaddrinfo. Each send or receive is one
 * system call, restarted only on EINTR, with any errno passed through MapSocketError. Datagram
 * reads use MSG_TRUNC so an oversized datagram is caught rather than cut. Close resets the
 * descriptor and the granted buffer sizes, so IsOpen and the size getters read as closed
 * afterwards.
 */
#include "bus/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bus/transport.h"

namespace Tarvek {

// Pins the Unix address layout. The second assert guarantees that a whole sockaddr_un fits the
// fixed-size address buffers used by ConnectionInfo, Bind and Connect.
static_assert(sizeof(sockaddr_un) == 110);
static_assert(sizeof(sockaddr_un) <= kConnectionAddressSize);

// Two connections are equal only when the transport handle, the length and the first addressLength
// bytes all match. The length bound is checked before memcmp, so a corrupt length never reads past
// the array.
bool SameConnection(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.transportHandle == b.transportHandle && a.addressLength == b.addressLength &&
         a.addressLength <= kConnectionAddressSize && std::memcmp(a.address, b.address, a.addressLength) == 0;
}

Result BuildLocalAddress(const char* serviceName, uint16_t port, sockaddr_un* out) {
  if (serviceName == nullptr || out == nullptr) return Result::InvalidParameter;
  constexpr size_t kPathSize = sizeof(out->sun_path);  // 108
  // Rejects a name of 108 characters or more before formatting. The length check after formatting
  // still catches names that fit here but not with the prefix and port added.
  if (strnlen(serviceName, kPathSize) > kPathSize - 1) return Result::InvalidParameter;
  char text[kPathSize + 1];
  // snprintf returns the untruncated length, so a name too long for text gives a length over the
  // limit and is refused rather than accepted cut short. Example: name "bus" with port 5 gives a
  // 14-character text.
  int length = port != 0 ? std::snprintf(text, sizeof(text), "\\\\.\\pipe\\%s-%hu", serviceName, port)
                         : std::snprintf(text, sizeof(text), "\\\\.\\pipe\\%s", serviceName);
  // Byte 0 marks the abstract namespace, and the text must leave one zero byte after it.
  if (length < 0 || static_cast<size_t>(length) > kPathSize - 2) return Result::InvalidParameter;
  // Zeroing first supplies the leading zero byte of the abstract namespace and the zero padding
  // after the text, since the address is always used with its full sizeof length.
  std::memset(out, 0, sizeof(*out));
  out->sun_family = AF_UNIX;
  std::memcpy(out->sun_path + 1, text, static_cast<size_t>(length));
  return Result::Success;
}

Result MapSocketError(int errorNumber, bool nonBlocking) {
  switch (errorNumber) {
    // On a non-blocking socket, EAGAIN means the buffer is full or empty and the caller may retry.
    // A blocking call that reports it is treated as a failure.
    case EAGAIN:
      return nonBlocking ? Result::NotReady : Result::Error;
    case ENOBUFS:
      return Result::NotReady;
    // Errors meaning the peer or its name is gone, refused or unreachable map to Unavailable, kept
    // apart from a hard Error.
    case ENOENT:
    case EACCES:
    case ENOTDIR:
    case EADDRINUSE:
    case ENETDOWN:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
    case EHOSTUNREACH:
      return Result::Unavailable;
    default:
      return Result::Error;
  }
}

Socket::~Socket() {
  if (IsOpen()) TK_UNHANDLED_RESULT(Close());
}

Result Socket::Init(bool nonBlocking, SocketType socketType) {
  // A second Init on an open socket is refused, so the open descriptor is not overwritten.
  if (IsOpen()) return Result::Error;
  switch (socketType) {
    case SocketType::Tcp:
      m_hintFamily = AF_INET;
      m_hintSocketType = SOCK_STREAM;
      m_hintProtocol = IPPROTO_TCP;
      break;
    case SocketType::Udp:
      m_hintFamily = AF_INET;
      m_hintSocketType = SOCK_DGRAM;
      m_hintProtocol = IPPROTO_UDP;
      break;
    case SocketType::Local:
      m_hintFamily = AF_UNIX;
      m_hintSocketType = SOCK_DGRAM;
      m_hintProtocol = 0;
      break;
    default:
      return Result::Error;
  }
  // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
  m_fd = ::socket(m_hintFamily, m_hintSocketType | SOCK_CLOEXEC, m_hintProtocol);
  if (m_fd < 0) return Result::Error;
  if (nonBlocking) {
    int flags = ::fcntl(m_fd, F_GETFL, 0);
    // If O_NONBLOCK cannot be set, the descriptor is closed and the object is left unopened, so a
    // later Init can try again.
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      ::close(m_fd);
      m_fd = -1;
      return Result::Error;
    }
  }
  m_nonBlocking = nonBlocking;
  m_type = socketType;
  // Only datagram sockets get enlarged buffers.
  if (socketType != SocketType::Tcp) RequestBufferSizes();
  return Result::Success;
}

// The kernel's defaults hold fewer than a hundred full datagrams; a router or a client with a
// few full session windows in flight needs far more. Ask, fall back to the privileged variant
// (works for CAP_NET_ADMIN only), and remember what was granted.
void Socket::RequestBufferSizes() {
  const int requested = kRequestedSocketBufferSize;
  auto request = [&](int option, int forceOption) {
    int granted = 0;
    socklen_t length = sizeof(granted);
    ::setsockopt(m_fd, SOL_SOCKET, option, &requested, sizeof(requested));
    ::getsockopt(m_fd, SOL_SOCKET, option, &granted, &length);
    // If the kernel capped the plain request, the force option is tried. If that call also fails,
    // granted keeps the capped value from the first read-back. What counts is the read-back value,
    // not the setsockopt results.
    if (granted < requested) {
      if (::setsockopt(m_fd, SOL_SOCKET, forceOption, &requested, sizeof(requested)) == 0) {
        length = sizeof(granted);
        ::getsockopt(m_fd, SOL_SOCKET, option, &granted, &length);
      }
    }
    return granted;
  };
  m_receiveBufferSize = request(SO_RCVBUF, SO_RCVBUFFORCE);
  m_sendBufferSize = request(SO_SNDBUF, SO_SNDBUFFORCE);
}

Result Socket::LookupAddressInfo(const char* hostName, uint16_t port, bool passive, void* outAddress,
                                 size_t* outLength) {
  // Local names need no resolver. The full sockaddr_un is copied, and the static_asserts above
  // ensure it fits the caller's kConnectionAddressSize buffer.
  if (m_type == SocketType::Local) {
    sockaddr_un address;
    Result result = BuildLocalAddress(hostName, port, &address);
    if (result != Result::Success) return result;
    std::memcpy(outAddress, &address, sizeof(address));
    *outLength = sizeof(address);
    return Result::Success;
  }
  addrinfo hints{};
  hints.ai_family = m_hintFamily;
  hints.ai_socktype = m_hintSocketType;
  hints.ai_protocol = m_hintProtocol;
  // With AI_PASSIVE, a null host name resolves to the wildcard address for binding.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // A 16-bit port has at most five digits, so eight bytes hold it with its terminator.
  char service[8];
  std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  if (::getaddrinfo(hostName, service, &hints, &list) != 0 || list == nullptr) return Result::Error;
  Result result = Result::Error;
  // Only the first resolved address is used. One too long for the caller's buffer gives Error.
  if (list->ai_addrlen <= kConnectionAddressSize) {
    std::memcpy(outAddress, list->ai_addr, list->ai_addrlen);
    *outLength = list->ai_addrlen;
    result = Result::Success;
  }
  ::freeaddrinfo(list);
  return result;
}

Result Socket::Bind(const char* hostName, uint16_t port) {
  if (!IsOpen()) return Result::Error;
  alignas(8) uint8_t address[kConnectionAddressSize];
  size_t length = 0;
  if (m_type == SocketType::Local && hostName == nullptr) {
    // Only the family: the kernel picks a free abstract name.
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;
    std::memcpy(address, &autobind, sizeof(autobind));
    // Passing only the family as the length asks the kernel to autobind. The chosen name is not
    // read back, so m_address then holds only the family.
    length = sizeof(sa_family_t);
  } else {
    Result result = LookupAddressInfo(hostName, port, true, address, &length);
    if (result != Result::Success) return result;
  }
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(address), static_cast<socklen_t>(length)) != 0)
    return Result::Error;
  // m_address is a sockaddr_un; min keeps a longer IP result from overflowing it.
  std::memcpy(&m_address, address, std::min(length, sizeof(m_address)));
  m_addressLength = length;
  return Result::Success;
}

Result Socket::Connect(const char* hostName, uint16_t port) {
  if (!IsOpen()) return Result::Error;
  alignas(8) uint8_t address[kConnectionAddressSize];
  size_t length = 0;
  Result result = LookupAddressInfo(hostName, port, false, address, &length);
  if (result != Result::Success) return result;
  int rc;
  do {
    rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(address), static_cast<socklen_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Result::Success : MapSocketError(errno, m_nonBlocking);
}

Result Socket::Select(bool* readable, bool* writable, bool* exception, uint32_t timeoutInMs) {
  if (!IsOpen()) return Result::Error;
  pollfd fd{};
  fd.fd = m_fd;
  if (readable != nullptr) fd.events |= POLLIN;
  if (writable != nullptr) fd.events |= POLLOUT;
  if (exception != nullptr) fd.events |= POLLPRI;
  int rc;
  do {
    // poll takes an int, so a time-out above INT32_MAX is clamped.
    rc = ::poll(&fd, 1, static_cast<int>(std::min<uint32_t>(timeoutInMs, INT32_MAX)));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Result::Error;
  if (rc == 0) return Result::NotReady;
  if (readable != nullptr) *readable = (fd.revents & POLLIN) != 0;
  if (writable != nullptr) *writable = (fd.revents & POLLOUT) != 0;
  // poll reports POLLERR and POLLNVAL even when they were not requested, so they count as an
  // exception either way.
  if (exception != nullptr) *exception = (fd.revents & (POLLERR | POLLPRI | POLLNVAL)) != 0;
  return Result::Success;
}

Result Socket::WaitForReadable(uint32_t timeoutInMs) {
  bool readable = false;
  bool exception = false;
  Result result = Select(&readable, nullptr, &exception, timeoutInMs);
  if (result != Result::Success) return result;
  // A ready descriptor with no readable flag means only an error flag fired, for example POLLERR
  // alone, so it gives Error.
  if (!readable) return exception ? Result::Error : Result::NotReady;
  return Result::Success;
}

Result Socket::Send(const void* data, size_t size, size_t* outSent) {
  *outSent = 0;
  ssize_t rc;
  do {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE failure, which maps to Error, instead
    // of a SIGPIPE signal.
    rc = ::send(m_fd, data, size, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return MapSocketError(errno, m_nonBlocking);
  *outSent = static_cast<size_t>(rc);
  return Result::Success;
}

Result Socket::Receive(void* buffer, size_t size, size_t* outReceived) {
  *outReceived = 0;
  ssize_t rc;
  do {
    // With MSG_TRUNC on a datagram socket, recv returns the datagram's full length even when only
    // size bytes were copied.
    rc = ::recv(m_fd, buffer, size, TruncateFlag());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return MapSocketError(errno, m_nonBlocking);
  // A zero-byte read is reported as Unavailable, whether it comes from a closed stream or an empty
  // datagram.
  if (rc == 0) return Result::Unavailable;
  // A length above size means the datagram was cut. It is rejected rather than passed on as a
  // shorter message.
  if (static_cast<size_t>(rc) > size) return Result::Error;
  *outReceived = static_cast<size_t>(rc);
  return Result::Success;
}

Result Socket::SendTo(const void* address, size_t addressLength, const void* data, size_t size,
                      size_t* outSent) {
  *outSent = 0;
  ssize_t rc;
  do {
    rc = ::sendto(m_fd, data, size, MSG_NOSIGNAL, static_cast<const sockaddr*>(address),
                  static_cast<socklen_t>(addressLength));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return MapSocketError(errno, m_nonBlocking);
  // A datagram goes out whole or not at all, so any count other than size is a failure: zero
  // becomes Unavailable, any other short count becomes Error, and outSent stays 0.
  if (static_cast<size_t>(rc) != size) return rc == 0 ? Result::Unavailable : Result::Error;
  *outSent = static_cast<size_t>(rc);
  return Result::Success;
}

Result Socket::ReceiveFrom(void* address, size_t* inOutAddressLength, void* buffer, size_t size,
                           size_t* outReceived) {
  *outReceived = 0;
  // The caller's capacity goes in, and the sender's actual address length comes back, written only
  // on success.
  socklen_t length = static_cast<socklen_t>(*inOutAddressLength);
  ssize_t rc;
  do {
    rc = ::recvfrom(m_fd, buffer, size, TruncateFlag(), static_cast<sockaddr*>(address), &length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return MapSocketError(errno, m_nonBlocking);
  if (rc == 0) return Result::Unavailable;
  if (static_cast<size_t>(rc) > size) return Result::Error;
  *inOutAddressLength = length;
  *outReceived = static_cast<size_t>(rc);
  return Result::Success;
}

Result Socket::Close() {
  if (!IsOpen()) return Result::Error;
  ::shutdown(m_fd, SHUT_RDWR);
  // An EINTR from close is treated as closed, so the descriptor is forgotten either way.
  if (::close(m_fd) != 0 && errno != EINTR) return Result::Error;
  m_fd = -1;
  // Clearing the granted sizes makes the getters report 0 once the socket is closed.
  m_receiveBufferSize = 0;
  m_sendBufferSize = 0;
  return Result::Success;
}

}  // namespace Tarvek
