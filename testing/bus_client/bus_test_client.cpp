/*
 * Drives one socket as a bus client for tests. The constructor opens and connects the socket, and
 * Register sends ConnectRequest until a ConnectResponse supplies an id. Send and SendTo encode
 * messages and push them, retrying for a bounded time while the socket is full. Receive is the
 * single read path: each decoded message is stored in the history (when kept) and passed to
 * AnswerIfAsked, which may send a Pong or ClientInfoResponse before the message is returned. m_id
 * stays 0 until Register succeeds, and both SendTo and the automatic answers use it as the source.
 */
#include "testing/bus_client/bus_test_client.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace Tarvek::Testing {
namespace {

using ClientManagementProtocol::ClientManagementMessage;
using SystemProtocol::SystemMessage;
using Clock = std::chrono::steady_clock;

// How long each wait for a ConnectResponse lasts; Register resends the same request after each
// wait that ends empty.
constexpr uint32_t kRegisterRetryInMs = 50;
// Overall bound on SendRaw's retries while the socket keeps reporting NotReady.
constexpr auto kSendRetryLimit = std::chrono::seconds(2);

// Milliseconds until the deadline, clamped to 0 once it has passed, so the value can go straight
// into the unsigned time-out parameters below.
uint32_t RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

BusTestClient::BusTestClient(HostType type, uint16_t port, std::string name) : m_name(std::move(name)) {
  const bool local = type == HostType::Local;
  if (m_socket.Init(true, local ? SocketType::Local : SocketType::Udp) != Result::Success ||
      m_socket.Bind(nullptr, 0) != Result::Success ||
      m_socket.Connect(local ? kLocalServiceName : "127.0.0.1", port) != Result::Success) {
    // The constructor reports no error, so closing the socket on any failed step is what makes
    // IsConnected return false afterwards.
    if (m_socket.IsOpen()) (void)m_socket.Close();
  }
}

// Builds the record sent in automatic answers; copying size-1 bytes into a zero-initialized record
// keeps both strings terminated even when the name is too long.
ClientInfoRecord BusTestClient::OwnRecord() const {
  ClientInfoRecord record{};
  std::strncpy(record.clientName, m_name.c_str(), sizeof(record.clientName) - 1);
  std::strncpy(record.clientDescription, "test client", sizeof(record.clientDescription) - 1);
  record.metadata.clientType = static_cast<uint8_t>(ClientType::Tool);
  record.processId = static_cast<uint32_t>(getpid());
  return record;
}

// One encoded request is reused for every attempt. With the default 5000 ms this sends up to about
// 100 requests. A send error ends the loop at once, a response that fails to decode gives Error,
// and any decoded response ends it with its own result.
Result BusTestClient::Register(uint32_t timeoutInMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutInMs);
  MessageBuffer request;
  ClientManagementProtocol::InitOutOfBandMessage(&request, ClientManagementMessage::ConnectRequest);
  ClientManagementProtocol::EncodeConnectRequest(&request, {0, static_cast<uint8_t>(ClientType::Tool)});
  do {
    Result result = Send(request);
    if (result != Result::Success) return result;
    // The min keeps the last wait from running past the deadline: a 120 ms time-out waits 50, 50,
    // then 20 ms.
    auto response = WaitFor(IsMessage(static_cast<uint8_t>(Protocol::ClientManagement),
                                      static_cast<uint8_t>(ClientManagementMessage::ConnectResponse)),
                            std::min(kRegisterRetryInMs, RemainingMs(deadline)));
    if (response) {
      ClientManagementProtocol::ConnectResponsePayload payload{};
      if (ClientManagementProtocol::DecodeConnectResponse(*response, &payload) != Result::Success) {
        return Result::Error;
      }
      // The id is stored only on success, so a refused registration leaves m_id at 0 and automatic
      // answers stay off.
      if (payload.result == Result::Success) m_id = payload.clientId;
      return payload.result;
    }
  } while (RemainingMs(deadline) > 0);
  return Result::NotReady;
}

Result BusTestClient::Send(const MessageBuffer& message) {
  uint8_t wire[kMaxMessageSize];
  const size_t size = EncodeMessage(message, wire, sizeof(wire));
  // EncodeMessage returning 0 is treated as an encoding failure, and nothing is sent.
  if (size == 0) return Result::Error;
  return SendRaw(wire, size);
}

// Retries only on NotReady, for up to kSendRetryLimit after the first try; any other result,
// Success included, returns at once. Between tries it selects for writability for 5 ms. The Select
// result is ignored, so only the deadline bounds the loop.
Result BusTestClient::SendRaw(const void* data, size_t size) {
  const auto deadline = Clock::now() + kSendRetryLimit;
  for (;;) {
    size_t sent = 0;
    Result result = m_socket.Send(data, size, &sent);
    if (result != Result::NotReady || Clock::now() > deadline) return result;
    // The router's queue is full (a local socket's queue is short): let it drain.
    bool writable = false;
    (void)m_socket.Select(nullptr, &writable, nullptr, 5);
  }
}

