/*
 * Helpers for channel tests. They create and register a message channel, collect session callbacks
 * for waiting threads, and open a session and wait for it to connect. They also push a
 * deterministic byte stream through a session and check it on the other side. The pattern depends
 * only on the seed and the byte offset, so SendPattern and ReceivePattern need the same seed and
 * total, but their chunk sizes may differ.
 */
#include "testing/channel/channel_test_support.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace Tarvek::Testing {

void ChannelDeleter::operator()(NetMessageChannel* channel) const {
  // The callbacks are read before Destroy, because the channel cannot be used once it is
  // destroyed.
  const AllocCb allocCb = channel->GetAllocCb();
  Tarvek::Destroy(channel, allocCb);
}

// outResult receives the result of the first failing step. Only a channel that was both created
// and registered is returned; otherwise the result is null.
ChannelPtr CreateRegisteredChannel(const ChannelOptions& options, Result* outResult) {
  MessageChannelCreateInfo2 info{};
  info.createInfo.componentType = static_cast<uint8_t>(options.clientType);
  info.createInfo.initialFlags = options.status;
  info.createInfo.createUpdateThread = options.updateThread ? 1 : 0;
  std::strncpy(info.createInfo.clientDescription, options.description, kMaxClientDescriptionSize - 1);
  info.hostInfo.type = options.hostType;
  info.hostInfo.port = options.port;
  // Only a remote host gets a host name; a local one is identified by the port alone.
  info.hostInfo.hostName = options.hostType == HostType::Remote ? "127.0.0.1" : nullptr;
  info.allocCb = GenericAllocCb;
  NetMessageChannel* raw = nullptr;
  Result result = CreateMessageChannel(info, &raw);
  ChannelPtr channel(raw);
  if (result == Result::Success) result = channel->Register(options.registerTimeoutMs);
  if (outResult != nullptr) *outResult = result;
  return result == Result::Success ? std::move(channel) : nullptr;
}

void SessionCollector::SessionEstablished(const SharedPointer<ISession>& session) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sessions.push_back(session);
  m_changed.notify_all();
}

void SessionCollector::SessionTerminated(const SharedPointer<ISession>&, Result reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_terminations.push_back(reason);
  m_changed.notify_all();
}

// Sessions are handed out in arrival order; returns null if none arrives within the time-out.
SharedPointer<ISession> SessionCollector::WaitForSession(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_sessions.empty(); })) {
    return nullptr;
  }
  SharedPointer<ISession> session = m_sessions.front();
  m_sessions.pop_front();
  return session;
}

// On time-out this returns false and leaves *outReason untouched.
bool SessionCollector::WaitForTermination(uint32_t timeoutMs, Result* outReason) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !m_terminations.empty(); })) {
    return false;
  }
  *outReason = m_terminations.front();
  m_terminations.pop_front();
  return true;
}

// Each run of 8 offsets shares one 64-bit value mixed from the seed and offset/8, and offset%8
// picks its byte, lowest first. For example, offset 13 takes byte 5 of the value for block 1.
uint8_t PatternByte(uint32_t seed, uint64_t offset) {
  uint64_t x = (uint64_t{seed} << 40) ^ (offset / 8) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  return static_cast<uint8_t>(x >> (8 * (offset % 8)));
}

// Sends the bytes in chunks of messageSize with a shorter last chunk: total 10 at size 4 gives 4,
// 4 and 2. NotReady is retried until deadlineMs after the start, so one deadline covers the whole
// transfer.
Result SendPattern(ISession& session, uint64_t total, uint32_t seed, uint32_t messageSize,
                   uint32_t deadlineMs) {
  const uint64_t start = Platform::GetCurrentTimeInMs();
  std::vector<uint8_t> chunk(messageSize);
  for (uint64_t offset = 0; offset < total;) {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(messageSize, total - offset));
    for (uint32_t i = 0; i < size; ++i) chunk[i] = PatternByte(seed, offset + i);
    Result result;
    do {
      result = session.Send(size, chunk.data(), 100);
    } while (result == Result::NotReady && Platform::GetCurrentTimeInMs() - start < deadlineMs);
    if (result != Result::Success) return result;
    offset += size;
  }
  return Result::Success;
}

// Returns an empty string when every byte matches, otherwise a description of the first problem
// found.
std::string ReceivePattern(ISession& session, uint64_t total, uint32_t seed, uint32_t deadlineMs) {
  const uint64_t start = Platform::GetCurrentTimeInMs();
  std::vector<uint8_t> buffer(kMaxPayloadSize);
  for (uint64_t offset = 0; offset < total;) {
    uint32_t size = 0;
    const Result result = session.Receive(kMaxPayloadSize, buffer.data(), &size, 100);
    if (result == Result::NotReady) {
      if (Platform::GetCurrentTimeInMs() - start >= deadlineMs) {
        return "timed out after " + std::to_string(offset) + " of " + std::to_string(total) + " bytes";
      }
      continue;
    }
    if (result != Result::Success) {
      return "receive failed with " + std::string(ResultToString(result)) + " after " +
             std::to_string(offset) + " bytes";
    }
    // A chunk that would run past total ends the check before its bytes are compared.
    if (offset + size > total) return "more bytes than were sent";
    for (uint32_t i = 0; i < size; ++i) {
      if (buffer[i] != PatternByte(seed, offset + i)) {
        return "byte " + std::to_string(offset + i) + " differs";
      }
    }
    offset += size;
  }
  return {};
}

// Returns a session only when both the establish call and WaitForConnection succeed; otherwise it
// returns null, with the failing result in outResult.
SharedPointer<ISession> OpenSession(IMsgChannel& from, ClientId to, uint8_t protocol, uint16_t minVersion,
                                    uint16_t maxVersion, uint32_t timeoutMs, Result* outResult) {
  SharedPointer<ISession> session;
  EstablishSessionInfo info{protocol, minVersion, maxVersion, to, "test session"};
  Result result = from.EstablishSessionForClient(&session, info);
  if (result == Result::Success) result = session->WaitForConnection(timeoutMs);
  if (outResult != nullptr) *outResult = result;
  return result == Result::Success ? session : nullptr;
}

}  // namespace Tarvek::Testing
