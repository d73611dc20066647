// The event server driven directly, as the session manager drives it, over in-memory
// sessions: chunk packing, timing tokens, sending with retries, subscriptions and the pending
// limit. Provider lists and updates travel through the transfer protocol and are covered by
// the integration tests against a live router.
#include "protocols/event_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarvek::EventProtocol {
namespace {

// A session end held in memory: requests are queued for Receive, and every sent payload is
// recorded. failEvery makes every n-th Send fail with NotReady, as a full window does.
class MemorySession final : public ISession {
 public:
  explicit MemorySession(uint32_t id) : m_id(id) {}

  // Attempts are counted only while failEvery is nonzero, and a failed attempt records nothing.
  // With FailEvery(3), attempts 3, 6, 9 and so on return NotReady, so the server must send those
  // payloads again.
  Result Send(uint32_t size, const void* data, uint32_t) override {
    std::lock_guard lock(m_mutex);
    if (m_failEvery != 0 && (++m_sendAttempts % m_failEvery) == 0) return Result::NotReady;
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_sent.emplace_back(bytes, bytes + size);
    return Result::Success;
  }
  // Hands out the oldest queued request whole. A request larger than bufferSize answers
  // InsufficientMemory and stays at the front. An empty request is delivered with outSize 0 and
  // nothing copied.
  Result Receive(uint32_t bufferSize, void* buffer, uint32_t* outSize, uint32_t) override {
    std::lock_guard lock(m_mutex);
    if (m_requests.empty()) return Result::NotReady;
    const auto& request = m_requests.front();
    if (request.size() > bufferSize) return Result::InsufficientMemory;
    if (!request.empty()) memcpy(buffer, request.data(), request.size());
    *outSize = static_cast<uint32_t>(request.size());
    m_requests.pop_front();
    return Result::Success;
  }
  Result WaitForConnection(uint32_t) override { return Result::Success; }
  // Never reports a disconnection, so a session stays open until End calls SessionTerminated.
  Result WaitForDisconnection(uint32_t) override { return Result::NotReady; }
  bool IsClosed() const override { return false; }
  // Exchanged atomically because the update thread and the test thread may both touch it. Tests
  // expect nullptr once a subscription is released.
  void* SetUserData(void* userData) override { return m_userData.exchange(userData); }
  void* GetUserData() const override { return m_userData.load(); }
  uint32_t GetSessionId() const override { return m_id; }
  ClientId GetDestinationClientId() const override { return 2; }
  uint16_t GetVersion() const override { return kMaxVersion; }
  uint8_t GetProtocol() const override { return static_cast<uint8_t>(Protocol::Event); }

  void PushRequest(std::vector<uint8_t> request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
  }
  void FailEvery(uint32_t n) {
    std::lock_guard lock(m_mutex);
    m_failEvery = n;
  }
  // Returns everything sent since the last call and empties the record, so each check sees only
  // new payloads.
  std::vector<std::vector<uint8_t>> TakeSent() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_sent, {});
  }

 private:
  const uint32_t m_id;
  std::mutex m_mutex;
  std::deque<std::vector<uint8_t>> m_requests;
  std::vector<std::vector<uint8_t>> m_sent;
  // Zero turns failure injection off.
  uint32_t m_failEvery = 0;
  uint64_t m_sendAttempts = 0;
  std::atomic<void*> m_userData{nullptr};
};

// Counts OnEnable and OnDisable calls so tests can check how often the server switches a provider
// on and off.
class TestProvider final : public BaseEventProvider {
 public:
  TestProvider(uint32_t id, uint32_t numEvents, uint32_t flushIntervalInMs = 1)
      : BaseEventProvider(GenericAllocCb, numEvents, flushIntervalInMs), m_id(id) {}
  uint32_t GetId() const override { return m_id; }
  const char* GetName() const override { return "test"; }
  const void* GetEventDescriptionData() const override { return nullptr; }
  uint32_t GetEventDescriptionDataSize() const override { return 0; }

  std::atomic<int> enables{0};
  std::atomic<int> disables{0};

 private:
  void OnEnable() override { ++enables; }
  void OnDisable() override { ++disables; }
  const uint32_t m_id;
};

// Encodes a request with no body: the buffer is sized for a header, then trimmed to the length
// EncodeRequest reports.
std::vector<uint8_t> Request(EventMessage id) {
  std::vector<uint8_t> out(kHeaderSize);
  out.resize(EncodeRequest(id, out));
  return out;
}

