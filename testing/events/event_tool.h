#pragma once
// The tool side of the event protocol for tests and benchmarks: one event session to a
// server client, requests with their answers, provider lists pulled and updates pushed
// through the transfer protocol, and the subscription's token stream reassembled from its
// EventDataUpdate messages.

#include <cstdint>
#include <functional>
#include <vector>

#include "channel/msg_channel.h"
#include "channel/session.h"
#include "protocols/event_protocol.h"

namespace Tarvek::Testing {

struct ProviderListEntry {
  EventProtocol::ProviderDescriptionHeader header;
  size_t eventStateWords;
};

// Reassembles tokens from stream bytes handed in any pieces; calls onToken for each.
class EventStreamParser {
 public:
  using TokenCallback = std::function<void(const EventProtocol::DecodedToken&)>;
  explicit EventStreamParser(TokenCallback onToken) : m_onToken(std::move(onToken)) {}

  void Append(std::span<const uint8_t> bytes);
  bool IsBroken() const { return m_broken; }
  uint64_t BytesSeen() const { return m_bytesSeen; }

 private:
  TokenCallback m_onToken;
  std::vector<uint8_t> m_buffer;
  size_t m_offset = 0;
  uint64_t m_bytesSeen = 0;
  bool m_broken = false;
};

class EventTool {
 public:
  EventTool(IMsgChannel& channel, ClientId serverClientId) : m_channel(channel), m_server(serverClientId) {}
  ~EventTool() { Close(); }
  EventTool(const EventTool&) = delete;
  EventTool& operator=(const EventTool&) = delete;

  // Opens the event session (versions 2 to 2) and waits for it.
  Result Open(uint32_t timeoutMs);
  // Drops the session; the channel then closes it in order.
  void Close() { m_session = nullptr; }
  const SharedPointer<ISession>& GetSession() const { return m_session; }

  // Each returns the transport result; the server's answer goes to the out-parameters.
  Result QueryProviders(Result* outResult, std::vector<ProviderListEntry>* outProviders, uint32_t timeoutMs);
  Result AllocateProviderUpdates(Result* outResult, uint32_t* outBlockId, uint32_t timeoutMs);
  Result PushBlock(uint32_t blockId, const std::vector<uint8_t>& bytes, uint32_t timeoutMs);
  Result ApplyProviderUpdates(Result* outResult, uint32_t timeoutMs);
  Result Subscribe(uint32_t providerId, Result* outResult, uint32_t timeoutMs);
  Result Unsubscribe();
  // Sends any request payload as is.
  Result SendRaw(const std::vector<uint8_t>& payload);

  // Receives for up to timeoutMs: event data goes to the parser, anything else is kept for the
  // next answer. Returns once one message arrived or the time ran out (NotReady).
  Result Pump(uint32_t timeoutMs);
  void SetStreamParser(EventStreamParser* parser) { m_parser = parser; }
  uint64_t EventDataMessages() const { return m_eventDataMessages; }

  // Builds a provider update block.
  static void AppendUpdate(std::vector<uint8_t>& block, uint32_t providerId, bool enable,
                           uint32_t dataSize = 0);

 private:
  Result Request(const std::vector<uint8_t>& payload, EventProtocol::EventMessage answerId,
                 std::vector<uint8_t>* outAnswer, uint32_t timeoutMs);
  Result PullBlock(uint32_t blockId, std::vector<uint8_t>* outBytes, uint32_t timeoutMs);

  IMsgChannel& m_channel;
  const ClientId m_server;
  SharedPointer<ISession> m_session;
  EventStreamParser* m_parser = nullptr;
  std::vector<std::vector<uint8_t>> m_answers;
  uint64_t m_eventDataMessages = 0;
};

}  // namespace Tarvek::Testing
