// Session protocol and session manager against a channel that records what they write, so
// each rule can be checked message by message without a router.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/msg_channel.h"
#include "channel/protocol_server.h"
#include "channel/session.h"
#include "channel/session_manager.h"
#include "channel/session_protocol.h"
#include "platform/clock.h"
#include "testing/channel/recording_channel.h"

namespace Tarvek {
namespace {

using SessionProtocol::SessionMessage;

// kOwnId is the manager under test and kPeerId the remote client; kAppProtocol is the protocol
// both the test server and the forged Syns use.
constexpr ClientId kOwnId = 0x0101;
constexpr ClientId kPeerId = 0x0202;
constexpr uint8_t kAppProtocol = 65;

// Every rule is checked against what the manager writes through this channel.
class RecordingChannel final : public Testing::RecordingChannel {
 public:
  // Binds the recording channel to kOwnId, the destination PeerMessage writes into every forged
  // message.
  RecordingChannel() : Testing::RecordingChannel(kOwnId) {}
};

// Records the last session it was offered and counts the established and terminated callbacks;
// m_accept lets a test make AcceptSession refuse.
class TestServer final : public BaseProtocolServer {
 public:
  TestServer(IMsgChannel* channel, uint16_t minVersion, uint16_t maxVersion)
      : BaseProtocolServer(channel, static_cast<Protocol>(kAppProtocol), minVersion, maxVersion) {}

  bool AcceptSession(const SharedPointer<ISession>& session) override {
    // This copy counts as an application reference, so the session is not closed for a dropped
    // reference until a test clears m_lastSession.
    m_lastSession = session;
    return m_accept;
  }
  void SessionEstablished(const SharedPointer<ISession>&) override { ++m_established; }
  void UpdateSession(const SharedPointer<ISession>&) override {}
  void SessionTerminated(const SharedPointer<ISession>&, Result reason) override {
    ++m_terminated;
    m_lastReason = reason;
  }

  bool m_accept = true;
  int m_established = 0;
  int m_terminated = 0;
  Result m_lastReason = Result::Success;
  SharedPointer<ISession> m_lastSession;
};

// Forges a message as the peer would send it, with a default window of 64; passing another source
// lets a test pose as a different client.
MessageBuffer PeerMessage(SessionMessage kind, uint32_t sessionId, uint64_t sequence, uint16_t window = 64,
                          ClientId source = kPeerId) {
  MessageBuffer message;
  SessionProtocol::InitSessionMessage(&message, source, kOwnId, kind, sessionId, sequence);
  message.header.windowSize = window;
  return message;
}

MessageBuffer PeerSyn(uint32_t sessionId, uint16_t low, uint16_t high, uint8_t sessionVersion,
                      uint8_t protocol = kAppProtocol) {
  // Every forged Syn has sequence 1. The initializer follows SynPayload's member order: low,
  // protocol, session version, high.
  MessageBuffer message = PeerMessage(SessionMessage::Syn, sessionId, 1);
  SessionProtocol::EncodeSyn(&message, {low, protocol, sessionVersion, high});
  return message;
}

MessageBuffer PeerData(uint32_t sessionId, uint64_t sequence, const std::string& text, uint16_t window = 64) {
  MessageBuffer message = PeerMessage(SessionMessage::Data, sessionId, sequence, window);
  // The text is copied without a terminator; payloadSize is its exact length.
  std::memcpy(message.payload, text.data(), text.size());
  message.header.payloadSize = static_cast<uint32_t>(text.size());
  return message;
}

// One step can write several kinds of message, so checks filter by kind.
std::vector<MessageBuffer> OfKind(const std::vector<MessageBuffer>& messages, SessionMessage kind) {
  std::vector<MessageBuffer> out;
  for (const auto& m : messages) {
    if (m.header.messageId == static_cast<uint8_t>(kind)) out.push_back(m);
  }
  return out;
}

// A server session established by a peer's Syn and our SynAck's acknowledgement.
struct ServerFixture : ::testing::Test {
  RecordingChannel channel;
  // Versions 1 to 3 are the range the negotiation cases below are checked against.
  TestServer server{&channel, 1, 3};
  uint32_t sessionId = 0;

  void SetUp() override { ASSERT_EQ(channel.RegisterProtocolServer(&server), Result::Success); }
  void TearDown() override { TK_UNHANDLED_RESULT(channel.UnregisterProtocolServer(&server)); }