// Encodes a subscribe request carrying providerId, trimmed to the encoded length.
std::vector<uint8_t> Subscribe(uint32_t providerId) {
  std::vector<uint8_t> out(kSubscribeToProviderRequestSize);
  out.resize(EncodeRequestWithU32(EventMessage::SubscribeToProviderRequest, providerId, out));
  return out;
}

// One decoded data token as the tests compare it.
struct Event {
  uint32_t id;
  uint32_t index;
  std::vector<uint8_t> payload;
  bool timed;  // preceded by a timestamp or delta token
};

// Reassembles a subscription's stream from its EventDataUpdate messages, as a tool does.
struct StreamReader {
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  std::vector<DecodedToken> tokens;
  std::vector<Event> events;
  std::vector<std::vector<uint8_t>> answers;  // every payload that is not event data
  bool broken = false;

  // A payload whose first byte is EventDataUpdate must be exactly kEventDataUpdatePayloadSize, and
  // its data is appended to bytes. Every other payload goes to answers unchanged. A failing ASSERT
  // returns from Take at once.
  void Take(const std::vector<std::vector<uint8_t>>& payloads) {
    for (const auto& payload : payloads) {
      std::span<const uint8_t> data;
      if (!payload.empty() && payload[0] == static_cast<uint8_t>(EventMessage::EventDataUpdate)) {
        ASSERT_EQ(payload.size(), kEventDataUpdatePayloadSize);
        ASSERT_EQ(DecodeEventDataUpdate(payload, data), Result::Success);
        bytes.insert(bytes.end(), data.begin(), data.end());
      } else {
        answers.push_back(payload);
      }
    }
    // Starts false on every call, so a timing token marks only a data token decoded in the same
    // call.
    bool timed = false;
    for (;;) {
      DecodedToken token;
      size_t consumed = 0;
      // Decoding resumes at offset, which persists across calls. NotReady means the rest is an
      // incomplete token that later chunks will complete. Any other failure marks the stream
      // broken, which ends PumpUntil.
      const Result result = DecodeToken({bytes.data() + offset, bytes.size() - offset}, token, consumed);
      if (result == Result::NotReady) break;
      if (result != Result::Success) {
        broken = true;
        break;
      }
      if (token.type == EventTokenType::Data) {
        events.push_back(
            {token.data.id, token.data.index, {token.payload.begin(), token.payload.end()}, timed});
        timed = false;
      } else {
        // A Provider token does not mark the next event as timed; any other non-data token does.
        timed = token.type != EventTokenType::Provider;
        // Stored tokens keep only their decoded fields; their payload is dropped.
        token.payload = {};
        tokens.push_back(token);
      }
      offset += consumed;
    }
  }
};

class EventServerTest : public ::testing::Test {
 protected:
  EventServerTest() : m_server(nullptr, GenericAllocCb, nullptr) {}
  // Providers outlive the server, whose destructor unregisters those still registered.
  TestProvider& NewProvider(uint32_t id, uint32_t numEvents, uint32_t flushIntervalInMs = 1) {
    m_providers.push_back(std::make_unique<TestProvider>(id, numEvents, flushIntervalInMs));
    return *m_providers.back();
  }

  // Accepts, then establishes. Acceptance is checked with EXPECT, so a refusal is reported but
  // SessionEstablished still runs.
  SharedPointer<MemorySession> Open(uint32_t id) {
    auto session = SharedPointer<MemorySession>::Create(GenericAllocCb, id);
    const SharedPointer<ISession> base = session;
    EXPECT_TRUE(m_server.AcceptSession(base));
    m_server.SessionEstablished(base);
    return session;
  }
  void Update(const SharedPointer<MemorySession>& session) {
    m_server.UpdateSession(SharedPointer<ISession>(session));
  }
  void End(const SharedPointer<MemorySession>& session) {
    m_server.SessionTerminated(SharedPointer<ISession>(session), Result::Success);
  }
  // Pushes a subscribe request, runs one update and decodes the single reply. Any other number of
  // payloads, or a reply that does not decode, comes back as Error, the same value the server
  // gives a malformed request.
  Result SubscribeAndAnswer(const SharedPointer<MemorySession>& session, uint32_t providerId) {
    session->PushRequest(Subscribe(providerId));
    Update(session);
    const auto sent = session->TakeSent();
    if (sent.size() != 1) return Result::Error;
    Result result = Result::Error;
    if (DecodeResultResponse(sent[0], EventMessage::SubscribeToProviderResponse, result) != Result::Success) {
      return Result::Error;
    }
    return result;
  }
  // Updates until the reader holds count events; bounded in rounds.
  void PumpUntil(const SharedPointer<MemorySession>& session, StreamReader& reader, size_t count) {
    // Stops at count events, at a broken stream or after 20000 rounds. Yielding between rounds
    // gives other threads time to run.
    for (int round = 0; round < 20000 && reader.events.size() < count && !reader.broken; ++round) {
      Update(session);
      reader.Take(session->TakeSent());
      if (reader.events.size() < count) std::this_thread::yield();
    }
  }

