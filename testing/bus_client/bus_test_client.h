#pragma once
// A bus client for tests: one datagram socket connected to a router, raw access to what goes
// over it, and the few answers a well-behaved client gives (Pong, ClientInfoResponse) when
// asked to. Single-threaded: all calls from one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/socket.h"
#include "bus/transport.h"

namespace Tarvek::Testing {

class BusTestClient {
 public:
  // Local: the router's abstract name for port. Remote: UDP to 127.0.0.1:port.
  BusTestClient(HostType type, uint16_t port, std::string name = "BusTestClient");
  BusTestClient(const BusTestClient&) = delete;
  BusTestClient& operator=(const BusTestClient&) = delete;

  bool IsConnected() const { return m_socket.IsOpen(); }
  ClientId Id() const { return m_id; }
  // Answer the router's Ping with Pong and QueryClientInfo with ClientInfoResponse.
  void SetAnswerPresence(bool answer) { m_answerPresence = answer; }
  // Long runs (benchmarks) keep no history.
  void SetKeepHistory(bool keep) { m_keepHistory = keep; }

  // ConnectRequest every 50 ms until a ConnectResponse arrives or the time-out passes. Returns
  // the response's result (NotReady on time-out).
  Result Register(uint32_t timeoutInMs = 5000);

  // Sends, retrying for a bounded time while the socket is full.
  Result Send(const MessageBuffer& message);
  Result SendRaw(const void* data, size_t size);
  // An in-band message from this client's id.
  Result SendTo(ClientId destination, uint8_t protocolId, uint8_t messageId, const void* payload = nullptr,
                uint32_t payloadSize = 0, uint32_t sessionId = 0);

  // The next valid message (after automatic answers), or nothing within the time-out.
  std::optional<MessageBuffer> Receive(uint32_t timeoutInMs);
  // The first message that matches; others are kept in History() only.
  std::optional<MessageBuffer> WaitFor(const std::function<bool(const MessageBuffer&)>& match,
                                       uint32_t timeoutInMs);
  // Every message received so far.
  const std::vector<MessageBuffer>& History() const { return m_history; }
  size_t CountInHistory(const std::function<bool(const MessageBuffer&)>& match) const;
  // Reads what is already queued without waiting.
  void DrainQueued();

  int GetReceiveBufferSize() const { return m_socket.GetReceiveBufferSize(); }

 private:
  void AnswerIfAsked(const MessageBuffer& message);
  ClientInfoRecord OwnRecord() const;

  Socket m_socket;
  std::string m_name;
  ClientId m_id = 0;
  bool m_answerPresence = true;
  bool m_keepHistory = true;
  std::vector<MessageBuffer> m_history;
};

// Matchers for WaitFor.
std::function<bool(const MessageBuffer&)> IsMessage(uint8_t protocolId, uint8_t messageId);
std::function<bool(const MessageBuffer&)> IsSystem(SystemProtocol::SystemMessage id, ClientId source);
std::function<bool(const MessageBuffer&)> IsFrom(ClientId source, uint32_t sessionId);

}  // namespace Tarvek::Testing
