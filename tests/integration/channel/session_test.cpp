// Sessions between message channels on a live router: streams both ways, version
// negotiation, resets, small buffers, full windows and a peer that stops answering.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/session.h"
#include "channel/session_protocol.h"
#include "platform/clock.h"
#include "testing/bus_client/bus_test_client.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"

namespace Tarvek {
namespace {

using SessionProtocol::SessionMessage;
using Testing::BusTestClient;
using Testing::ChannelOptions;
using Testing::ChannelPtr;
using Testing::CreateRegisteredChannel;
using Testing::SessionCollector;
using Testing::TestRouter;

// Exercises sessions between message channels on a live test router. SessionsOnRouter runs each of
// its tests over both the Local and Remote transports, with a client channel, a server channel and
// a collector on the server that accepts versions 1 to 3. Its tests stream both ways and then
// close, fill a window, and drive a channel that has no update thread. RawPeerFixture pairs one
// channel with a bus client that writes session messages by hand, so a test can play either end of
// the handshake, send resets with chosen reasons, or stop acknowledging. Small helpers match data
// messages and read a session's close reason.
constexpr uint8_t kProtocol = 200;
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kStreamBytes = 2u << 20;  // the race detector slows every message down
#else
constexpr uint64_t kStreamBytes = 10u << 20;
#endif
constexpr uint32_t kStreamDeadlineMs = 90000;

// Builds a predicate for one Data message with a given source, session id and sequence. It is used
// to wait for a specific transmission and, with CountInHistory, to count its resends.
std::function<bool(const MessageBuffer&)> IsData(ClientId source, uint32_t sessionId, uint64_t sequence) {
  return [=](const MessageBuffer& m) {
    return m.header.protocolId == static_cast<uint8_t>(Protocol::Session) &&
           m.header.messageId == static_cast<uint8_t>(SessionMessage::Data) &&
           m.header.srcClientId == source && m.header.sessionId == sessionId && m.header.sequence == sequence;
  };
}

Result CloseReason(const SharedPointer<ISession>& session) {
  // StaticPointerCast does no type check, so the session must really be a Session to reach
  // GetCloseReason.
  return StaticPointerCast<Session>(session)->GetCloseReason();
}

class SessionsOnRouter : public ::testing::TestWithParam<HostType> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.IsRunning());
    ChannelOptions options;
    options.hostType = GetParam();
    options.port = router.Port();
    options.description = "client end";
    client = CreateRegisteredChannel(options);
    options.description = "server end";
    server = CreateRegisteredChannel(options);
    ASSERT_TRUE(client && server);
    collector = std::make_unique<SessionCollector>(server.get(), kProtocol, 1, 3);
    ASSERT_EQ(server->RegisterProtocolServer(collector.get()), Result::Success);
  }
  void TearDown() override {
    if (server && collector) TK_UNHANDLED_RESULT(server->UnregisterProtocolServer(collector.get()));
  }

  TestRouter router;
  ChannelPtr client;
  ChannelPtr server;
  std::unique_ptr<SessionCollector> collector;
};