  void Establish() {
    // Client id 0x77, range 1 to 3, session version 2. The server's id is read back from the
    // single SynAck.
    channel.Manager().HandleReceivedSessionMessage(PeerSyn(0x77, 1, 3, 2));
    auto sent = OfKind(channel.Take(), SessionMessage::SynAck);
    ASSERT_EQ(sent.size(), 1u);
    sessionId = sent[0].header.sessionId;
    // Acknowledging sequence 1, the SynAck's own number, completes the handshake and fires
    // SessionEstablished once.
    channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, sessionId, 1));
    ASSERT_EQ(server.m_established, 1);
  }
  // The accepted session, held through the server's reference.
  SharedPointer<ISession> Session() { return server.m_lastSession; }
};

TEST(SessionProtocolFormat, SynAndSynAckPayloadsRoundTripAtTheirOffsets) {
  MessageBuffer m{};
  // The expected arrays are the values at the SynLayout and SynAckLayout offsets in little-endian
  // order, with reserved bytes zero.
  SessionProtocol::EncodeSyn(&m, {0x0102, 65, 2, 0x0304});
  EXPECT_EQ(m.header.payloadSize, 8u);
  const uint8_t syn[8] = {0x02, 0x01, 65, 2, 0x04, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(m.payload, syn, 8), 0);
  SessionProtocol::EncodeSynAck(&m, {0x1122334455667788ull, 0xAABBCCDD, 0x0203, 2});
  const uint8_t synAck[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              0xDD, 0xCC, 0xBB, 0xAA, 0x03, 0x02, 2,    0};
  EXPECT_EQ(std::memcmp(m.payload, synAck, 16), 0);
  SessionProtocol::SynAckPayload decoded{};
  ASSERT_EQ(SessionProtocol::DecodeSynAck(m, &decoded), Result::Success);
  EXPECT_EQ(decoded.synSequence, 0x1122334455667788ull);
  EXPECT_EQ(decoded.clientSessionId, 0xAABBCCDDu);
  // 15 is one byte short of the 16-byte SynAck record, and 7 one short of the 8-byte Syn record,
  // so both decoders refuse.
  m.header.payloadSize = 15;
  EXPECT_NE(SessionProtocol::DecodeSynAck(m, &decoded), Result::Success);
  m.header.payloadSize = 7;
  SessionProtocol::SynPayload synDecoded{};
  EXPECT_NE(SessionProtocol::DecodeSyn(m, &synDecoded), Result::Success);
}

