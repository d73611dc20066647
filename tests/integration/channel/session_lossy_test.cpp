// A session stream through a relay that drops, duplicates and reorders datagrams on one side
// of the router must still arrive whole and in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "testing/channel/lossy_relay.h"

namespace Tarvek {
namespace {

using Testing::ChannelOptions;
using Testing::CreateRegisteredChannel;

// Opens one session between two channels on a test router: the lossy channel reaches the router
// through a relay that drops, duplicates and delays datagrams, and the other channel connects
// directly. Once the session is up, four workers run at once, a sender and a receiver for each
// direction. Each direction uses its own pattern seed, so each receiver checks only the bytes sent
// from the opposite end. After the joins every result must be clean, and the relay must have
// dropped at least one datagram.
constexpr uint8_t kProtocol = 201;
#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer the stream shrinks to 1 MiB each way (1,048,576 bytes) instead of 10
// MiB.
constexpr uint64_t kStreamBytes = 1u << 20;
#else
constexpr uint64_t kStreamBytes = 10u << 20;
#endif
constexpr uint32_t kDeadlineMs = 170000;

TEST(LossySession, StreamSurvivesLossDuplicationAndReordering) {
  // Presence pings and pongs cross the relay too; allow a few missed cycles.
  Testing::TestRouter::Options routerOptions;
  routerOptions.clientTimeout = 10;
  Testing::TestRouter router(routerOptions);
  ASSERT_TRUE(router.IsRunning());
  Testing::LossyRelay::Options relayOptions;
  relayOptions.dropProbability = 0.10;
  relayOptions.duplicateProbability = 0.05;
  relayOptions.reorderWindow = 8;
  relayOptions.seed = 20261215;
  Testing::LossyRelay relay(router.Port(), relayOptions);
  ASSERT_NE(relay.Port(), 0);

  ChannelOptions lossyOptions;
  lossyOptions.hostType = HostType::Remote;
  // Only this channel reaches the router through the relay, so only the lossy side's datagrams are
  // dropped, duplicated or delayed.
  lossyOptions.port = relay.Port();
  lossyOptions.description = "behind the lossy relay";
  auto lossy = CreateRegisteredChannel(lossyOptions);
  ChannelOptions directOptions;
  directOptions.port = router.Port();
  directOptions.description = "direct";
  auto direct = CreateRegisteredChannel(directOptions);
  ASSERT_TRUE(lossy && direct);
  Testing::SessionCollector collector(direct.get(), kProtocol, 1, 1);
  // Registered before the session is opened, so the Syn coming through the relay finds a server to
  // accept it.
  ASSERT_EQ(direct->RegisterProtocolServer(&collector), Result::Success);

  SharedPointer<ISession> up = Testing::OpenSession(*lossy, direct->GetClientId(), kProtocol, 1, 1, 10000);
  ASSERT_TRUE(up);
  SharedPointer<ISession> down = collector.WaitForSession(10000);
  ASSERT_TRUE(down);

  const uint64_t start = Platform::GetCurrentTimeInMs();
  // Both results start as failures and the received text starts non-empty, so a worker that never
  // assigns its result makes the checks fail.
  Result upSent = Result::Error, downSent = Result::Error;
  std::string upReceived = "not run";
  std::thread upSender(
      [&] { upSent = Testing::SendPattern(*up, kStreamBytes, 11, kMaxPayloadSize, kDeadlineMs); });
  std::thread downSender(
      [&] { downSent = Testing::SendPattern(*down, kStreamBytes, 12, kMaxPayloadSize, kDeadlineMs); });
  // Seed 11 flows from the lossy end to the direct end's session, seed 12 the other way; the main
  // thread runs the fourth worker itself.
  std::thread upReceiver([&] { upReceived = Testing::ReceivePattern(*down, kStreamBytes, 11, kDeadlineMs); });
  const std::string downReceived = Testing::ReceivePattern(*up, kStreamBytes, 12, kDeadlineMs);
  upSender.join();
  downSender.join();
  upReceiver.join();
  const uint64_t elapsed = Platform::GetCurrentTimeInMs() - start;

  EXPECT_EQ(upSent, Result::Success);
  EXPECT_EQ(downSent, Result::Success);
  EXPECT_EQ(upReceived, "");
  EXPECT_EQ(downReceived, "");
  const auto stats = relay.GetStats();
  std::printf(
      "[ lossy ] %llu bytes each way in %llu ms; relay saw %llu datagrams, dropped %llu, duplicated %llu, "
      "delayed %llu; resends %llu (lossy side) and %llu (direct side)\n",
      static_cast<unsigned long long>(kStreamBytes), static_cast<unsigned long long>(elapsed),
      static_cast<unsigned long long>(stats.received), static_cast<unsigned long long>(stats.dropped),
      static_cast<unsigned long long>(stats.duplicated), static_cast<unsigned long long>(stats.delayed),
      static_cast<unsigned long long>(lossy->GetSessionManager().GetResendCount()),
      static_cast<unsigned long long>(direct->GetSessionManager().GetResendCount()));
  // Without a drop, the run would not show that lost datagrams are sent again.
  EXPECT_GT(stats.dropped, 0u);
  // Both session ends are released before the collector that accepted the direct end is
  // unregistered.
  up = nullptr;
  down = nullptr;
  ASSERT_EQ(direct->UnregisterProtocolServer(&collector), Result::Success);
}

}  // namespace
}  // namespace Tarvek
