#pragma once
// Helpers for tests and benchmarks of message channels and sessions on a live router: a
// registered channel in one call, a protocol server that hands its sessions to the test, and
// a byte pattern to stream through sessions and check on arrival.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "bus/transport.h"
#include "channel/msg_channel.h"
#include "channel/net_connection.h"
#include "channel/protocol_server.h"

namespace Tarvek::Testing {

struct ChannelDeleter {
  void operator()(NetMessageChannel* channel) const;
};
using ChannelPtr = std::unique_ptr<NetMessageChannel, ChannelDeleter>;

struct ChannelOptions {
  HostType hostType = HostType::Local;
  uint16_t port = 0;
  ClientType clientType = ClientType::Tool;
  uint16_t status = 0;
  const char* description = "channel test client";
  bool updateThread = true;
  uint32_t registerTimeoutMs = 5000;
};

// A registered channel, or null (with *outResult set when given).
ChannelPtr CreateRegisteredChannel(const ChannelOptions& options, Result* outResult = nullptr);

// Accepts every session of its protocol and queues each one once it is established.
class SessionCollector final : public BaseProtocolServer {
 public:
  SessionCollector(IMsgChannel* channel, uint8_t protocol, uint16_t minVersion, uint16_t maxVersion)
      : BaseProtocolServer(channel, static_cast<Protocol>(protocol), minVersion, maxVersion) {}

  bool AcceptSession(const SharedPointer<ISession>&) override { return true; }
  void SessionEstablished(const SharedPointer<ISession>& session) override;
  void UpdateSession(const SharedPointer<ISession>&) override {}
  void SessionTerminated(const SharedPointer<ISession>& session, Result reason) override;

  // Null when none was established in time.
  SharedPointer<ISession> WaitForSession(uint32_t timeoutMs);
  // The reason of the first session that ended; false when none ended in time.
  bool WaitForTermination(uint32_t timeoutMs, Result* outReason);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<SharedPointer<ISession>> m_sessions;
  std::deque<Result> m_terminations;
};

// Byte i of the stream keyed by seed.
uint8_t PatternByte(uint32_t seed, uint64_t offset);

// Sends total bytes of the pattern in messages of messageSize; retries full windows until the
// deadline. Returns the first failure.
Result SendPattern(ISession& session, uint64_t total, uint32_t seed, uint32_t messageSize,
                   uint32_t deadlineMs);
// Receives total bytes and checks each against the pattern. An empty string means success;
// otherwise what went wrong.
std::string ReceivePattern(ISession& session, uint64_t total, uint32_t seed, uint32_t deadlineMs);

// A session opened from `from` to the client `to` for protocol, waiting for its connection.
SharedPointer<ISession> OpenSession(IMsgChannel& from, ClientId to, uint8_t protocol, uint16_t minVersion,
                                    uint16_t maxVersion, uint32_t timeoutMs, Result* outResult = nullptr);

}  // namespace Tarvek::Testing
