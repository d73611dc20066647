#pragma once
// Router end of one datagram socket (UDP or local). Enable binds the socket and starts a
// receive thread that drains it every pass (25 ms poll) and routes through its own
// RoutingCache. Transmit* may be called from any thread: each send is one system call.
// The socket stays bound until the transport is destroyed, also after Disable.

#include <atomic>
#include <cstdint>
#include <thread>

#include "bus/socket.h"
#include "bus/transport.h"

namespace Tarvek {

class SocketListenerTransport;

// The receive loop of one listener transport.
class TransportThread {
 public:
  TransportThread() = default;
  ~TransportThread() { Stop(); }
  TransportThread(const TransportThread&) = delete;
  TransportThread& operator=(const TransportThread&) = delete;

  Result Start(RouterCore* routerCore, IListenerTransport* transport);
  void Stop();
  bool IsRunning() const { return m_thread.joinable(); }

 private:
  void Run(RouterCore* routerCore, IListenerTransport* transport);

  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

inline constexpr uint32_t kTransportPollIntervalInMs = 25;

class SocketListenerTransport final : public IListenerTransport {
 public:
  explicit SocketListenerTransport(const HostInfo& hostInfo);
  ~SocketListenerTransport() override;
  SocketListenerTransport(const SocketListenerTransport&) = delete;
  SocketListenerTransport& operator=(const SocketListenerTransport&) = delete;

  Result Enable(RouterCore* routerCore, uint32_t handle) override;
  Result ReceiveMessage(ConnectionInfo* connectionInfo, MessageBuffer* messageBuffer,
                        uint32_t timeoutInMs) override;
  Result TransmitMessage(const ConnectionInfo& connectionInfo, const MessageBuffer& messageBuffer) override;
  Result TransmitBroadcastMessage(const MessageBuffer& messageBuffer) override;
  Result Disable() override;
  uint32_t GetHandle() const override { return m_handle.load(std::memory_order_acquire); }
  bool ForwardingConnection() const override { return false; }
  const char* GetTransportName() const override { return m_displayName; }

  // What the kernel granted for the receive buffer; 0 until enabled.
  int GetReceiveBufferSize() const { return m_socket.GetReceiveBufferSize(); }

 private:
  char m_hostName[128] = {};
  char m_displayName[128] = {};
  SocketType m_socketType = SocketType::Unknown;
  uint16_t m_port = 0;
  Socket m_socket;
  std::atomic<uint32_t> m_handle{0};
  TransportThread m_thread;
};

}  // namespace Tarvek