  // Declared before m_server, so the server is destroyed first and unregisters the providers it
  // still holds while they are alive.
  std::vector<std::unique_ptr<TestProvider>> m_providers;
  EventServer m_server;
};

TEST(EventTimerTest, TimingTokensFollowTheTickThresholds) {
  EventTimer timer;
  const uint64_t base = 1'000'000'000;
  struct Step {
    uint64_t counter;
    EventTimer::Kind kind;
    uint64_t value;
  };
  // Each step passes an absolute counter. Kind None means no token is due, so its value is not
  // checked. A jump of 2^53 ticks past the last stamp produces a Full token again.
  const Step steps[] = {
      {base, EventTimer::Kind::Full, base >> 5},
      {base + 511, EventTimer::Kind::None, 0},
      {base + 1000, EventTimer::Kind::Delta, 31},  // 1000 ticks: 31 units, one byte
      {base + 1300, EventTimer::Kind::None, 0},
      {base + 1600, EventTimer::Kind::Delta, 18},  // unrecorded ticks carry into this delta
      {base + 1600 + (1ull << 53), EventTimer::Kind::Full, (base + 1600 + (1ull << 53)) >> 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.counter - base);
    const auto stamp = timer.CreateTimestampAt(step.counter);
    EXPECT_EQ(stamp.kind, step.kind);
    if (step.kind != EventTimer::Kind::None) {
      EXPECT_EQ(stamp.value, step.value);
    }
  }
  // Pins the encoding of the 31-unit delta: three bytes, with a second byte of 1.
  uint8_t token[kMaxTimeDeltaTokenSize];
  EXPECT_EQ(EncodeTimeDeltaToken(31, token), 3u);
  EXPECT_EQ(token[1], 1);
  // Reset forgets the last stamp. A counter only 2000 ticks past base therefore gets a Full token
  // rather than a delta.
  timer.Reset();
  EXPECT_EQ(timer.CreateTimestampAt(base + 2000).kind, EventTimer::Kind::Full);
  EXPECT_EQ(BaseEventProvider::CalculateWorstCaseSize(0), 34u);
}

TEST_F(EventServerTest, WriteStatusFollowsRegistrationAndEnable) {
  TestProvider& provider = NewProvider(7, 2);
  // Before registration, both the status query and a write answer Unavailable. Once registered but
  // not enabled, both answer Rejected.
  EXPECT_EQ(provider.QueryEventWriteStatus(0), Result::Unavailable);
  EXPECT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "x", 1), Result::Unavailable);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  // Registering the same provider twice is an Error, and a null provider is InvalidParameter.
  EXPECT_EQ(m_server.RegisterProvider(&provider), Result::Error);
  EXPECT_EQ(m_server.RegisterProvider(nullptr), Result::InvalidParameter);
  EXPECT_EQ(provider.QueryEventWriteStatus(0), Result::Rejected);
  EXPECT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "x", 1), Result::Rejected);

  // Enabled by an update, with no subscriber to lend chunks.
  ASSERT_EQ(m_server.ApplyProviderUpdate({7, 0, 1, {}}), Result::Success);
  EXPECT_EQ(provider.enables, 1);
  EXPECT_EQ(provider.QueryEventWriteStatus(0), Result::Success);
  // The provider is enabled but has no subscriber. The status query succeeds, yet the write has no
  // chunk to go into and is Unavailable.
  EXPECT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "x", 1), Result::Unavailable);
  // A further enabling update leaves enables at 1. An update for an unregistered id is an Error.
  EXPECT_EQ(m_server.ApplyProviderUpdate({7, 0, 9, {}}), Result::Success);
  EXPECT_EQ(provider.enables, 1);
  EXPECT_EQ(m_server.ApplyProviderUpdate({8, 0, 1, {}}), Result::Error);
  ASSERT_EQ(m_server.ApplyProviderUpdate({7, 0, 0, {}}), Result::Success);
  EXPECT_EQ(provider.disables, 1);

  ASSERT_EQ(m_server.UnregisterProvider(&provider), Result::Success);
  // Unregistering twice is an Error, and afterwards the provider answers Unavailable again.
  EXPECT_EQ(m_server.UnregisterProvider(&provider), Result::Error);
  EXPECT_EQ(provider.QueryEventWriteStatus(0), Result::Unavailable);
}