Result BusTestClient::SendTo(ClientId destination, uint8_t protocolId, uint8_t messageId, const void* payload,
                             uint32_t payloadSize, uint32_t sessionId) {
  MessageBuffer message;
  // The source is m_id, so before Register succeeds the message goes out from id 0.
  InitMessage(&message, m_id, destination, protocolId, messageId);
  message.header.sessionId = sessionId;
  message.header.payloadSize = payloadSize;
  if (payloadSize > 0) std::memcpy(message.payload, payload, payloadSize);
  return Send(message);
}

// Answers only when enabled and registered. A Ping gets a Pong and a QueryClientInfo gets a
// ClientInfoResponse; both go back to the asking source, carry the full info record, and drop
// Send's result.
void BusTestClient::AnswerIfAsked(const MessageBuffer& message) {
  if (!m_answerPresence || m_id == 0 || message.header.protocolId != static_cast<uint8_t>(Protocol::System))
    return;
  const auto id = static_cast<SystemMessage>(message.header.messageId);
  if (id != SystemMessage::Ping && id != SystemMessage::QueryClientInfo) return;
  MessageBuffer reply;
  const ClientInfoRecord record = OwnRecord();
  SystemProtocol::InitSystemMessage(
      &reply, id == SystemMessage::Ping ? SystemMessage::Pong : SystemMessage::ClientInfoResponse, m_id,
      message.header.srcClientId, record.metadata);
  EncodeClientInfoRecord(record, reply.payload);
  reply.header.payloadSize = kClientInfoRecordSize;
  (void)Send(reply);
}

std::optional<MessageBuffer> BusTestClient::Receive(uint32_t timeoutInMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutInMs);
  for (;;) {
    bool readable = false;
    // RemainingMs may be 0, which makes Select a single poll; this is how DrainQueued reads
    // without waiting.
    Result result = m_socket.Select(&readable, nullptr, nullptr, RemainingMs(deadline));
    if (result == Result::Success && readable) {
      uint8_t wire[kMaxMessageSize + 1];
      size_t received = 0;
      MessageBuffer message;
      // Datagrams that fail to arrive or to decode are skipped, and the loop waits again for
      // whatever time is left.
      if (m_socket.Receive(wire, sizeof(wire), &received) == Result::Success &&
          DecodeMessage(wire, received, &message) == Result::Success) {
        if (m_keepHistory) m_history.push_back(message);
        AnswerIfAsked(message);
        return message;
      }
    }
    // Checked after a failed or empty pass, so a time-out of 0 makes exactly one pass.
    if (RemainingMs(deadline) == 0) return std::nullopt;
  }
}

// All Receive calls share one deadline. Messages that do not match are dropped here, but Receive
// has already recorded and answered them.
std::optional<MessageBuffer> BusTestClient::WaitFor(const std::function<bool(const MessageBuffer&)>& match,
                                                    uint32_t timeoutInMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutInMs);
  do {
    auto message = Receive(RemainingMs(deadline));
    if (message && match(*message)) return message;
  } while (RemainingMs(deadline) > 0);
  return std::nullopt;
}

size_t BusTestClient::CountInHistory(const std::function<bool(const MessageBuffer&)>& match) const {
  size_t count = 0;
  for (const MessageBuffer& message : m_history) count += match(message) ? 1 : 0;
  return count;
}

// Receive(0) only polls, so this stops at the first empty poll; drained messages are still
// recorded and answered.
void BusTestClient::DrainQueued() {
  while (Receive(0)) {
  }
}

// Each matcher captures its arguments by value, so the returned function stays valid after the
// call.
std::function<bool(const MessageBuffer&)> IsMessage(uint8_t protocolId, uint8_t messageId) {
  return [=](const MessageBuffer& m) {
    return m.header.protocolId == protocolId && m.header.messageId == messageId;
  };
}

std::function<bool(const MessageBuffer&)> IsSystem(SystemMessage id, ClientId source) {
  return [=](const MessageBuffer& m) {
    return m.header.protocolId == static_cast<uint8_t>(Protocol::System) &&
           m.header.messageId == static_cast<uint8_t>(id) && m.header.srcClientId == source;
  };
}

// Checks only source and session, so it matches any protocol or message id.
std::function<bool(const MessageBuffer&)> IsFrom(ClientId source, uint32_t sessionId) {
  return [=](const MessageBuffer& m) {
    return m.header.srcClientId == source && m.header.sessionId == sessionId;
  };
}

}  // namespace Tarvek::Testing