TEST_P(SessionsOnRouter, StreamsBothWaysInOrderAndClosesWithFin) {
  SharedPointer<ISession> clientSession =
      Testing::OpenSession(*client, server->GetClientId(), kProtocol, 1, 3, 5000);
  ASSERT_TRUE(clientSession);
  SharedPointer<ISession> serverSession = collector->WaitForSession(5000);
  ASSERT_TRUE(serverSession);
  EXPECT_EQ(clientSession->GetSessionId(), serverSession->GetSessionId());

  const uint64_t start = Platform::GetCurrentTimeInMs();
  Result upSent = Result::Error, downSent = Result::Error;
  std::string upReceived = "not run", downReceived = "not run";
  // Seed 1 carries client-to-server data and seed 2 server-to-client data, each checked by the
  // receiver at the other end.
  std::thread upSender([&] {
    upSent = Testing::SendPattern(*clientSession, kStreamBytes, 1, kMaxPayloadSize, kStreamDeadlineMs);
  });
  std::thread downSender([&] {
    downSent = Testing::SendPattern(*serverSession, kStreamBytes, 2, kMaxPayloadSize, kStreamDeadlineMs);
  });
  std::thread upReceiver(
      [&] { upReceived = Testing::ReceivePattern(*serverSession, kStreamBytes, 1, kStreamDeadlineMs); });
  downReceived = Testing::ReceivePattern(*clientSession, kStreamBytes, 2, kStreamDeadlineMs);
  upSender.join();
  downSender.join();
  upReceiver.join();
  std::printf("[ stream ] %llu bytes each way in %llu ms\n", static_cast<unsigned long long>(kStreamBytes),
              static_cast<unsigned long long>(Platform::GetCurrentTimeInMs() - start));
  EXPECT_EQ(upSent, Result::Success);
  EXPECT_EQ(downSent, Result::Success);
  EXPECT_EQ(upReceived, "");
  EXPECT_EQ(downReceived, "");

  // Dropping the client's reference closes in order: Fin, then the server end reads it.
  clientSession = nullptr;
  uint32_t size = 0;
  uint8_t buffer[kMaxPayloadSize];
  Result last = Result::Success;
  // Up to 100 reads of 100 ms each, about 10 seconds, until the server end reports that the stream
  // has ended.
  for (int i = 0; i < 100 && last != Result::EndOfStream && last != Result::Error; ++i) {
    last = serverSession->Receive(sizeof(buffer), buffer, &size, 100);
  }
  EXPECT_TRUE(last == Result::EndOfStream || last == Result::Error) << ResultToString(last);
  Result reason = Result::Error;
  // Termination reason Success marks an orderly close; on timeout the message prints the server
  // end's state and counts.
  ASSERT_TRUE(collector->WaitForTermination(5000, &reason))
      << "state " << static_cast<int>(StaticPointerCast<Session>(serverSession)->GetState()) << " connected "
      << server->IsConnected() << " sessions " << server->GetSessionManager().GetSessionCount();
  EXPECT_EQ(reason, Result::Success);
  EXPECT_EQ(serverSession->WaitForDisconnection(5000), Result::Success);
  // Polls up to 500 times at 10 ms, 5 seconds in all, for the client channel's session to be
  // removed.
  for (int i = 0; i < 500 && client->GetSessionManager().GetSessionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client->GetSessionManager().GetSessionCount(), 0u)
      << "the client end closed once its Fin was acked";
}

TEST_P(SessionsOnRouter, SmallBufferKeepsTheMessageAndAFullWindowRefusesSendWithoutWaiting) {
  SharedPointer<ISession> session =
      Testing::OpenSession(*client, server->GetClientId(), kProtocol, 1, 3, 5000);
  ASSERT_TRUE(session);
  SharedPointer<ISession> serverSession = collector->WaitForSession(5000);
  ASSERT_TRUE(serverSession);

  std::vector<uint8_t> message(200, 0x5A);
  ASSERT_EQ(session->Send(200, message.data(), 1000), Result::Success);
  // 200 bytes into a 100-byte buffer: Receive reports InsufficientMemory and leaves the message
  // queued, so the next Receive with a full-size buffer gets all 200 bytes at once, with no wait.
  uint8_t small[100];
  uint8_t buffer[kMaxPayloadSize];
  uint32_t size = 0;
  ASSERT_EQ(serverSession->WaitForConnection(0), Result::NotReady) << "server ends have no connected event";
  Result result;
  do {
    result = serverSession->Receive(sizeof(small), small, &size, 2000);
  } while (result == Result::NotReady);
  EXPECT_EQ(result, Result::InsufficientMemory);
  ASSERT_EQ(serverSession->Receive(sizeof(buffer), buffer, &size, 0), Result::Success);
  EXPECT_EQ(size, 200u);

  // The server end stops reading: its window fills, then ours.
  uint32_t sent = 0;
  const uint64_t start = Platform::GetCurrentTimeInMs();
  for (;;) {
    // The counter is the low byte of sent, so it wraps after 255; the read-back below compares
    // against i cast the same way.
    const uint8_t counter = static_cast<uint8_t>(sent);
    // A zero timeout makes Send return at once when the window is full instead of waiting.
    result = session->Send(1, &counter, 0);
    // The loop stops only at a refusal that comes after 256 messages were accepted or after 10
    // seconds have passed.
    if (result != Result::Success) {
      // Early refusals can be transient while acknowledgements are on their way.
      if (sent >= 256 || Platform::GetCurrentTimeInMs() - start > 10000) break;
      std::this_thread::yield();
      continue;
    }
    ++sent;
  }
  EXPECT_EQ(result, Result::NotReady);
  // At least 128 one-byte messages must fit before both windows are full.
  EXPECT_GE(sent, 128u);
  for (uint32_t i = 0; i < sent; ++i) {
    // Each read retries on NotReady, but all of them together stop retrying 30 seconds after
    // sending began.
    do {
      result = serverSession->Receive(sizeof(buffer), buffer, &size, 1000);
    } while (result == Result::NotReady && Platform::GetCurrentTimeInMs() - start < 30000);
    ASSERT_EQ(result, Result::Success) << "message " << i;
    ASSERT_EQ(size, 1u);
    ASSERT_EQ(buffer[0], static_cast<uint8_t>(i));
  }
}