TEST(SessionManagerTest, SynIsNegotiatedOrRefused) {
  struct Case {
    const char* name;
    uint16_t low, high;
    uint8_t sessionVersion;
    bool accepted;
    uint16_t version;  // negotiated, or carried in the Rst's window field
  };
  // Against a server range of 1 to 3: 2 to 6 gets min(6, 3) = 3, and 1 to 2 gets 2. 5 to 7 is
  // refused with 3, and 0 to 0 with 1. An old peer (session version 0) sending 2 to 9 is held to
  // 2. One sending 4 to 3 is held to 4 and refused with 3.
  const Case cases[] = {
      {"overlapping range takes the server's highest", 2, 6, 2, true, 3},
      {"range inside takes the client's highest", 1, 2, 2, true, 2},
      {"disjoint above is refused with the server's max", 5, 7, 2, false, 3},
      {"disjoint below is refused with the server's min", 0, 0, 2, false, 1},
      {"old peer is held to its lowest version", 2, 9, 0, true, 2},
      {"old peer whose lowest is out of range is refused", 4, 3, 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own channel and server, so ids and tables never carry over.
    RecordingChannel channel;
    TestServer server(&channel, 1, 3);
    ASSERT_EQ(channel.RegisterProtocolServer(&server), Result::Success);
    channel.Manager().HandleReceivedSessionMessage(PeerSyn(0x1234, c.low, c.high, c.sessionVersion));
    const auto sent = channel.Take();
    ASSERT_EQ(sent.size(), 1u);
    const MessageHeader& h = sent[0].header;
    EXPECT_EQ(h.dstClientId, kPeerId);
    if (c.accepted) {
      ASSERT_EQ(h.messageId, static_cast<uint8_t>(SessionMessage::SynAck));
      SessionProtocol::SynAckPayload payload{};
      ASSERT_EQ(SessionProtocol::DecodeSynAck(sent[0], &payload), Result::Success);
      EXPECT_EQ(payload.version, c.version);
      // The SynAck echoes the client's id and the Syn's sequence 1 so the client can find its
      // session and acknowledge the handshake.
      EXPECT_EQ(payload.clientSessionId, 0x1234u);
      EXPECT_EQ(payload.synSequence, 1u);
      // The SynAck repeats the session version the client sent, 0 for an old peer.
      EXPECT_EQ(payload.sessionVersion, c.sessionVersion);
      EXPECT_EQ(h.sessionId >> 16, 0x1234u) << "server id keeps the client's id in its upper half";
      EXPECT_EQ(h.sequence, 1u);
    } else {
      ASSERT_EQ(h.messageId, static_cast<uint8_t>(SessionMessage::Rst));
      // In these cases the only refusals are version refusals.
      EXPECT_EQ(h.sequence, static_cast<uint64_t>(Result::VersionMismatch));
      EXPECT_EQ(h.windowSize, c.version);
      EXPECT_EQ(h.sessionId, 0x1234u);
    }
    ASSERT_EQ(channel.UnregisterProtocolServer(&server), Result::Success);
  }
}

TEST(SessionManagerTest, UnmatchedMessagesGetRstButAnUnmatchedRstDoesNot) {
  RecordingChannel channel;
  struct Case {
    const char* name;
    MessageBuffer message;
    bool answered;
  };
  // Built as Data and then given message id 7, one past Rst, so it reaches the dispatcher's
  // default branch.
  MessageBuffer unknownKind = PeerMessage(SessionMessage::Data, 9, 2);
  unknownKind.header.messageId = 7;
  // Session 9 exists nowhere and protocol 99 has no server. The bare SynAck has no payload, so
  // neither id lookup matches and it is answered like the rest.
  const Case cases[] = {
      {"Syn for a protocol without server", PeerSyn(5, 1, 1, 2, 99), true},
      {"Data for an unknown session", PeerData(9, 2, "x"), true},
      {"Ack for an unknown session", PeerMessage(SessionMessage::Ack, 9, 1), true},
      {"Fin for an unknown session", PeerMessage(SessionMessage::Fin, 9, 2), true},
      {"SynAck nobody asked for", PeerMessage(SessionMessage::SynAck, 9, 1), true},
      {"unknown message kind", unknownKind, true},
      {"Rst for an unknown session", PeerMessage(SessionMessage::Rst, 9, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel.Manager().HandleReceivedSessionMessage(c.message);
    const auto sent = channel.Take();
    if (!c.answered) {
      // An Rst for an unknown session produces no output at all.
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.messageId, static_cast<uint8_t>(SessionMessage::Rst));
    EXPECT_EQ(sent[0].header.sequence, static_cast<uint64_t>(Result::Unavailable));
    EXPECT_EQ(sent[0].header.sessionId, c.message.header.sessionId);
    EXPECT_EQ(sent[0].header.dstClientId, kPeerId);
  }
}

TEST(SessionManagerTest, SecondServerForAProtocolIsRefusedAndRejectedSynIsReset) {
  RecordingChannel channel;
  TestServer first(&channel, 1, 1);
  TestServer second(&channel, 1, 1);
  ASSERT_EQ(channel.RegisterProtocolServer(&first), Result::Success);
  // The slot for the protocol is already taken by the first server.
  EXPECT_EQ(channel.RegisterProtocolServer(&second), Result::EntryExists);
  first.m_accept = false;
  // The refusal writes only an Rst with Rejected, never a SynAck.
  channel.Manager().HandleReceivedSessionMessage(PeerSyn(3, 1, 1, 2));
  auto sent = channel.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.messageId, static_cast<uint8_t>(SessionMessage::Rst));
  EXPECT_EQ(sent[0].header.sequence, static_cast<uint64_t>(Result::Rejected));
  // The refused session stayed in the table, closed, until this update erased it.
  channel.Update(0);
  EXPECT_EQ(channel.Manager().GetSessionCount(), 0u);
  // Drops the reference the server kept from AcceptSession.
  first.m_lastSession = nullptr;
  // The second server never held the slot, so unregistering it is an error.
  EXPECT_EQ(channel.UnregisterProtocolServer(&second), Result::Error);
  EXPECT_EQ(channel.UnregisterProtocolServer(&first), Result::Success);
}

TEST_F(ServerFixture, DataBeforeTheHandshakeAckIsDroppedAndAcceptedAfterIt) {
  channel.Manager().HandleReceivedSessionMessage(PeerSyn(0x77, 1, 3, 2));
  const auto synAck = OfKind(channel.Take(), SessionMessage::SynAck);
  ASSERT_EQ(synAck.size(), 1u);
  sessionId = synAck[0].header.sessionId;
  // Before the handshake Ack the session is still in SynReceived, and this data is dropped without
  // an acknowledgement.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "early"));
  channel.Update(0);
  EXPECT_TRUE(OfKind(channel.Take(), SessionMessage::Ack).empty()) << "dropped data is not acknowledged";
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, sessionId, 1));
  EXPECT_EQ(server.m_established, 1);
  // The same sequence 2 is accepted after the Ack, which shows the early copy was never stored.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "later"));
  char buffer[16] = {};
  uint32_t size = 0;
  // A time-out of 0 returns at once; the message is already in order, so Receive succeeds.
  ASSERT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::Success);
  EXPECT_EQ(std::string(buffer, size), "later");
}

