// The event server and its C interface against a tool on a live router: provider lists and
// updates through transfer blocks, subscriptions, and a reassembled stream of many events
// written from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocols/event_server.h"
#include "protocols/tk_event_server.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "testing/events/event_tool.h"

namespace Tarvek::Testing {
namespace {

using namespace EventProtocol;

// Bound in milliseconds for opening tools, for queries and subscriptions, and for every WaitFor on
// the callback counts; the large stream test uses its own 90-second deadline instead.
constexpr uint32_t kTimeoutMs = 5000;

// Enable and disable calls of one provider, waited on with a bound.
struct CallbackCounts {
  // Guards both counters, because the server calls the callbacks on its own threads while the test
  // thread reads them.
  std::mutex mutex;
  // Notified after every increment so that WaitFor re-checks its predicate.
  std::condition_variable changed;
  int enables = 0;
  int disables = 0;

  // Static trampolines that match the C callback signature; userdata is the CallbackCounts pointer
  // handed over as pUserdata.
  static void OnEnable(void* userdata) { static_cast<CallbackCounts*>(userdata)->Bump(true); }
  static void OnDisable(void* userdata) { static_cast<CallbackCounts*>(userdata)->Bump(false); }
  // Counts under the lock, then wakes every waiter.
  void Bump(bool enable) {
    std::lock_guard lock(mutex);
    (enable ? enables : disables)++;
    changed.notify_all();
  }
  // Waits for exact equality, not for at least these counts, so a surplus call also fails. For
  // example, a second enable makes WaitFor(1, 0) false once the bound passes. It returns false on
  // timeout.
  bool WaitFor(int wantEnables, int wantDisables) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                            [&] { return enables == wantEnables && disables == wantDisables; });
  }
  // Snapshot taken under the lock; tests use it to assert that a provider was never called, for
  // example (0, 0).
  std::pair<int, int> Get() {
    std::lock_guard lock(mutex);
    return {enables, disables};
  }
};

// Each test gets a fresh router, a server-type connection, an event server on that connection, and
// a registered channel for the tool side.
class EventStreamTest : public ::testing::Test {
 protected:
  // The order matters: the router must be up before the connection, and the event server needs the
  // connection. The tool channel registers last.
  void SetUp() override {
    ASSERT_TRUE(m_router.IsRunning());
    TKNetConnectionInfo info = {};
    info.type = TK_NET_CLIENT_TYPE_SERVER;
    info.pDescription = "event test server";
    info.port = m_router.Port();
    info.timeoutInMs = 2000;
    ASSERT_EQ(tkNetCreateConnection(&info, &m_connection), TK_RESULT_SUCCESS);
    // Only the connection handle is set; the rest of the create info is value-initialized.
    TKEventServerCreateInfo serverInfo = {m_connection};
    ASSERT_EQ(tkEventServerCreate(&serverInfo, &m_server), TK_RESULT_SUCCESS);
    ChannelOptions options;
    options.port = m_router.Port();
    options.description = "event test tool";
    m_tool = CreateRegisteredChannel(options);
    ASSERT_NE(m_tool, nullptr);
  }

  // Destruction runs in reverse: providers first, then the server, then the connection. Only
  // providers recorded in m_providers are destroyed here.
  void TearDown() override {
    for (TKEventProvider_t provider : m_providers) tkEventServerDestroyProvider(provider);
    tkEventServerDestroy(m_server);
    tkNetDestroyConnection(m_connection);
  }

  // Uses EXPECT rather than ASSERT so it can return from a non-void function. A failed creation
  // returns nullptr and is not recorded for TearDown.
  TKEventProvider_t CreateProvider(uint32_t id, uint32_t numEvents, CallbackCounts* counts) {
    TKEventProviderCreateInfo info = {};
    info.hServer = m_server;
    info.providerId = id;
    info.numEvents = numEvents;
    info.pfnEnable = &CallbackCounts::OnEnable;
    info.pfnDisable = &CallbackCounts::OnDisable;
    info.pUserdata = counts;
    strcpy(info.name, "test provider");
    TKEventProvider_t provider = nullptr;
    EXPECT_EQ(tkEventServerCreateProvider(&info, &provider), TK_RESULT_SUCCESS);
    if (provider != nullptr) m_providers.push_back(provider);
    return provider;
  }