TEST_F(EventServerTest, StreamStartsWithProviderTokenAndKeepsEveryEventInOrder) {
  TestProvider& provider = NewProvider(0x51, 4);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(100);
  ASSERT_EQ(SubscribeAndAnswer(session, 0x51), Result::Success);
  EXPECT_EQ(provider.enables, 1);

  const char header[] = "HDR";
  // Events cycle through ids 0 to 3. Each carries the 3-byte header plus i % 50 bytes of value i,
  // so sizes run from 3 to 52 bytes.
  for (uint32_t i = 0; i < 300; ++i) {
    const std::vector<uint8_t> data(i % 50, static_cast<uint8_t>(i));
    ASSERT_EQ(provider.WriteEventWithHeader(i % 4, header, 3, data.data(), data.size()), Result::Success);
  }
  StreamReader reader;
  PumpUntil(session, reader, 300);
  ASSERT_FALSE(reader.broken);
  ASSERT_EQ(reader.events.size(), 300u);
  ASSERT_FALSE(reader.tokens.empty());
  // The stream of a new subscription opens with a token that names the provider, its frequency and
  // a nonzero timestamp.
  EXPECT_EQ(reader.tokens[0].type, EventTokenType::Provider);
  EXPECT_EQ(reader.tokens[0].provider.providerId, 0x51u);
  EXPECT_EQ(reader.tokens[0].provider.frequency, 1'000'000'000u);
  EXPECT_NE(reader.tokens[0].provider.timestamp, 0u);
  for (uint32_t i = 0; i < 300; ++i) {
    const Event& event = reader.events[i];
    EXPECT_EQ(event.id, i % 4);
    // Indices follow the order of writes, so event i has index i.
    EXPECT_EQ(event.index, i);
    ASSERT_EQ(event.payload.size(), 3 + i % 50);
    EXPECT_EQ(memcmp(event.payload.data(), "HDR", 3), 0);
    for (size_t b = 3; b < event.payload.size(); ++b) ASSERT_EQ(event.payload[b], static_cast<uint8_t>(i));
  }
  // SubscribeAndAnswer already took the subscribe reply, so the stream carries nothing but event
  // data.
  EXPECT_TRUE(reader.answers.empty());
}

TEST_F(EventServerTest, EventLargerThanTheRoomLeftContinuesInTheNextChunk) {
  // With a flush interval of 0, the update below sends nothing; only the disabling update flushes.
  TestProvider& provider = NewProvider(1, 1, /*flushIntervalInMs=*/0);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(5);
  ASSERT_EQ(SubscribeAndAnswer(session, 1), Result::Success);

  // The first event nearly fills a chunk; the second needs the next one; the third spans three.
  const size_t sizes[] = {65000, 1000, 150000};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> data(sizes[i]);
    // Each byte depends on its offset and on the event, so a misplaced or mixed-up piece fails the
    // comparison.
    for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(b * 7 + i);
    ASSERT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, data.data(), data.size()), Result::Success);
  }
  // Nothing is sent before a flush.
  Update(session);
  EXPECT_TRUE(session->TakeSent().empty());
  // Disabling flushes.
  ASSERT_EQ(m_server.ApplyProviderUpdate({1, 0, 0, {}}), Result::Success);
  StreamReader reader;
  PumpUntil(session, reader, 3);
  ASSERT_EQ(reader.events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(reader.events[i].payload.size(), sizes[i]);
    for (size_t b = 0; b < sizes[i]; ++b)
      ASSERT_EQ(reader.events[i].payload[b], static_cast<uint8_t>(b * 7 + i));
  }
}