TEST_F(ServerFixture, FirstDataOfTheServerEndHasSequenceTwo) {
  Establish();
  ASSERT_EQ(Session()->Send(3, "abc", 0), Result::Success);
  const auto data = OfKind(channel.Take(), SessionMessage::Data);
  ASSERT_EQ(data.size(), 1u);
  // The SynAck used sequence 1, so the server end's first Data is 2. Its window field advertises
  // 64 free receive slots.
  EXPECT_EQ(data[0].header.sequence, 2u);
  EXPECT_EQ(data[0].header.sessionId, sessionId);
  EXPECT_EQ(data[0].header.windowSize, 64u);
  // One byte over kMaxPayloadSize is refused before anything is read from the null data; exactly
  // kMaxPayloadSize is accepted.
  EXPECT_EQ(Session()->Send(kMaxPayloadSize + 1, nullptr, 0), Result::InsufficientMemory);
  std::vector<uint8_t> full(kMaxPayloadSize, 1);
  EXPECT_EQ(Session()->Send(kMaxPayloadSize, full.data(), 0), Result::Success);
}

TEST_F(ServerFixture, OutOfOrderArrivalsAreDeliveredInOrderAndFarAheadIsDropped) {
  Establish();
  // Arrivals in the order 4, 3, 2 are held until 2 fills the gap.
  for (uint64_t s : {4, 3, 2}) {
    channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, s, "m" + std::to_string(s)));
  }
  // 2 + 128 is one past the receive window of a reader still at 2.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2 + 128, "far"));
  channel.Take();
  for (const char* expected : {"m2", "m3", "m4"}) {
    char buffer[8];
    uint32_t size = 0;
    ASSERT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::Success);
    EXPECT_EQ(std::string(buffer, size), expected);
  }
  char buffer[8];
  uint32_t size = 0;
  // Nothing in order is left, so a time-out of 0 gives NotReady.
  EXPECT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::NotReady);
  channel.Update(0);
  const auto acks = OfKind(channel.Take(), SessionMessage::Ack);
  ASSERT_EQ(acks.size(), 1u);
  // The acknowledgement names 4, the highest number received in order; 130 lies outside the window
  // and was never stored.
  EXPECT_EQ(acks[0].header.sequence, 4u) << "the far message is not acknowledged";
}

TEST_F(ServerFixture, BackToBackDataIsAckedAtOnceOnlyPastTheBacklog) {
  Establish();
  // Sequences 2 to 5 wait for the delayed acknowledgement. The fifth unacknowledged message in a
  // row, sequence 6, is acknowledged at once, advertising 64 - 5 = 59 free slots for the five
  // unread messages.
  for (uint64_t s = 2; s <= 6; ++s) {
    channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, s, "d"));
    const auto acks = OfKind(channel.Take(), SessionMessage::Ack);
    if (s < 6) {
      EXPECT_TRUE(acks.empty()) << "sequence " << s;
    } else {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].header.sequence, 6u);
      EXPECT_EQ(acks[0].header.windowSize, 64u - 5u);
    }
  }
  // A single message waits for the update's delayed acknowledgement.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 7, "d"));
  EXPECT_TRUE(OfKind(channel.Take(), SessionMessage::Ack).empty());
  channel.Update(0);
  const auto acks = OfKind(channel.Take(), SessionMessage::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.sequence, 7u);
  // A duplicate is acknowledged at once.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 3, "d"));
  const auto dupAcks = OfKind(channel.Take(), SessionMessage::Ack);
  ASSERT_EQ(dupAcks.size(), 1u);
  EXPECT_EQ(dupAcks[0].header.sequence, 7u);
}