  // Callbacks may still run while a test's tools close, so the counts live as long as the fixture.
  CallbackCounts& NewCounts() { return m_counts.emplace_back(); }

  // The tool talks over the fixture's channel to the client id of m_connection, where the event
  // server lives. A failed Open is reported, but the tool is still returned.
  std::unique_ptr<EventTool> OpenTool() {
    auto tool = std::make_unique<EventTool>(*m_tool, tkNetQueryClientId(m_connection));
    EXPECT_EQ(tool->Open(kTimeoutMs), Result::Success);
    return tool;
  }

  // A deque keeps the references returned by NewCounts valid across later emplace_back calls.
  // Declared first, it is destroyed after the router and the tool channel.
  std::deque<CallbackCounts> m_counts;
  TestRouter m_router;
  TKNetConnection_t m_connection = nullptr;
  TKEventServer_t m_server = nullptr;
  std::vector<TKEventProvider_t> m_providers;
  ChannelPtr m_tool;
};

// The expected word counts match one state word per 32 events rounded up: 40 events give 2 words
// and 1 event gives 1.
TEST_F(EventStreamTest, ProviderListDescribesEveryProviderWithItsEventStateWords) {
  CallbackCounts& a = NewCounts();
  CallbackCounts& b = NewCounts();
  CreateProvider(0x100, 40, &a);
  CreateProvider(0x200, 1, &b);
  auto tool = OpenTool();
  Result answer = Result::Error;
  std::vector<ProviderListEntry> providers;
  ASSERT_EQ(tool->QueryProviders(&answer, &providers, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  ASSERT_EQ(providers.size(), 2u);
  for (const auto& entry : providers) {
    // The list order is not relied on; each entry is matched by id, and any id other than 0x100 is
    // checked against the second provider.
    const bool isA = entry.header.providerId == 0x100;
    EXPECT_EQ(entry.header.numEvents, isA ? 40u : 1u);
    EXPECT_EQ(entry.eventStateWords, isA ? 2u : 1u);
    EXPECT_EQ(entry.header.isEnabled, 0);
    EXPECT_EQ(entry.header.isSupported, 1);
    EXPECT_EQ(entry.header.eventDescriptionDataSize, 0u);
  }
  // A second query answers with a fresh block.
  ASSERT_EQ(tool->QueryProviders(&answer, &providers, kTimeoutMs), Result::Success);
  EXPECT_EQ(providers.size(), 2u);
}

// The answer to ApplyProviderUpdates is Error until a block is allocated. One block id then serves
// every later push. Updates ahead of a bad entry take effect, and the bad entry and everything
// after it do not.
TEST_F(EventStreamTest, UpdateBlocksEnableAndDisableAndStopAtAnUnknownProvider) {
  CallbackCounts& a = NewCounts();
  CallbackCounts& b = NewCounts();
  CreateProvider(1, 4, &a);
  CreateProvider(2, 4, &b);
  auto tool = OpenTool();
  Result answer = Result::Error;
  ASSERT_EQ(tool->ApplyProviderUpdates(&answer, kTimeoutMs), Result::Success);
  EXPECT_EQ(answer, Result::Error) << "no update block yet";

  uint32_t blockId = 0;
  ASSERT_EQ(tool->AllocateProviderUpdates(&answer, &blockId, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  ASSERT_NE(blockId, 0u);

  std::vector<uint8_t> updates;
  EventTool::AppendUpdate(updates, 1, true, /*dataSize=*/5);
  ASSERT_EQ(tool->PushBlock(blockId, updates, kTimeoutMs), Result::Success);
  ASSERT_EQ(tool->ApplyProviderUpdates(&answer, kTimeoutMs), Result::Success);
  EXPECT_EQ(answer, Result::Success);
  EXPECT_TRUE(a.WaitFor(1, 0));
  std::vector<ProviderListEntry> providers;
  ASSERT_EQ(tool->QueryProviders(&answer, &providers, kTimeoutMs), Result::Success);
  // Only provider 1 is enabled; provider 2 still reports 0.
  for (const auto& entry : providers) EXPECT_EQ(entry.header.isEnabled, entry.header.providerId == 1 ? 1 : 0);

  // The same block takes the next push; nothing after the unknown provider is applied.
  updates.clear();
  // The disable of provider 1 comes before the unknown id, so it is applied; the enable of
  // provider 2 comes after it and is not.
  EventTool::AppendUpdate(updates, 1, false);
  EventTool::AppendUpdate(updates, 0xDEAD, true);
  EventTool::AppendUpdate(updates, 2, true);
  ASSERT_EQ(tool->PushBlock(blockId, updates, kTimeoutMs), Result::Success);
  ASSERT_EQ(tool->ApplyProviderUpdates(&answer, kTimeoutMs), Result::Success);
  EXPECT_EQ(answer, Result::Error);
  EXPECT_TRUE(a.WaitFor(1, 1));
  EXPECT_EQ(b.Get(), std::make_pair(0, 0));

  // A truncated update is refused the same way.
  updates.clear();
  EventTool::AppendUpdate(updates, 2, true);
  // Drops the last byte, so the only update is incomplete.
  updates.resize(updates.size() - 1);
  ASSERT_EQ(tool->PushBlock(blockId, updates, kTimeoutMs), Result::Success);
  ASSERT_EQ(tool->ApplyProviderUpdates(&answer, kTimeoutMs), Result::Success);
  EXPECT_EQ(answer, Result::Error);
  EXPECT_EQ(b.Get(), std::make_pair(0, 0));
}

// What one writer thread puts into event `thread`: an 8-byte header {thread, seq}, then data.
size_t DataSizeOf(uint32_t seq) { return (seq % 10000 == 9999) ? 70000 : (seq % 97) * 13; }
// The byte depends on thread, seq and offset, so swapped, shifted or mixed payloads fail the
// comparison. For thread 1, seq 2, offset 3: 62 + 3 + 1 = 66.
uint8_t DataByte(uint32_t thread, uint32_t seq, size_t b) {
  return static_cast<uint8_t>(seq * 31 + b + thread);
}

// Checks the stream as the tool reassembles it.
struct StreamCheck {
  // Expected in every provider token.
  uint32_t providerId = 0;
  // Counts data tokens that passed every check; it also labels failure messages and ends the pump
  // loop.
  uint64_t events = 0;
  // Next expected seq for each writer thread, indexed by the event id.
  uint32_t nextSeq[2] = {0, 0};
  // Starts at -1, so the first data token must carry index 0.
  int64_t lastIndex = -1;
  uint64_t providerTokens = 0;
  uint64_t timingTokens = 0;
  uint64_t lastProviderTimestamp = 0;
  uint64_t streamTime = 0;   // provider timestamp plus the deltas since, in units of 32 ticks
  bool afterTiming = false;  // a timing token must be followed by a data token
  std::string failure;

  // Keeps only the first failure, since later mismatches usually follow from it.
  void Fail(const std::string& what) {
    if (failure.empty()) failure = what + " at event " + std::to_string(events);
  }

  // A provider token resets the stream clock to its own timestamp. A Timestamp token replaces the
  // clock and a TimeDelta token adds to it. A data token must follow each timing token, and its
  // payload is checked against what the writers produced.
  void OnToken(const DecodedToken& token) {
    // Checked only until something has been counted, so only the first token must be a provider
    // token.
    if (events == 0 && providerTokens == 0 && token.type != EventTokenType::Provider)
      Fail("stream without preamble");
    switch (token.type) {
      case EventTokenType::Provider:
        if (afterTiming) Fail("timing token before a provider token");
        if (token.provider.providerId != providerId) Fail("wrong provider id");
        if (token.provider.frequency != Platform::QueryTimestampFrequency()) Fail("wrong frequency");
        if (token.provider.timestamp < lastProviderTimestamp) Fail("provider timestamps go back");
        lastProviderTimestamp = streamTime = token.provider.timestamp;
        ++providerTokens;
        return;
      case EventTokenType::Timestamp:
      case EventTokenType::TimeDelta:
        if (afterTiming) Fail("two timing tokens in a row");
        afterTiming = true;
        ++timingTokens;
        streamTime =
            token.type == EventTokenType::Timestamp ? token.timestamp.timestamp : streamTime + token.delta;
        return;
      case EventTokenType::Data:
        break;
    }
    afterTiming = false;
    // Indices count data tokens across both threads and must rise by exactly one each time.
    if (static_cast<int64_t>(token.data.index) != lastIndex + 1) Fail("event index skipped");
    lastIndex = token.data.index;
    uint32_t header[2] = {};
    // Returning early leaves events unchanged, so the pump loop then stops on failure rather than
    // on the count.
    if (token.payload.size() < sizeof(header)) return Fail("short payload");
    memcpy(header, token.payload.data(), sizeof(header));
    const uint32_t thread = header[0], seq = header[1];
    // The thread > 1 test keeps the nextSeq index in range. The event id must equal the thread,
    // because each writer emits with its thread number as the id.
    if (thread > 1 || token.data.id != thread) return Fail("wrong event id");
    // Post-increment: the comparison uses the old value, and the expectation advances even on a
    // mismatch.
    if (seq != nextSeq[thread]++) return Fail("out of order or duplicated");
    const size_t dataSize = DataSizeOf(seq);
    if (token.payload.size() != sizeof(header) + dataSize) return Fail("wrong payload size");
    for (size_t b = 0; b < dataSize; ++b) {
      if (token.payload[sizeof(header) + b] != DataByte(thread, seq, b)) return Fail("corrupted payload");
    }
    ++events;
  }
};

// Sizes follow DataSizeOf. Most payloads hold (seq % 97) * 13 bytes, from 0 to 1248, and every seq
// ending in 9999 carries 70000 bytes, five such events per thread. This exercises reassembly of
// large events.
TEST_F(EventStreamTest, HundredThousandEventsFromTwoThreadsArriveOnceAndInOrder) {
  constexpr uint32_t kPerThread = 50000;
  CallbackCounts& counts = NewCounts();
  TKEventProvider_t provider = CreateProvider(0x51, 2, &counts);
  auto tool = OpenTool();
  StreamCheck check;
  check.providerId = 0x51;
  EventStreamParser parser([&](const DecodedToken& token) { check.OnToken(token); });
  // The parser is attached before subscribing, so no token arrives without it.
  tool->SetStreamParser(&parser);
  Result answer = Result::Error;
  ASSERT_EQ(tool->Subscribe(0x51, &answer, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  // Subscribing fires the enable callback exactly once.
  EXPECT_TRUE(counts.WaitFor(1, 0));

  // Holds the last failing result from either writer; the pump loop stops as soon as it is set.
  std::atomic<TK_RESULT> emitFailure{TK_RESULT_SUCCESS};
  std::vector<std::thread> writers;
  for (uint32_t thread = 0; thread < 2; ++thread) {
    // thread is captured by value; provider, emitFailure and the limits are shared by reference.
    writers.emplace_back([&, thread] {
      std::vector<uint8_t> data;
      for (uint32_t seq = 0; seq < kPerThread; ++seq) {
        // These 8 bytes form the header that StreamCheck reads back as {thread, seq}.
        const uint32_t header[2] = {thread, seq};
        data.resize(DataSizeOf(seq));
        for (size_t b = 0; b < data.size(); ++b) data[b] = DataByte(thread, seq, b);
        const TK_RESULT result = tkEventServerEmitWithHeader(
            provider, thread, sizeof(header), header, data.size(), data.empty() ? nullptr : data.data());
        if (result != TK_RESULT_SUCCESS) {
          emitFailure = result;
          return;
        }
      }
    });
  }
  // The whole stream must arrive within 90 seconds.
  const uint64_t deadline = Platform::GetCurrentTimeInMs() + 90000;
  while (check.events < 2 * kPerThread && check.failure.empty() && !parser.IsBroken() &&
         Platform::GetCurrentTimeInMs() < deadline && emitFailure == TK_RESULT_SUCCESS) {
    // Success and NotReady are both accepted; any other result ends the test.
    const Result result = tool->Pump(100);
    ASSERT_TRUE(result == Result::Success || result == Result::NotReady) << ResultToString(result);
  }
  // Joined before any assertion, so no writer outlives the locals it captured.
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(emitFailure, TK_RESULT_SUCCESS);
  ASSERT_FALSE(parser.IsBroken());
  ASSERT_EQ(check.failure, "");
  EXPECT_EQ(check.events, 2u * kPerThread);
  EXPECT_GE(check.providerTokens, 1u);
  EXPECT_GE(check.timingTokens, 1u);
  // Deltas in the wrong unit would carry the stream's clock past the real one.
  EXPECT_LE(check.streamTime, Platform::QueryTimestamp() >> 5);
  // The stream clock cannot fall below the last provider timestamp, because deltas only add to it.
  EXPECT_GE(check.streamTime, check.lastProviderTimestamp);

  ASSERT_EQ(tool->Unsubscribe(), Result::Success);
  EXPECT_TRUE(counts.WaitFor(1, 1));
  // After unsubscribing, the disable callback has run and emits are refused.
  EXPECT_EQ(tkEventServerEmit(provider, 0, 0, nullptr), TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED);
}

TEST_F(EventStreamTest, SessionEndDisablesTheSubscribedProviderOnce) {
  CallbackCounts& counts = NewCounts();
  TKEventProvider_t provider = CreateProvider(9, 1, &counts);
  auto tool = OpenTool();
  Result answer = Result::Error;
  ASSERT_EQ(tool->Subscribe(9, &answer, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  ASSERT_EQ(tkEventServerEmit(provider, 0, 3, "abc"), TK_RESULT_SUCCESS);
  // Destroying the tool ends its session; the server then disables the provider exactly once.
  tool.reset();
  EXPECT_TRUE(counts.WaitFor(1, 1));
  EXPECT_EQ(tkEventServerEmit(provider, 0, 3, "abc"), TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED);

  // The provider is free again for the next tool.
  auto next = OpenTool();
  ASSERT_EQ(next->Subscribe(9, &answer, kTimeoutMs), Result::Success);
  EXPECT_EQ(answer, Result::Success);
  // The new subscription brings the counts to two enables and one disable.
  EXPECT_TRUE(counts.WaitFor(2, 1));
}

// Argument checks come before the enabled check, so a bad pointer and size pair is refused even
// while the provider is disabled. The disabled check comes before the event id check, so id 2, out
// of range for two events, reports disabled until a tool subscribes.
TEST_F(EventStreamTest, EmitChecksComeInTheirStatedOrder) {
  CallbackCounts& counts = NewCounts();
  TKEventProvider_t provider = CreateProvider(3, 2, &counts);
  const uint32_t word = 7;
  struct Case {
    const char* name;
    uint32_t eventId;
    size_t headerSize;
    const void* header;
    size_t dataSize;
    const void* data;
    TK_RESULT whileDisabled;
    TK_RESULT whileEnabled;
  };
  const Case cases[] = {
      {"unknown event", 2, 0, nullptr, 0, nullptr, TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED,
       TK_RESULT_TK_EVENT_EMIT_INVALID_EVENT_ID},
      {"data size without pointer", 0, 0, nullptr, 4, nullptr, TK_RESULT_COMMON_INVALID_PARAMETER,
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"data pointer without size", 0, 0, nullptr, 0, &word, TK_RESULT_COMMON_INVALID_PARAMETER,
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"header size without pointer", 0, 4, nullptr, 0, nullptr, TK_RESULT_COMMON_INVALID_PARAMETER,
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"empty event", 1, 0, nullptr, 0, nullptr, TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED,
       TK_RESULT_SUCCESS},
      {"header and data", 1, 4, &word, 4, &word, TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED,
       TK_RESULT_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tkEventServerEmitWithHeader(provider, c.eventId, c.headerSize, c.header, c.dataSize, c.data),
              c.whileDisabled)
        << c.name;
  }
  // TestEmit follows the same order: disabled wins even over an out-of-range id.
  EXPECT_EQ(tkEventServerTestEmit(provider, 0), TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED);
  EXPECT_EQ(tkEventServerTestEmit(provider, 2), TK_RESULT_TK_EVENT_EMIT_PROVIDER_DISABLED);

  auto tool = OpenTool();
  Result answer = Result::Error;
  ASSERT_EQ(tool->Subscribe(3, &answer, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  ASSERT_TRUE(counts.WaitFor(1, 0));
  for (const Case& c : cases) {
    EXPECT_EQ(tkEventServerEmitWithHeader(provider, c.eventId, c.headerSize, c.header, c.dataSize, c.data),
              c.whileEnabled)
        << c.name;
  }
  EXPECT_EQ(tkEventServerEmit(provider, 1, sizeof(word), &word), TK_RESULT_SUCCESS);
  EXPECT_EQ(tkEventServerTestEmit(provider, 1), TK_RESULT_SUCCESS);
  EXPECT_EQ(tkEventServerTestEmit(provider, 2), TK_RESULT_TK_EVENT_EMIT_INVALID_EVENT_ID);
  // A null provider handle is refused by both calls.
  EXPECT_EQ(tkEventServerEmit(nullptr, 0, 0, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(tkEventServerTestEmit(nullptr, 0), TK_RESULT_COMMON_INVALID_PARAMETER);
}

TEST_F(EventStreamTest, CreationChecksArgumentsAndLeavesNothingOnFailure) {
  EXPECT_EQ(tkEventServerQueryVersion().major, 0u);
  EXPECT_EQ(tkEventServerQueryVersion().minor, 3u);
  EXPECT_EQ(tkEventServerQueryVersion().patch, 0u);
  EXPECT_STREQ(tkEventServerQueryVersionString(), "0.3.0");

  TKEventServer_t server = nullptr;
  TKEventServerCreateInfo serverInfo = {};
  EXPECT_EQ(tkEventServerCreate(nullptr, &server), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(tkEventServerCreate(&serverInfo, &server), TK_RESULT_COMMON_INVALID_PARAMETER);
  serverInfo.hConnection = m_connection;
  EXPECT_EQ(tkEventServerCreate(&serverInfo, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  // One event server per connection.
  EXPECT_EQ(tkEventServerCreate(&serverInfo, &server), TK_RESULT_TK_GENERIC_ENTRY_EXISTS);
  // Failed calls leave the out handle null.
  EXPECT_EQ(server, nullptr);
  // Destroying null handles must be accepted without effect.
  tkEventServerDestroy(nullptr);
  tkEventServerDestroyProvider(nullptr);

  TKEventProviderCreateInfo valid = {};
  valid.hServer = m_server;
  valid.providerId = 5;
  valid.numEvents = 1;
  struct Case {
    const char* name;
    void (*spoil)(TKEventProviderCreateInfo&);
  };
  // Each case spoils one field of an otherwise valid info.
  const Case cases[] = {
      {"no server", [](TKEventProviderCreateInfo& i) { i.hServer = nullptr; }},
      {"id 0", [](TKEventProviderCreateInfo& i) { i.providerId = 0; }},
      {"no events", [](TKEventProviderCreateInfo& i) { i.numEvents = 0; }},
  };
  // Shared across every failing call and checked once afterwards to still be null.
  TKEventProvider_t provider = nullptr;
  for (const Case& c : cases) {
    TKEventProviderCreateInfo info = valid;
    c.spoil(info);
    EXPECT_EQ(tkEventServerCreateProvider(&info, &provider), TK_RESULT_COMMON_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(tkEventServerCreateProvider(nullptr, &provider), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(tkEventServerCreateProvider(&valid, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(provider, nullptr);

  ASSERT_EQ(tkEventServerCreateProvider(&valid, &provider), TK_RESULT_SUCCESS);
  TKEventProvider_t duplicate = nullptr;
  // A duplicate provider id fails with TK_RESULT_UNKNOWN, and the out handle stays null.
  EXPECT_EQ(tkEventServerCreateProvider(&valid, &duplicate), TK_RESULT_UNKNOWN);
  EXPECT_EQ(duplicate, nullptr);
  // Only the first is listed, and its id is free again once it is gone.
  auto tool = OpenTool();
  Result answer = Result::Error;
  std::vector<ProviderListEntry> providers;
  ASSERT_EQ(tool->QueryProviders(&answer, &providers, kTimeoutMs), Result::Success);
  EXPECT_EQ(providers.size(), 1u);
  tkEventServerDestroyProvider(provider);
  ASSERT_EQ(tkEventServerCreateProvider(&valid, &provider), TK_RESULT_SUCCESS);
  // Recorded so that TearDown destroys the recreated provider.
  m_providers.push_back(provider);
}

// The tools open sessions but none subscribe, so all stay pending.
TEST_F(EventStreamTest, SeventeenthSessionIsRefusedWhileSixteenArePending) {
  CallbackCounts& counts = NewCounts();
  CreateProvider(1, 1, &counts);
  std::vector<std::unique_ptr<EventTool>> tools;
  for (size_t i = 0; i < kMaxPendingSessions; ++i) tools.push_back(OpenTool());

  SharedPointer<ISession> refused;
  // A raw session to the fixture server's client id, set up without an EventTool.
  EstablishSessionInfo info{static_cast<uint8_t>(kProtocol), kMinVersion, kMaxVersion,
                            tkNetQueryClientId(m_connection), "seventeenth"};
  // Establishing the session itself succeeds; the refusal shows as a disconnection whose close
  // reason is Rejected.
  ASSERT_EQ(m_tool->EstablishSessionForClient(&refused, info), Result::Success);
  ASSERT_EQ(refused->WaitForDisconnection(kTimeoutMs), Result::Success);
  EXPECT_EQ(StaticPointerCast<Session>(refused)->GetCloseReason(), Result::Rejected);

  // A subscription leaves the pending list, which makes room.
  Result answer = Result::Error;
  ASSERT_EQ(tools[0]->Subscribe(1, &answer, kTimeoutMs), Result::Success);
  ASSERT_EQ(answer, Result::Success);
  CallbackCounts& other = NewCounts();
  CreateProvider(2, 1, &other);
  EventTool next(*m_tool, tkNetQueryClientId(m_connection));
  EXPECT_EQ(next.Open(kTimeoutMs), Result::Success);
}

}  // namespace
}  // namespace Tarvek::Testing

namespace Tarvek::Testing {
namespace {

// The router host runs an event server on its internal client; modules' providers live there.
TEST(RouterHostEventServerTest, InternalClientStreamsEventsOfAHostProvider) {
  TestRouter router;
  ASSERT_TRUE(router.IsRunning());
  // The host's own server, not one created by the test.
  TKEventServer_t server = router.Host()->GetEventServer();
  ASSERT_NE(server, nullptr);
  ChannelOptions options;
  options.port = router.Port();
  ChannelPtr channel = CreateRegisteredChannel(options);
  ASSERT_NE(channel, nullptr);
  // Sessions go to the host's internal client id.
  const ClientId host = tkNetQueryClientId(router.Host()->GetInternalConnection());

  // With no provider the server refuses event sessions at once.
  SharedPointer<ISession> refused;
  EstablishSessionInfo info{static_cast<uint8_t>(kProtocol), kMinVersion, kMaxVersion, host, "refused"};
  ASSERT_EQ(channel->EstablishSessionForClient(&refused, info), Result::Success);
  ASSERT_EQ(refused->WaitForDisconnection(kTimeoutMs), Result::Success);
  EXPECT_EQ(StaticPointerCast<Session>(refused)->GetCloseReason(), Result::Rejected);

  // Declared before the provider, so it outlives every callback up to the destruction of the
  // provider.
  CallbackCounts counts;
  TKEventProviderCreateInfo providerInfo = {};
  providerInfo.hServer = server;
  providerInfo.providerId = 0x5157;
  providerInfo.numEvents = 1;
  providerInfo.pfnEnable = &CallbackCounts::OnEnable;
  providerInfo.pfnDisable = &CallbackCounts::OnDisable;
  providerInfo.pUserdata = &counts;
  TKEventProvider_t provider = nullptr;
  ASSERT_EQ(tkEventServerCreateProvider(&providerInfo, &provider), TK_RESULT_SUCCESS);
  {
    // Scoped so the session ends before the provider is destroyed.
    EventTool tool(*channel, host);
    uint64_t events = 0;
    // Counts only data tokens; the other token types are ignored.
    EventStreamParser parser([&](const DecodedToken& token) {
      if (token.type == EventTokenType::Data) ++events;
    });
    // Here the parser is attached before Open, not after it as in the fixture tests.
    tool.SetStreamParser(&parser);
    ASSERT_EQ(tool.Open(kTimeoutMs), Result::Success);
    Result answer = Result::Error;
    ASSERT_EQ(tool.Subscribe(0x5157, &answer, kTimeoutMs), Result::Success);
    ASSERT_EQ(answer, Result::Success);
    // Ten 4-byte events with id 0.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(tkEventServerEmit(provider, 0, sizeof(i), &i), TK_RESULT_SUCCESS);
    const uint64_t deadline = Platform::GetCurrentTimeInMs() + kTimeoutMs;
    while (events < 10 && Platform::GetCurrentTimeInMs() < deadline) (void)tool.Pump(100);
    EXPECT_EQ(events, 10u);
    ASSERT_EQ(tool.Unsubscribe(), Result::Success);
    // Unsubscribing brings the counts to one enable and one disable.
    EXPECT_TRUE(counts.WaitFor(1, 1));
  }
  // Providers go before the host's servers do.
  tkEventServerDestroyProvider(provider);
}

}  // namespace
}  // namespace Tarvek::Testing