TEST_F(EventServerTest, FailedSendsAreRetriedWithoutLossOrDuplication) {
  TestProvider& provider = NewProvider(3, 1);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(9);
  ASSERT_EQ(SubscribeAndAnswer(session, 3), Result::Success);
  // Set after the subscribe reply, so the failed sends fall only on event chunks.
  session->FailEvery(3);
  for (uint32_t i = 0; i < 2000; ++i) {
    // Each event carries only its index, as a 4-byte header. Order, loss and duplicates all show
    // in the values read back.
    ASSERT_EQ(provider.WriteEventWithHeader(0, &i, sizeof(i), nullptr, 0), Result::Success);
  }
  StreamReader reader;
  PumpUntil(session, reader, 2000);
  ASSERT_EQ(reader.events.size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) {
    uint32_t value = 0;
    memcpy(&value, reader.events[i].payload.data(), sizeof(value));
    ASSERT_EQ(value, i);
  }
}

TEST_F(EventServerTest, UnknownRequestsKeepTheSessionServed) {
  TestProvider& provider = NewProvider(4, 1);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(11);
  // None of these ids gets a reply, nor does the empty request below. The session must still
  // answer a later subscribe.
  for (int id : {0, 2, 4, 6, 7, 9, 11, 255}) {
    session->PushRequest(Request(static_cast<EventMessage>(id)));
    Update(session);
  }
  session->PushRequest({});
  Update(session);
  EXPECT_TRUE(session->TakeSent().empty());
  EXPECT_EQ(SubscribeAndAnswer(session, 4), Result::Success);
}

TEST_F(EventServerTest, SubscriptionRules) {
  TestProvider& first = NewProvider(1, 1);
  TestProvider& second = NewProvider(2, 1);
  ASSERT_EQ(m_server.RegisterProvider(&first), Result::Success);
  ASSERT_EQ(m_server.RegisterProvider(&second), Result::Success);
  auto a = Open(1);
  auto b = Open(2);
  // Provider 99 is not registered.
  EXPECT_EQ(SubscribeAndAnswer(a, 99), Result::Unavailable);
  ASSERT_EQ(SubscribeAndAnswer(a, 1), Result::Success);
  EXPECT_EQ(SubscribeAndAnswer(b, 1), Result::Unavailable) << "a provider has one subscriber";
  EXPECT_EQ(SubscribeAndAnswer(a, 2), Result::Unavailable) << "a session subscribes once";
  // Refused subscriptions enable nothing.
  EXPECT_EQ(second.enables, 0);

  // A subscribe request too short to name a provider.
  b->PushRequest(Request(EventMessage::SubscribeToProviderRequest));
  Update(b);
  auto sent = b->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  Result result = Result::Success;
  ASSERT_EQ(DecodeResultResponse(sent[0], EventMessage::SubscribeToProviderResponse, result),
            Result::Success);
  // The server answers Error instead of dropping the request, and b is still free to subscribe.
  EXPECT_EQ(result, Result::Error);
  EXPECT_EQ(SubscribeAndAnswer(b, 2), Result::Success);
}

TEST_F(EventServerTest, UnsubscribeAndSessionEndDisableOnce) {
  TestProvider& provider = NewProvider(6, 1);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);

  auto a = Open(1);
  ASSERT_EQ(SubscribeAndAnswer(a, 6), Result::Success);
  // Unsubscribing disables the provider and clears the session's user data.
  a->PushRequest(Request(EventMessage::UnsubscribeFromProviderRequest));
  Update(a);
  EXPECT_EQ(provider.disables, 1);
  EXPECT_EQ(a->GetUserData(), nullptr);
  // An unsubscribed session is answered Unavailable until it ends; ending it changes nothing.
  a->TakeSent();
  Update(a);
  auto sent = a->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  Result result = Result::Success;
  ASSERT_EQ(DecodeResultResponse(sent[0], EventMessage::SubscribeToProviderResponse, result),
            Result::Success);
  EXPECT_EQ(result, Result::Unavailable);
  End(a);
  EXPECT_EQ(provider.disables, 1);

  auto b = Open(2);
  ASSERT_EQ(SubscribeAndAnswer(b, 6), Result::Success);
  EXPECT_EQ(provider.enables, 2);
  // An event is written but not yet sent when b ends. Ending still disables the provider, and
  // later writes are Rejected because it stays registered.
  ASSERT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "abc", 3), Result::Success);
  End(b);
  EXPECT_EQ(provider.disables, 2);
  EXPECT_FALSE(provider.IsEnabled());
  EXPECT_EQ(b->GetUserData(), nullptr);
  EXPECT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "abc", 3), Result::Rejected);
}