TEST_F(ServerFixture, ThirdDuplicateAckResendsTheOldestAtOnce) {
  Establish();
  // The three sends become Data 2, 3 and 4.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Session()->Send(1, "x", 0), Result::Success);
  ASSERT_EQ(OfKind(channel.Take(), SessionMessage::Data).size(), 3u);
  // Acknowledges the SynAck only (sequence 1); data 2..4 stay outstanding.
  for (int dup = 1; dup <= 4; ++dup) {
    channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, sessionId, 1));
    const auto resent = OfKind(channel.Take(), SessionMessage::Data);
    if (dup < 3) {
      EXPECT_TRUE(resent.empty()) << "duplicate " << dup;
    } else {
      ASSERT_EQ(resent.size(), 1u) << "duplicate " << dup;
      EXPECT_EQ(resent[0].header.sequence, dup == 3 ? 2u : 3u);
    }
  }
}

TEST_F(ServerFixture, FullWindowMakesSendWithTimeoutZeroNotReady) {
  Establish();
  // The peer's window of 1 keeps all but one message queued and unacknowledged.
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, sessionId, 1, 1));
  // 128 sends fill every one of the kWindowSize slots, so the next send, with time-out 0, finds no
  // slot and returns NotReady.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Session()->Send(1, "x", 0), Result::Success) << i;
  EXPECT_EQ(Session()->Send(1, "x", 0), Result::NotReady);
  EXPECT_EQ(OfKind(channel.Take(), SessionMessage::Data).size(), 1u);
  // Acknowledging frees a slot.
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, sessionId, 2, 1));
  EXPECT_EQ(Session()->Send(1, "x", 0), Result::Success);
}

TEST_F(ServerFixture, SmallReceiveBufferLeavesTheMessageInPlace) {
  Establish();
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "twelve bytes"));
  char small[4];
  uint32_t size = 0;
  // "twelve bytes" is 12 bytes and does not fit into 4. The message stays in place and the next,
  // larger Receive gets it whole.
  EXPECT_EQ(Session()->Receive(sizeof(small), small, &size, 0), Result::InsufficientMemory);
  char buffer[32];
  ASSERT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::Success);
  EXPECT_EQ(std::string(buffer, size), "twelve bytes");
}

TEST_F(ServerFixture, RstWithReasonZeroClosesInOrderAndOtherReasonsAtOnce) {
  Establish();
  // Reason 0 asks for an orderly close: the session moves to Closing instead of Closed.
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Rst, sessionId, 0));
  EXPECT_FALSE(Session()->IsClosed());
  // This update queues and writes the Fin.
  channel.Update(0);
  const auto fins = OfKind(channel.Take(), SessionMessage::Fin);
  ASSERT_EQ(fins.size(), 1u) << "orderly close sends a Fin";
  // Acknowledging the Fin's own sequence completes the close; the server then hears Success once.
  channel.Manager().HandleReceivedSessionMessage(
      PeerMessage(SessionMessage::Ack, sessionId, fins[0].header.sequence));
  channel.Update(0);
  EXPECT_TRUE(Session()->IsClosed());
  EXPECT_EQ(server.m_terminated, 1);
  EXPECT_EQ(server.m_lastReason, Result::Success);
}

