#pragma once
// Listener transport and client manager stand-ins for driving RouterCore without sockets or
// threads: the transport records every transmission, answers with scripted results and feeds
// its receive thread (if one is started) from an inbox. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "bus/router_core.h"
#include "bus/transport.h"

namespace Tarvek::Testing {

struct Transmission {
  ConnectionInfo connection;
  MessageBuffer message;
};

class RecordingTransport final : public IListenerTransport {
 public:
  Result Enable(RouterCore* routerCore, uint32_t handle) override;
  Result ReceiveMessage(ConnectionInfo* connectionInfo, MessageBuffer* messageBuffer,
                        uint32_t timeoutInMs) override;
  Result TransmitMessage(const ConnectionInfo& connectionInfo, const MessageBuffer& messageBuffer) override;
  Result TransmitBroadcastMessage(const MessageBuffer&) override { return Result::Error; }
  Result Disable() override;
  uint32_t GetHandle() const override;
  bool ForwardingConnection() const override { return false; }
  const char* GetTransportName() const override { return "Recording"; }

  // Off: transmissions are counted but not kept (for floods).
  void SetRecording(bool record);
  // What Enable returns (and whether it takes the handle).
  void SetEnableResult(Result result);
  // Results for the next transmissions, in order; Success once they run out.
  void ScriptTransmitResults(std::vector<Result> results);
  // The result for every transmission to this address from now on.
  void FailAddress(const ConnectionInfo& connection, Result result);
  // A datagram for the receive thread, as if sent from `from`.
  void Deliver(const MessageBuffer& message, const ConnectionInfo& from);

  std::vector<Transmission> Sent() const;
  size_t TransmitAttempts() const;
  // Waits (bounded) until at least `count` transmissions were attempted.
  bool WaitForAttempts(size_t count, uint32_t timeoutInMs) const;
  void ClearSent();

  // A connection on this transport whose address is the given number.
  ConnectionInfo Address(uint32_t number) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  uint32_t m_handle = 0;
  Result m_enableResult = Result::Success;
  std::deque<Result> m_script;
  std::vector<std::pair<ConnectionInfo, Result>> m_failing;
  std::deque<std::pair<MessageBuffer, ConnectionInfo>> m_inbox;
  std::vector<Transmission> m_sent;
  size_t m_attempts = 0;
  bool m_recording = true;
};

// Hands out scripted ids (then none) and records every call.
class ScriptedClientManager final : public IClientManager {
 public:
  explicit ScriptedClientManager(ClientId hostId, std::vector<ClientId> clientIds = {})
      : m_hostId(hostId), m_ids(clientIds.begin(), clientIds.end()) {}
  Result RegisterHost(ClientId* outId) override;
  Result UnregisterHost() override;
  Result RegisterClient(ClientId* outId) override;
  Result UnregisterClient(ClientId id) override;
  const char* GetClientManagerName() const override { return "Scripted"; }
  ClientId GetHostClientId() const override;
  void AddIds(std::vector<ClientId> ids);
  std::vector<ClientId> Unregistered() const;

 private:
  mutable std::mutex m_mutex;
  ClientId m_hostId;
  bool m_hostRegistered = false;
  std::deque<ClientId> m_ids;
  std::vector<ClientId> m_unregistered;
};

}  // namespace Tarvek::Testing
