// Sessions over the local socket, whose kernel queue holds only a few datagrams
// (net.unix.max_dgram_qlen, 10 by default): full-window streams must keep moving, and a long
// two-way run must neither hang nor lose a byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/session.h"
#include "platform/clock.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"

namespace Tarvek {
namespace {

using Testing::ChannelOptions;
using Testing::CreateRegisteredChannel;

// Runs sessions between two channels on a local test router in two ways: a fixed-size one-way
// stream sent in full-size payloads, and a timed two-way soak. SetUp opens the session from
// channel a to b's collector, keeping a's end as up and b's end as down, and TearDown releases
// both ends before unregistering the collector. In the soak, each sender publishes how much it
// sent only when its time runs out. Each receiver keeps reading and checking until that sender is
// done and every published byte has arrived. The kernel queue limit is read only to be printed.
constexpr uint8_t kProtocol = 202;
#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer the stream is 2 MiB (2,097,152 bytes) one way and the soak lasts 10
// seconds.
constexpr uint64_t kStreamBytes = 2u << 20;
constexpr uint64_t kSoakMs = 10000;
#else
constexpr uint64_t kStreamBytes = 10u << 20;
constexpr uint64_t kSoakMs = 30000;
#endif

class LocalSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the file cannot be read, m_queueLength stays 0 and only the printed line changes.
    std::ifstream queueLength("/proc/sys/net/unix/max_dgram_qlen");
    queueLength >> m_queueLength;
    ASSERT_TRUE(router.IsRunning());
    ChannelOptions options;
    options.port = router.Port();
    a = CreateRegisteredChannel(options);
    b = CreateRegisteredChannel(options);
    ASSERT_TRUE(a && b);
    collector = std::make_unique<Testing::SessionCollector>(b.get(), kProtocol, 1, 1);
    ASSERT_EQ(b->RegisterProtocolServer(collector.get()), Result::Success);
    up = Testing::OpenSession(*a, b->GetClientId(), kProtocol, 1, 1, 5000);
    ASSERT_TRUE(up);
    down = collector->WaitForSession(5000);
    ASSERT_TRUE(down);
  }
  void TearDown() override {
    up = nullptr;
    down = nullptr;
    // The guard covers a SetUp that failed before the channel or the collector was created.
    if (b && collector) TK_UNHANDLED_RESULT(b->UnregisterProtocolServer(collector.get()));
  }

  int m_queueLength = 0;
  // Declared before the channels and sessions, so it is destroyed after them.
  Testing::TestRouter router;
  Testing::ChannelPtr a;
  Testing::ChannelPtr b;
  std::unique_ptr<Testing::SessionCollector> collector;
  SharedPointer<ISession> up;
  SharedPointer<ISession> down;
};

TEST_F(LocalSessions, FullWindowStreamRunsToTheEnd) {
  const uint64_t start = Platform::GetCurrentTimeInMs();
  Result sent = Result::Error;
  std::thread sender([&] { sent = Testing::SendPattern(*up, kStreamBytes, 21, kMaxPayloadSize, 60000); });
  const std::string received = Testing::ReceivePattern(*down, kStreamBytes, 21, 60000);
  sender.join();
  EXPECT_EQ(sent, Result::Success);
  EXPECT_EQ(received, "");
  std::printf("[ local ] %llu bytes one way in %llu ms (queue limit %d datagrams), %llu resends\n",
              static_cast<unsigned long long>(kStreamBytes),
              static_cast<unsigned long long>(Platform::GetCurrentTimeInMs() - start), m_queueLength,
              static_cast<unsigned long long>(a->GetSessionManager().GetResendCount()));
}

// Sends the pattern until the time is up, then publishes how much went out.
void SendFor(ISession& session, uint32_t seed, uint64_t durationMs, std::atomic<uint64_t>* total,
             std::atomic<bool>* done, Result* outResult) {
  const uint64_t start = Platform::GetCurrentTimeInMs();
  std::vector<uint8_t> chunk(kMaxPayloadSize);
  uint64_t offset = 0;
  Result result = Result::Success;
  while (Platform::GetCurrentTimeInMs() - start < durationMs) {
    // The chunk is rebuilt from the current offset on each pass, so after a NotReady the same
    // bytes are sent again. Offset moves only on Success, so the published total counts only
    // accepted bytes.
    for (uint32_t i = 0; i < chunk.size(); ++i) chunk[i] = Testing::PatternByte(seed, offset + i);
    result = session.Send(static_cast<uint32_t>(chunk.size()), chunk.data(), 100);
    if (result == Result::NotReady) continue;
    if (result != Result::Success) break;
    offset += chunk.size();
  }
  *outResult = result == Result::NotReady ? Result::Success : result;
  // A NotReady when time ran out only means the window was full at the end, so it was reported as
  // Success above. The total is stored before done, so a receiver that sees done also loads this
  // final total.
  total->store(offset);
  done->store(true);
}