TEST_F(ServerFixture, RstWithAReasonClosesAndWakesAWaitingReader) {
  Establish();
  std::atomic<bool> started{false};
  Result readResult = Result::Success;
  uint64_t waitedMs = 0;
  std::thread reader([&] {
    char buffer[8];
    uint32_t size = 0;
    started = true;
    const uint64_t start = Platform::GetCurrentTimeInMs();
    // Waits up to 30 seconds for data that never comes; only the Rst can end the wait early.
    readResult = Session()->Receive(sizeof(buffer), buffer, &size, 30000);
    waitedMs = Platform::GetCurrentTimeInMs() - start;
  });
  while (!started) std::this_thread::yield();
  // A non-zero reason closes the session at once.
  channel.Manager().HandleReceivedSessionMessage(
      PeerMessage(SessionMessage::Rst, sessionId, static_cast<uint64_t>(Result::Aborted)));
  reader.join();
  // Error only if the Rst won the race into Receive; either way the reader is not left waiting.
  EXPECT_TRUE(readResult == Result::EndOfStream || readResult == Result::Error);
  // The bound lies well under the 30-second time-out, so a reader that had to wait the time-out
  // out would fail here.
  EXPECT_LT(waitedMs, 20000u);
  EXPECT_TRUE(Session()->IsClosed());
  channel.Update(0);
  // The server is told the Rst's reason only during the update after the close.
  EXPECT_EQ(server.m_lastReason, Result::Aborted);
  char buffer[8];
  uint32_t size = 0;
  // Receive on the closed session returns Error.
  EXPECT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::Error);
  // The session left the table: more data for it is answered with Rst.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "late"));
  const auto rst = OfKind(channel.Take(), SessionMessage::Rst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].header.sequence, static_cast<uint64_t>(Result::Unavailable));
}

TEST_F(ServerFixture, MessagesFromAnotherClientDoNotReachTheSession) {
  Establish();
  // An Rst from 0x0999 does not match the session's peer. It is dropped, and since it is an Rst,
  // nothing is sent back.
  channel.Manager().HandleReceivedSessionMessage(
      PeerMessage(SessionMessage::Rst, sessionId, static_cast<uint64_t>(Result::Aborted), 64, 0x0999));
  EXPECT_FALSE(Session()->IsClosed());
  MessageBuffer spoofed = PeerData(sessionId, 2, "spoofed");
  spoofed.header.srcClientId = 0x0999;
  // Spoofed data is refused, and the Rst goes to the spoofing source, not to the real peer.
  channel.Manager().HandleReceivedSessionMessage(spoofed);
  const auto rst = OfKind(channel.Take(), SessionMessage::Rst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].header.dstClientId, 0x0999);
  char buffer[8];
  uint32_t size = 0;
  // The spoofed payload never reached the receive window.
  EXPECT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::NotReady);
}

TEST_F(ServerFixture, PeerLeavingTheBusClosesWithNotReady) {
  Establish();
  // Every session with kPeerId as its peer is shut down with NotReady; the next update closes it
  // and informs the server.
  channel.Manager().HandleClientDisconnection(kPeerId);
  channel.Update(0);
  EXPECT_TRUE(Session()->IsClosed());
  EXPECT_EQ(server.m_lastReason, Result::NotReady);
}

TEST_F(ServerFixture, UnregisteringTheServerTerminatesItsSessions) {
  Establish();
  // The server hears EndOfStream during the unregister call itself, not at the next update.
  ASSERT_EQ(channel.UnregisterProtocolServer(&server), Result::Success);
  EXPECT_EQ(server.m_terminated, 1);
  EXPECT_EQ(server.m_lastReason, Result::EndOfStream);
  channel.Update(0);
  // The session still closes in order afterwards, with a Fin written on the update.
  EXPECT_EQ(OfKind(channel.Take(), SessionMessage::Fin).size(), 1u);
  // The slot was cleared, so the same server can register again.
  ASSERT_EQ(channel.RegisterProtocolServer(&server), Result::Success);
}

TEST_F(ServerFixture, PeerFinIsReadAsEndOfStreamAfterTheData) {
  Establish();
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "last"));
  // The Fin takes the next number after the data, 3.
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Fin, sessionId, 3));
  char buffer[8];
  uint32_t size = 0;
  ASSERT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::Success);
  // Reaching the Fin gives EndOfStream and moves FinReceived to Closed.
  EXPECT_EQ(Session()->Receive(sizeof(buffer), buffer, &size, 0), Result::EndOfStream);
  EXPECT_TRUE(Session()->IsClosed());
}