TEST_P(SessionsOnRouter, SendGoesOutWithoutWaitingForTheOwnersUpdate) {
  // A channel without its own thread, driven by the test: its Send must not wait for the
  // next Update to reach the wire.
  ChannelOptions options;
  options.hostType = GetParam();
  options.port = router.Port();
  // Without an update thread, this channel moves only when the test calls Update.
  options.updateThread = false;
  options.description = "owner driven";
  ChannelPtr driven = CreateRegisteredChannel(options);
  ASSERT_TRUE(driven);
  SharedPointer<ISession> session;
  ASSERT_EQ(driven->EstablishSessionForClient(&session, {kProtocol, 1, 3, server->GetClientId(), nullptr}),
            Result::Success);
  const uint64_t start = Platform::GetCurrentTimeInMs();
  // Update is called until the session connects or 5 seconds pass.
  while (session->WaitForConnection(0) != Result::Success && Platform::GetCurrentTimeInMs() - start < 5000) {
    driven->Update(kChannelUpdateTimeoutMs);
  }
  ASSERT_EQ(session->WaitForConnection(0), Result::Success);
  SharedPointer<ISession> serverSession = collector->WaitForSession(5000);
  ASSERT_TRUE(serverSession);

  // No Update runs from here until the message has arrived.
  ASSERT_EQ(session->Send(5, "hello", 0), Result::Success);
  uint8_t buffer[kMaxPayloadSize];
  uint32_t size = 0;
  // The server channel has its own update thread, so this wait can complete while driven gets no
  // Update.
  ASSERT_EQ(serverSession->Receive(sizeof(buffer), buffer, &size, 5000), Result::Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "hello");

  // The answer is taken in by the owner's Update.
  ASSERT_EQ(serverSession->Send(3, "ack", 1000), Result::Success);
  Result result = Result::NotReady;
  // Each pass runs one Update and then polls without waiting, for up to 100 passes.
  for (int i = 0; i < 100 && result == Result::NotReady; ++i) {
    driven->Update(kChannelUpdateTimeoutMs);
    result = session->Receive(sizeof(buffer), buffer, &size, 0);
  }
  ASSERT_EQ(result, Result::Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "ack");
  session = nullptr;
  // Dropping the reference starts the close, but only Updates move it forward; up to 200 are run.
  for (int i = 0; i < 200 && driven->GetSessionManager().GetSessionCount() != 0; ++i) {
    driven->Update(kChannelUpdateTimeoutMs);
  }
  EXPECT_EQ(driven->GetSessionManager().GetSessionCount(), 0u) << "orderly close driven by the owner";
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionsOnRouter, ::testing::Values(HostType::Local, HostType::Remote),
                         [](const auto& info) { return info.param == HostType::Local ? "Local" : "Udp"; });

class RawPeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.IsRunning());
    ChannelOptions options;
    options.port = router.Port();
    channel = CreateRegisteredChannel(options);
    ASSERT_TRUE(channel);
    collector = std::make_unique<SessionCollector>(channel.get(), kProtocol, 1, 3);
    ASSERT_EQ(channel->RegisterProtocolServer(collector.get()), Result::Success);
    ASSERT_EQ(peer.Register(), Result::Success);
  }
  void TearDown() override {
    if (channel) TK_UNHANDLED_RESULT(channel->UnregisterProtocolServer(collector.get()));
  }

  // Builds a bare session message from the peer to the channel, advertising a window of 64.
  MessageBuffer PeerMessage(SessionMessage kind, uint32_t sessionId, uint64_t sequence) {
    MessageBuffer m;
    SessionProtocol::InitSessionMessage(&m, peer.Id(), channel->GetClientId(), kind, sessionId, sequence);
    m.header.windowSize = 64;
    return m;
  }
  // Waits for the next session message of the given kind that the channel sent, with a 3-second
  // default.
  std::optional<MessageBuffer> WaitForSession(SessionMessage kind, uint32_t timeoutMs = 3000) {
    return peer.WaitFor(
        [&](const MessageBuffer& m) {
          return m.header.protocolId == static_cast<uint8_t>(Protocol::Session) &&
                 m.header.messageId == static_cast<uint8_t>(kind) &&
                 m.header.srcClientId == channel->GetClientId();
        },
        timeoutMs);
  }
  // A raw client end: Syn, then Ack of the SynAck. Returns the server's session id.
  uint32_t Handshake(uint32_t clientSessionId, uint16_t low, uint16_t high, uint8_t sessionVersion,
                     uint16_t* outVersion = nullptr, uint8_t* outSessionVersion = nullptr) {
    // The Syn goes out with sequence 1; if no SynAck arrives in time, the method returns 0, which
    // callers treat as failure.
    MessageBuffer syn = PeerMessage(SessionMessage::Syn, clientSessionId, 1);
    SessionProtocol::EncodeSyn(&syn, {low, kProtocol, sessionVersion, high});
    EXPECT_EQ(peer.Send(syn), Result::Success);
    auto synAck = WaitForSession(SessionMessage::SynAck);
    if (!synAck) return 0;
    SessionProtocol::SynAckPayload payload{};
    EXPECT_EQ(SessionProtocol::DecodeSynAck(*synAck, &payload), Result::Success);
    if (outVersion) *outVersion = payload.version;
    if (outSessionVersion) *outSessionVersion = payload.sessionVersion;
    // The Ack repeats the SynAck's own session id and sequence, which completes the handshake.
    EXPECT_EQ(peer.Send(PeerMessage(SessionMessage::Ack, synAck->header.sessionId, synAck->header.sequence)),
              Result::Success);
    return synAck->header.sessionId;
  }

  TestRouter router;
  ChannelPtr channel;
  std::unique_ptr<SessionCollector> collector;
  BusTestClient peer{HostType::Local, router.Port(), "raw peer"};
};

TEST_F(RawPeerFixture, VersionsAreNegotiatedOnTheLiveBus) {
  ChannelOptions options;
  options.port = router.Port();
  ChannelPtr other = CreateRegisteredChannel(options);
  ASSERT_TRUE(other);
  // The other channel offers 2 to 6 against the collector's 1 to 3; the overlap is 2 to 3, and
  // both ends settle on 3, the highest shared version.
  SharedPointer<ISession> overlapping =
      Testing::OpenSession(*other, channel->GetClientId(), kProtocol, 2, 6, 5000);
  ASSERT_TRUE(overlapping);
  EXPECT_EQ(overlapping->GetVersion(), 3);
  auto serverSide = collector->WaitForSession(5000);
  ASSERT_TRUE(serverSide);
  EXPECT_EQ(serverSide->GetVersion(), 3);

  SharedPointer<ISession> disjoint;
  // 5 to 7 shares nothing with 1 to 3. Establishing still returns Success; the mismatch shows only
  // as a disconnection with reason VersionMismatch, and the session never connects.
  ASSERT_EQ(other->EstablishSessionForClient(&disjoint, {kProtocol, 5, 7, channel->GetClientId(), nullptr}),
            Result::Success);
  ASSERT_EQ(disjoint->WaitForDisconnection(5000), Result::Success);
  EXPECT_EQ(CloseReason(disjoint), Result::VersionMismatch);
  EXPECT_EQ(disjoint->WaitForConnection(0), Result::NotReady);

  // An old peer (session version 0) is held to its lowest version.
  uint16_t version = 0;
  uint8_t sessionVersion = 9;
  // The peer offers 2 to 9 with session version 0 and is given version 2, its low end, with
  // session version 0 sent back.
  const uint32_t oldPeerSession = Handshake(0x31, 2, 9, 0, &version, &sessionVersion);
  EXPECT_NE(oldPeerSession, 0u);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(sessionVersion, 0);
  // The raw peer never answers a Fin; reset its session so teardown need not wait it out.
  EXPECT_EQ(
      peer.Send(PeerMessage(SessionMessage::Rst, oldPeerSession, static_cast<uint64_t>(Result::Aborted))),
      Result::Success);
}

