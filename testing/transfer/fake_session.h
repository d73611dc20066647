#pragma once
// An in-memory session for driving a protocol server without a bus: the test queues what the
// peer sends, reads what the server sent, and sets how many messages the send window takes.

#include <cstring>
#include <deque>
#include <vector>

#include "channel/session.h"

namespace Tarvek::Testing {

class FakeSession final : public ISession {
 public:
  explicit FakeSession(uint16_t version) : m_version(version) {}

  Result Send(uint32_t size, const void* data, uint32_t) override {
    if (sendBudget == 0) return Result::NotReady;
    if (sendBudget > 0) --sendBudget;
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent.emplace_back(bytes, bytes + size);
    return Result::Success;
  }
  Result Receive(uint32_t bufferSize, void* buffer, uint32_t* outSize, uint32_t) override {
    if (incoming.empty()) return receiveFailure;
    if (incoming.front().size() > bufferSize) return Result::InsufficientMemory;
    if (!incoming.front().empty()) std::memcpy(buffer, incoming.front().data(), incoming.front().size());
    *outSize = static_cast<uint32_t>(incoming.front().size());
    incoming.pop_front();
    return Result::Success;
  }
  Result WaitForConnection(uint32_t) override { return Result::Success; }
  Result WaitForDisconnection(uint32_t) override { return Result::NotReady; }
  bool IsClosed() const override { return false; }
  void* SetUserData(void* userData) override {
    void* previous = m_userData;
    m_userData = userData;
    return previous;
  }
  void* GetUserData() const override { return m_userData; }
  uint32_t GetSessionId() const override { return 1; }
  ClientId GetDestinationClientId() const override { return 2; }
  uint16_t GetVersion() const override { return m_version; }
  uint8_t GetProtocol() const override { return static_cast<uint8_t>(Protocol::Transfer); }

  int sendBudget = -1;  // messages the window still takes; -1 unlimited
  Result receiveFailure = Result::NotReady;
  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> sent;

 private:
  const uint16_t m_version;
  void* m_userData = nullptr;
};

}  // namespace Tarvek::Testing