TEST_F(ServerFixture, RepeatedFinAfterItArrivedIsAcknowledgedAgain) {
  Establish();
  // Unread data keeps the session in FinReceived.
  channel.Manager().HandleReceivedSessionMessage(PeerData(sessionId, 2, "unread"));
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Fin, sessionId, 3));
  // The update sends the delayed acknowledgement of 3, which covers the Fin.
  channel.Update(0);
  ASSERT_EQ(OfKind(channel.Take(), SessionMessage::Ack).size(), 1u);
  // Our Ack was lost: the peer sends its Fin again and must hear back, not wait to time out.
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Fin, sessionId, 3));
  // The repeated Fin is acknowledged at once, not left for the next update.
  const auto acks = OfKind(channel.Take(), SessionMessage::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.sequence, 3u);
}

TEST(ClientSessionTest, HandshakeAdoptsTheServerIdAndVersion) {
  struct Case {
    const char* name;
    uint16_t answeredVersion;
    uint16_t expectedVersion;
  };
  for (const Case& c :
       {Case{"version from the SynAck", 3, 3}, Case{"version 0 falls back to the lowest", 0, 2}}) {
    SCOPED_TRACE(c.name);
    RecordingChannel channel;
    SharedPointer<ISession> session;
    // Client side with versions 2 to 4 and session name "test"; the Syn goes out at once with
    // sequence 1.
    ASSERT_EQ(channel.EstablishSessionForClient(&session, {kAppProtocol, 2, 4, kPeerId, "test"}),
              Result::Success);
    auto syn = OfKind(channel.Take(), SessionMessage::Syn);
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].header.sequence, 1u);
    SessionProtocol::SynPayload payload{};
    ASSERT_EQ(SessionProtocol::DecodeSyn(syn[0], &payload), Result::Success);
    EXPECT_EQ(payload.minVersion, 2);
    EXPECT_EQ(payload.maxVersion, 4);
    EXPECT_EQ(payload.protocol, kAppProtocol);
    EXPECT_EQ(payload.sessionVersion, 2);

    const uint32_t clientId = syn[0].header.sessionId;
    // Builds the server id the way a server manager would: the client's id in the upper half.
    const uint32_t serverId = (clientId << 16) | 0x55;
    MessageBuffer synAck = PeerMessage(SessionMessage::SynAck, serverId, 1);
    SessionProtocol::EncodeSynAck(&synAck, {1, clientId, c.answeredVersion, 2});
    // Data sent before the handshake completes must carry the adopted id.
    ASSERT_EQ(session->Send(4, "pre!", 0), Result::Success);
    // Neither lookup by the new id matches, so the manager finds the session through the payload's
    // client id and re-keys it under serverId.
    channel.Manager().HandleReceivedSessionMessage(synAck);
    EXPECT_EQ(session->WaitForConnection(0), Result::Success);
    EXPECT_EQ(session->GetSessionId(), serverId);
    EXPECT_EQ(session->GetVersion(), c.expectedVersion);
    auto acks = OfKind(channel.Take(), SessionMessage::Ack);
    // The handshake Ack is written at once, naming the SynAck's sequence 1.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].header.sequence, 1u);
    // The queued Data goes out on this update as sequence 2, under the adopted server id.
    channel.Update(0);
    auto data = OfKind(channel.Take(), SessionMessage::Data);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].header.sequence, 2u);
    EXPECT_EQ(data[0].header.sessionId, serverId);

    // The Ack was lost and the server repeats its SynAck: answer it again.
    channel.Manager().HandleReceivedSessionMessage(synAck);
    acks = OfKind(channel.Take(), SessionMessage::Ack);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].header.sequence, 1u);
  }
}

TEST(ClientSessionTest, DroppingTheApplicationReferenceClosesWithFin) {
  RecordingChannel channel;
  SharedPointer<ISession> session;
  ASSERT_EQ(channel.EstablishSessionForClient(&session, {kAppProtocol, 1, 1, kPeerId, nullptr}),
            Result::Success);
  // The SynAck below uses the client's id as the server id, so the manager finds the session by
  // the header id and no re-keying happens.
  const uint32_t clientId = OfKind(channel.Take(), SessionMessage::Syn)[0].header.sessionId;
  MessageBuffer synAck = PeerMessage(SessionMessage::SynAck, clientId, 1);
  SessionProtocol::EncodeSynAck(&synAck, {1, clientId, 1, 2});
  channel.Manager().HandleReceivedSessionMessage(synAck);
  channel.Take();
  session = nullptr;
  // The only application reference is gone, so the session starts an orderly close.
  channel.Update(0);  // notices the dropped reference: Closing
  channel.Update(0);  // queues and sends the Fin
  const auto fins = OfKind(channel.Take(), SessionMessage::Fin);
  ASSERT_EQ(fins.size(), 1u);
  // The Syn used 1, so the Fin is 2.
  EXPECT_EQ(fins[0].header.sequence, 2u);
  // The session stays in the table until its Fin is acknowledged.
  EXPECT_EQ(channel.Manager().GetSessionCount(), 1u);
  channel.Manager().HandleReceivedSessionMessage(PeerMessage(SessionMessage::Ack, clientId, 2));
  channel.Update(0);
  EXPECT_EQ(channel.Manager().GetSessionCount(), 0u);
}

