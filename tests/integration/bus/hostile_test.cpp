// A hostile peer sends 100,000 random datagrams at a live router while two honest clients
// exchange unicast traffic through it: the router keeps running and the honest pair loses
// nothing and sees nothing altered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "testing/bus_client/bus_test_client.h"
#include "testing/bus_client/test_router.h"

namespace Tarvek {
namespace {

using ClientManagementProtocol::ClientManagementMessage;
using Testing::BusTestClient;
using Testing::IsMessage;
using Testing::TestRouter;

constexpr int kHostileDatagrams = 100000;
// The hostile peer waits for an echo this often, so it cannot overflow the router's socket
// buffer; losses would then be the kernel's, not the router's.
constexpr int kDatagramsPerSync = 256;
constexpr uint8_t kHonestProtocol = 42;
constexpr uint32_t kWaitMs = 5000;

void FillPayload(MessageBuffer* message, uint32_t sequence) {
  const uint32_t size = 16 + sequence % (kMaxPayloadSize - 16);
  message->header.payloadSize = size;
  for (uint32_t i = 0; i < size; ++i) message->payload[i] = static_cast<uint8_t>(sequence * 31 + i);
}

bool PayloadIntact(const MessageBuffer& message, uint32_t sequence) {
  MessageBuffer expected;
  FillPayload(&expected, sequence);
  return message.header.payloadSize == expected.header.payloadSize &&
         std::memcmp(message.payload, expected.payload, expected.header.payloadSize) == 0;
}

// Builds one random datagram: pure noise, or a well-formed header with hostile field values
// (out-of-band requests with foreign protocols, system messages from invented or honest ids,
// unknown message ids, inconsistent sizes).
size_t RandomDatagram(std::mt19937& rng, const std::vector<ClientId>& knownIds, uint8_t* out) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  if (pick(4) == 0) {
    const size_t size = pick(kMaxMessageSize + 200);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(rng());
    return size;
  }
  MessageBuffer message;
  const uint8_t protocols[] = {0, 6, 42, 251, 252, 253, 254, 255, static_cast<uint8_t>(rng())};
  InitMessage(&message, 0, 0, protocols[pick(sizeof(protocols))], static_cast<uint8_t>(pick(12)));
  auto randomId = [&]() -> ClientId {
    switch (pick(3)) {
      case 0:
        return 0;
      case 1:
        return knownIds[pick(static_cast<uint32_t>(knownIds.size()))];
      default:
        return static_cast<ClientId>(rng());
    }
  };
  message.header.srcClientId = randomId();
  message.header.dstClientId = randomId();
  message.header.sessionId = rng();
  message.header.sequence = pick(2) == 0 ? kMessageBusVersion : (uint64_t{rng()} << 32 | rng());
  message.header.payloadSize = pick(8) == 0 ? 8 : pick(kMaxPayloadSize + 1);
  for (uint32_t i = 0; i < message.header.payloadSize; ++i) message.payload[i] = static_cast<uint8_t>(rng());
  size_t size = EncodeMessage(message, out, kMaxMessageSize);
  if (pick(10) == 0) {
    // Lie about the payload size.
    out[8] ^= static_cast<uint8_t>(1 + pick(255));
  }
  return size;
}

TEST(BusHostilePeer, HonestPairSurvivesRandomDatagrams) {
  TestRouter router;
  ASSERT_TRUE(router.IsRunning());
  BusTestClient a(HostType::Remote, router.Port(), "honest a");
  BusTestClient b(HostType::Remote, router.Port(), "honest b");
  ASSERT_EQ(Result::Success, a.Register());
  ASSERT_EQ(Result::Success, b.Register());
  const std::vector<ClientId> knownIds = {a.Id(), b.Id(), router.HostClientId()};

  std::atomic<bool> hostileDone{false};
  std::atomic<int> unansweredSyncs{0};
  std::thread hostile([&] {
    BusTestClient peer(HostType::Remote, router.Port(), "hostile");
    std::mt19937 rng(20261215);
    uint8_t datagram[kMaxMessageSize + 200];
    for (int i = 0; i < kHostileDatagrams; ++i) {
      const size_t size = RandomDatagram(rng, knownIds, datagram);
      (void)peer.SendRaw(datagram, size);
      if (i % kDatagramsPerSync == kDatagramsPerSync - 1) {
        MessageBuffer sync;
        ClientManagementProtocol::InitOutOfBandMessage(&sync, ClientManagementMessage::KeepAlive);
        sync.header.sessionId = 0xF0000000u | static_cast<uint32_t>(i);
        (void)peer.Send(sync);
        const uint32_t expected = sync.header.sessionId;
        if (!peer.WaitFor(
                [&](const MessageBuffer& m) {
                  return IsMessage(254, 9)(m) && m.header.sessionId == expected;
                },
                kWaitMs)) {
          ++unansweredSyncs;
        }
      }
    }
    hostileDone.store(true);
  });

  // Ping-pong between the honest pair until the hostile peer is through, and a little after.
  uint32_t sequence = 0;
  int lost = 0;
  int afterHostile = 0;
  while (afterHostile < 20 && lost == 0) {
    if (hostileDone.load()) ++afterHostile;
    BusTestClient& sender = sequence % 2 == 0 ? a : b;
    BusTestClient& receiver = sequence % 2 == 0 ? b : a;
    MessageBuffer message;
    InitMessage(&message, sender.Id(), receiver.Id(), kHonestProtocol, 1);
    message.header.sessionId = sequence;
    FillPayload(&message, sequence);
    ASSERT_EQ(Result::Success, sender.Send(message));
    auto arrived = receiver.WaitFor(
        [&](const MessageBuffer& m) {
          return m.header.srcClientId == sender.Id() && m.header.protocolId == kHonestProtocol &&
                 m.header.messageId == 1;
        },
        kWaitMs);
    if (!arrived) {
      ++lost;
      break;
    }
    ASSERT_EQ(sequence, arrived->header.sessionId) << "out of order or duplicated";
    ASSERT_EQ(receiver.Id(), arrived->header.dstClientId);
    ASSERT_TRUE(PayloadIntact(*arrived, sequence)) << "altered at " << sequence;
    ++sequence;
  }
  hostile.join();
  EXPECT_EQ(0, lost) << "lost message " << sequence;
  EXPECT_GT(sequence, 20u);
  EXPECT_EQ(0, unansweredSyncs.load());

  BusTestClient late(HostType::Local, router.Port(), "late");
  EXPECT_EQ(Result::Success, late.Register());
}

}  // namespace
}  // namespace Tarvek
