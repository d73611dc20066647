/*
 * Starts a live router on a port that was free a moment earlier. FindFreeUdpPort binds a loopback
 * UDP socket to port 0 and reads back the port the system chose. TestRouter passes that number as
 * both the local and the remote port.
 */
#include "testing/bus_client/test_router.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tarvek::Testing {

uint16_t FindFreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Up to 50 attempts, stopping at the first success; if all fail, IsRunning is false and Port is 0.
TestRouter::TestRouter(const Options& options) {
  // Another process may take the port between the probe and the bind; try a few.
  for (int attempt = 0; attempt < 50 && m_router == nullptr; ++attempt) {
    const uint16_t port = FindFreeUdpPort();
    if (port == 0) continue;
    TKRouterCreateInfo info{};
    info.description = "Test Router";
    info.flags = options.flags;
    info.localPort = port;
    info.remotePort = port;
    info.clientTimeout = options.clientTimeout;
    TKRouter_t* router = nullptr;
    TK_RESULT result = TK_RESULT_UNKNOWN;
    // The default period goes through the C entry point. Any other period needs
    // RouterHost::Create, which takes the period directly, and its handle is then stored the same
    // way.
    if (options.presencePeriodInMs == kPresencePeriodInMs) {
      result = tkRouterCreate(&info, &router);
    } else {
      RouterHost* host = nullptr;
      result = RouterHost::Create(info, options.presencePeriodInMs, &host);
      if (result == TK_RESULT_SUCCESS) router = host->ToHandle();
    }
    if (result == TK_RESULT_SUCCESS) {
      m_router = router;
      m_port = port;
    }
  }
}

TestRouter::~TestRouter() { tkRouterDestroy(m_router); }

}  // namespace Tarvek::Testing