// Receives and checks until everything the sender published arrived.
std::string ReceiveUntilDone(ISession& session, uint32_t seed, const std::atomic<uint64_t>& total,
                             const std::atomic<bool>& done, uint64_t deadlineMs, uint64_t* outReceived) {
  const uint64_t start = Platform::GetCurrentTimeInMs();
  std::vector<uint8_t> buffer(kMaxPayloadSize);
  uint64_t offset = 0;
  // Loads done before total, the reverse of the sender's store order, so seeing done true
  // guarantees the final total. Example: the sender stops at 5,000 bytes, and a receiver at 4,000
  // keeps reading until it reaches 5,000.
  while (!done.load() || offset < total.load()) {
    if (Platform::GetCurrentTimeInMs() - start > deadlineMs) {
      *outReceived = offset;
      return "stalled after " + std::to_string(offset) + " bytes";
    }
    uint32_t size = 0;
    const Result result = session.Receive(kMaxPayloadSize, buffer.data(), &size, 100);
    if (result == Result::NotReady) continue;
    if (result != Result::Success) {
      *outReceived = offset;
      return std::string("receive failed with ") + ResultToString(result);
    }
    for (uint32_t i = 0; i < size; ++i) {
      // A mismatch reports the absolute stream offset of the first bad byte.
      if (buffer[i] != Testing::PatternByte(seed, offset + i)) return "byte " + std::to_string(offset + i);
    }
    offset += size;
  }
  *outReceived = offset;
  // The loop exits only with offset at least total, so the only other case is extra bytes.
  return offset == total.load() ? "" : "more bytes than were sent";
}

TEST_F(LocalSessions, TwoWaySoakNeitherHangsNorLosesBytes) {
  std::atomic<uint64_t> upTotal{0}, downTotal{0};
  std::atomic<bool> upDone{false}, downDone{false};
  Result upSent = Result::Error, downSent = Result::Error;
  uint64_t upReceived = 0, downReceived = 0;
  std::string upCheck;
  std::thread upSender([&] { SendFor(*up, 31, kSoakMs, &upTotal, &upDone, &upSent); });
  std::thread downSender([&] { SendFor(*down, 32, kSoakMs, &downTotal, &downDone, &downSent); });
  std::thread upReceiver(
      [&] { upCheck = ReceiveUntilDone(*down, 31, upTotal, upDone, kSoakMs + 30000, &upReceived); });
  const std::string downCheck =
      ReceiveUntilDone(*up, 32, downTotal, downDone, kSoakMs + 30000, &downReceived);
  upSender.join();
  downSender.join();
  upReceiver.join();
  EXPECT_EQ(upSent, Result::Success);
  EXPECT_EQ(downSent, Result::Success);
  // Only on failure, the receiving end's close reason is printed, reached through a cast from
  // ISession to Session.
  EXPECT_EQ(upCheck, "") << "close reason "
                         << ResultToString(StaticPointerCast<Session>(down)->GetCloseReason());
  EXPECT_EQ(downCheck, "") << "close reason "
                           << ResultToString(StaticPointerCast<Session>(up)->GetCloseReason());
  // Each direction must have moved some data, not merely agreed on zero bytes.
  EXPECT_GT(upReceived, 0u);
  EXPECT_GT(downReceived, 0u);
  std::printf("[ soak ] %llu s: %llu bytes up, %llu bytes down, %llu + %llu resends\n",
              static_cast<unsigned long long>(kSoakMs / 1000), static_cast<unsigned long long>(upReceived),
              static_cast<unsigned long long>(downReceived),
              static_cast<unsigned long long>(a->GetSessionManager().GetResendCount()),
              static_cast<unsigned long long>(b->GetSessionManager().GetResendCount()));
}

}  // namespace
}  // namespace Tarvek