TEST_F(EventServerTest, PendingLimitAndProviderAvailabilityGateNewSessions) {
  // probe is only offered to AcceptSession and is never established.
  auto probe = SharedPointer<MemorySession>::Create(GenericAllocCb, 999u);
  const SharedPointer<ISession> probeBase = probe;
  EXPECT_FALSE(m_server.AcceptSession(probeBase)) << "no provider";
  TestProvider& provider = NewProvider(1, 1);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  std::vector<SharedPointer<MemorySession>> sessions;
  // Opens exactly kMaxPendingSessions sessions, none of them subscribed.
  for (uint32_t i = 0; i < kMaxPendingSessions; ++i) sessions.push_back(Open(i + 1));
  EXPECT_FALSE(m_server.AcceptSession(probeBase)) << "16 pending";
  // Ending one pending session frees a slot for the probe.
  End(sessions.back());
  sessions.pop_back();
  EXPECT_TRUE(m_server.AcceptSession(probeBase));
  // A subscription leaves the pending list but takes the only free provider.
  ASSERT_EQ(SubscribeAndAnswer(sessions[0], 1), Result::Success);
  EXPECT_FALSE(m_server.AcceptSession(probeBase)) << "every provider has a subscriber";
}

TEST_F(EventServerTest, UnregisteringASubscribedProviderReleasesItsRecord) {
  TestProvider& provider = NewProvider(8, 1);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(3);
  ASSERT_EQ(SubscribeAndAnswer(session, 8), Result::Success);
  ASSERT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "abc", 3), Result::Success);
  ASSERT_EQ(m_server.UnregisterProvider(&provider), Result::Success);
  // Unregistering detaches the subscription: the session's user data is cleared. The provider, no
  // longer registered, answers Unavailable.
  EXPECT_EQ(session->GetUserData(), nullptr);
  EXPECT_EQ(provider.WriteEventWithHeader(0, nullptr, 0, "abc", 3), Result::Unavailable);
  // Update and End still run after the provider has gone.
  Update(session);
  End(session);
}

// Two writers and the update thread at once; each writer's events arrive once, in order.
TEST_F(EventServerTest, ConcurrentWritersKeepTheirOrder) {
  TestProvider& provider = NewProvider(2, 2);
  ASSERT_EQ(m_server.RegisterProvider(&provider), Result::Success);
  auto session = Open(1);
  ASSERT_EQ(SubscribeAndAnswer(session, 2), Result::Success);
  constexpr uint32_t kPerThread = 20000;
  std::atomic<bool> writersDone{false};
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 2; ++t) {
    // Writer t writes to event id t. Even i sends {i, t} as 8 bytes; odd i sends only i, as 4
    // bytes. A write that does not succeed is retried until it does.
    writers.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const uint32_t value[2] = {i, t};
        while (provider.WriteEventWithHeader(t, nullptr, 0, value, (i % 2 == 0) ? 8 : 4) != Result::Success) {
          std::this_thread::yield();
        }
      }
    });
  }
  StreamReader reader;
  // Only this thread touches reader until it is joined. It spins without yielding while the
  // writers run, yields once they are done, and is bounded at 2,000,000 rounds.
  std::thread updater([&] {
    for (int round = 0; round < 2'000'000 && reader.events.size() < 2 * kPerThread && !reader.broken;
         ++round) {
      Update(session);
      reader.Take(session->TakeSent());
      if (writersDone) std::this_thread::yield();
    }
  });
  for (auto& writer : writers) writer.join();
  writersDone = true;
  updater.join();
  ASSERT_FALSE(reader.broken);
  ASSERT_EQ(reader.events.size(), 2 * kPerThread);
  uint32_t next[2] = {0, 0};
  for (const Event& event : reader.events) {
    ASSERT_LT(event.id, 2u);
    // value[1] starts as the event id, so a 4-byte event passes the writer check whenever value[0]
    // is in order.
    uint32_t value[2] = {0, event.id};
    ASSERT_LE(event.payload.size(), sizeof(value));
    memcpy(value, event.payload.data(), event.payload.size());
    // next holds the expected i for each writer, so any loss, duplicate or reordering within one
    // writer fails here.
    ASSERT_EQ(value[0], next[event.id]++);
    ASSERT_EQ(value[1], event.id);
  }
}

}  // namespace
}  // namespace Tarvek::EventProtocol
