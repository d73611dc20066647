#pragma once
// A live router for tests, created on ports nobody else holds: the same number serves as the
// UDP port (bound to localhost) and as the local socket's port.

#include <cstdint>

#include "bus/router_core.h"
#include "service/router_host.h"
#include "service/tk_router.h"

namespace Tarvek::Testing {

// A UDP port on 127.0.0.1 that was free a moment ago, or 0.
uint16_t FindFreeUdpPort();

class TestRouter {
 public:
  struct Options {
    uint32_t clientTimeout = 0;
    uint32_t presencePeriodInMs = kPresencePeriodInMs;
    uint8_t flags = TK_ROUTER_FLAG_REMOTE_LOCALHOST;
  };

  TestRouter() : TestRouter(Options{}) {}
  explicit TestRouter(const Options& options);
  ~TestRouter();
  TestRouter(const TestRouter&) = delete;
  TestRouter& operator=(const TestRouter&) = delete;

  bool IsRunning() const { return m_router != nullptr; }
  uint16_t Port() const { return m_port; }
  TKRouter_t* Handle() const { return m_router; }
  RouterHost* Host() const { return RouterHost::FromHandle(m_router); }
  ClientId HostClientId() const { return Host()->GetHostClientId(); }

 private:
  TKRouter_t* m_router = nullptr;
  uint16_t m_port = 0;
};

}  // namespace Tarvek::Testing