TEST_F(RawPeerFixture, RstWithReasonZeroClosesInOrderAndOtherReasonsAtOnce) {
  const uint32_t first = Handshake(0x41, 1, 3, 2);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(collector->WaitForSession(3000));
  ASSERT_EQ(peer.Send(PeerMessage(SessionMessage::Rst, first, 0)), Result::Success);
  auto fin = WaitForSession(SessionMessage::Fin);
  ASSERT_TRUE(fin.has_value()) << "reason 0 starts an orderly close";
  // The peer acknowledges the channel's Fin by its sequence, which lets the close finish with
  // reason Success.
  ASSERT_EQ(peer.Send(PeerMessage(SessionMessage::Ack, first, fin->header.sequence)), Result::Success);
  Result reason = Result::Error;
  ASSERT_TRUE(collector->WaitForTermination(3000, &reason));
  EXPECT_EQ(reason, Result::Success);

  const uint32_t second = Handshake(0x42, 1, 3, 2);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(collector->WaitForSession(3000));
  // A nonzero reason ends the session at once with that reason; the 300 ms wait below checks that
  // no Fin follows.
  ASSERT_EQ(peer.Send(PeerMessage(SessionMessage::Rst, second, static_cast<uint64_t>(Result::Rejected))),
            Result::Success);
  ASSERT_TRUE(collector->WaitForTermination(3000, &reason));
  EXPECT_EQ(reason, Result::Rejected);
  EXPECT_FALSE(WaitForSession(SessionMessage::Fin, 300).has_value()) << "no Fin after a hard reset";
}

TEST_F(RawPeerFixture, PeerThatStopsAcknowledgingClosesTheSessionWithNotReady) {
  // The raw peer plays the server end: it acknowledges the first messages, then goes quiet.
  SharedPointer<ISession> session;
  // Versions 1 to 1, toward the raw peer, which acts as the server end.
  ASSERT_EQ(channel->EstablishSessionForClient(&session, {kProtocol, 1, 1, peer.Id(), nullptr}),
            Result::Success);
  auto syn = peer.WaitFor(
      Testing::IsMessage(static_cast<uint8_t>(Protocol::Session), static_cast<uint8_t>(SessionMessage::Syn)),
      3000);
  ASSERT_TRUE(syn.has_value());
  // The server id is the Syn's session id shifted up 16 bits with 1 below, so 0x0005 becomes
  // 0x00050001; IsData matches Data messages by this id.
  const uint32_t serverId = (syn->header.sessionId << 16) | 1;
  MessageBuffer synAck = PeerMessage(SessionMessage::SynAck, serverId, 1);
  SessionProtocol::EncodeSynAck(&synAck, {syn->header.sequence, syn->header.sessionId, 1, 2});
  ASSERT_EQ(peer.Send(synAck), Result::Success);
  ASSERT_EQ(session->WaitForConnection(3000), Result::Success);

  const uint64_t start = Platform::GetCurrentTimeInMs();
  // Ten one-byte messages with values 0 to 9, each accepted within 1 second.
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(session->Send(1, &i, 1000), Result::Success);
  // Acknowledge through sequence 6 (data 2..6); 7..11 stay unanswered.
  auto sixth = peer.WaitFor(IsData(channel->GetClientId(), serverId, 6), 3000);
  ASSERT_TRUE(sixth.has_value());
  ASSERT_EQ(peer.Send(PeerMessage(SessionMessage::Ack, serverId, 6)), Result::Success);

  // Keep answering the router's presence checks, or it would drop the peer and the session
  // would end for that reason instead.
  while (session->WaitForDisconnection(0) != Result::Success &&
         Platform::GetCurrentTimeInMs() - start < 20000) {
    // Each pass waits up to 20 ms for bus traffic; the loop gives up 20 seconds after the first
    // send.
    peer.Receive(20);
  }
  ASSERT_EQ(session->WaitForDisconnection(0), Result::Success);
  const uint64_t elapsed = Platform::GetCurrentTimeInMs() - start;
  EXPECT_EQ(CloseReason(session), Result::NotReady);
  // Counts every copy of sequence 7, the first unacknowledged message, among all the messages the
  // peer has received.
  const size_t copies = peer.CountInHistory(IsData(channel->GetClientId(), serverId, 7));
  EXPECT_EQ(copies, 7u) << "the first send and six timed resends";
  // Waits of 200, 400, 800, 1600, 2000 and 2000 ms come before the seventh check gives up.
  EXPECT_GE(elapsed, 6500u);
  std::printf("[ peer gone ] session closed after %llu ms, %zu copies of the first unanswered message\n",
              static_cast<unsigned long long>(elapsed), copies);
}

}  // namespace
}  // namespace Tarvek