TEST(ClientSessionTest, RepeatedSynMakesASecondServerSessionThatTheClientResets) {
  RecordingChannel serverChannel;
  TestServer server(&serverChannel, 1, 1);
  ASSERT_EQ(serverChannel.RegisterProtocolServer(&server), Result::Success);
  const MessageBuffer syn = PeerSyn(0x42, 1, 1, 2);
  serverChannel.Manager().HandleReceivedSessionMessage(syn);
  // The manager does not spot a repeated Syn: each copy makes its own server session and SynAck
  // under a different id.
  serverChannel.Manager().HandleReceivedSessionMessage(syn);
  const auto synAcks = OfKind(serverChannel.Take(), SessionMessage::SynAck);
  ASSERT_EQ(synAcks.size(), 2u);
  EXPECT_NE(synAcks[0].header.sessionId, synAcks[1].header.sessionId);
  // The client end adopted the first; the second SynAck finds nothing and is reset.
  RecordingChannel clientChannel;
  MessageBuffer second = synAcks[1];
  // Messages recorded by one manager are fed to another, so source and destination are rewritten
  // to look as if the peer had sent them.
  second.header.srcClientId = kPeerId;
  second.header.dstClientId = kOwnId;
  // This manager has no client session at all, so neither lookup matches and the SynAck is reset
  // with Unavailable.
  clientChannel.Manager().HandleReceivedSessionMessage(second);
  const auto rst = OfKind(clientChannel.Take(), SessionMessage::Rst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].header.sequence, static_cast<uint64_t>(Result::Unavailable));
  // Delivered to the server, that Rst closes the second session.
  MessageBuffer reset = rst[0];
  reset.header.srcClientId = kPeerId;
  reset.header.dstClientId = kOwnId;
  // The Rst arrives from the session's own peer under the second session's id and closes only that
  // session.
  serverChannel.Manager().HandleReceivedSessionMessage(reset);
  serverChannel.Update(0);
  EXPECT_EQ(serverChannel.Manager().GetSessionCount(), 1u);
  server.m_lastSession = nullptr;
  ASSERT_EQ(serverChannel.UnregisterProtocolServer(&server), Result::Success);
}

TEST(ClientSessionTest, WriteFailureClosesWithError) {
  RecordingChannel channel;
  // Every write fails from the start, including the Syn.
  channel.FailWritesWith(Result::Unavailable);
  SharedPointer<ISession> session;
  ASSERT_EQ(channel.EstablishSessionForClient(&session, {kAppProtocol, 1, 1, kPeerId, nullptr}),
            Result::Success);
  EXPECT_EQ(session->WaitForDisconnection(0), Result::NotReady);
  // The update closes the session with Error and signals disconnection.
  channel.Update(0);
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(session->WaitForDisconnection(0), Result::Success);
}

TEST(ProtocolServerTest, SupportedVersionRules) {
  RecordingChannel channel;
  TestServer server(&channel, 1, 3);
  struct Case {
    uint16_t low, high;
    bool supported;
    uint16_t version;
  } cases[] = {{1, 3, true, 3}, {2, 6, true, 3}, {0, 2, true, 2}, {5, 7, false, 3}, {0, 0, false, 1}};
  for (const auto& c : cases) {
    uint16_t version = 0;
    EXPECT_EQ(server.GetSupportedVersion(c.low, c.high, &version), c.supported) << c.low << "-" << c.high;
    EXPECT_EQ(version, c.version) << c.low << "-" << c.high;
  }
}

}  // namespace
}  // namespace Tarvek
