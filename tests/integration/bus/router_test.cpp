// The bus end to end: routers created through the C interface on free ports, clients that
// speak the wire format over real UDP and local sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/api_util.h"
#include "testing/bus_client/bus_test_client.h"
#include "testing/bus_client/test_router.h"

namespace Tarvek {
namespace {

using ClientManagementProtocol::ClientManagementMessage;
using SystemProtocol::SystemMessage;
using Testing::BusTestClient;
using Testing::IsFrom;
using Testing::IsMessage;
using Testing::IsSystem;
using Testing::TestRouter;

// Upper bound for each wait on an expected message; a missing message fails the test only after 3
// s.
constexpr uint32_t kWaitMs = 3000;
// Protocol ids as the raw header bytes, so they compare directly with header.protocolId.
constexpr uint8_t kCm = static_cast<uint8_t>(Protocol::ClientManagement);
constexpr uint8_t kSys = static_cast<uint8_t>(Protocol::System);
constexpr uint8_t kTestProtocol = 42;

// Converts a client-management message id to the byte stored in header.messageId.
uint8_t Id(ClientManagementMessage id) { return static_cast<uint8_t>(id); }

bool IsOutOfBand(const MessageBuffer& m) { return ClientManagementProtocol::IsOutOfBandMessage(m.header); }

// Reads the router host's list of connected clients and scans it for id. When name is non-null and
// the id is found, the client's name is copied out. The result is false for ids the router dropped
// or never took on.
bool RouterKnows(const TestRouter& router, ClientId id, std::string* name = nullptr) {
  for (const ClientInfo& info : router.Host()->GetConnectedClientList()) {
    if (info.clientId == id) {
      if (name != nullptr) *name = info.clientName;
      return true;
    }
  }
  return false;
}

// The router thread handles a client's out-of-band messages in arrival order, so once the
// answer to QueryStatus is back, everything the client sent before has been handled.
void SyncWithRouterThread(BusTestClient& client) {
  MessageBuffer query;
  ClientManagementProtocol::InitOutOfBandMessage(&query, ClientManagementMessage::QueryStatus);
  ASSERT_EQ(Result::Success, client.Send(query));
  // Only the matching response ends the wait. Anything else that arrives meanwhile is kept in the
  // client's history for later counts.
  ASSERT_TRUE(client.WaitFor(IsMessage(kCm, Id(ClientManagementMessage::QueryStatusResponse)), kWaitMs));
}

// Each test gets a fresh router. The parameter picks the transport used by every client made
// through NewClient.
class BusRouterTest : public ::testing::TestWithParam<HostType> {
 protected:
  void SetUp() override { ASSERT_TRUE(m_router.IsRunning()); }

  // The client is connected but not registered, so the router has no id for it yet. EXPECT rather
  // than ASSERT lets the helper still return the client.
  std::unique_ptr<BusTestClient> NewClient(const char* name = "client") {
    auto client = std::make_unique<BusTestClient>(GetParam(), m_router.Port(), name);
    EXPECT_TRUE(client->IsConnected());
    return client;
  }
  // A non-zero id after Register shows the router assigned one.
  std::unique_ptr<BusTestClient> NewRegisteredClient(const char* name = "client") {
    auto client = NewClient(name);
    EXPECT_EQ(Result::Success, client->Register());
    EXPECT_NE(0, client->Id());
    return client;
  }

  TestRouter m_router;
};

TEST_P(BusRouterTest, RegistrationIsStablePerAddressAndAnnouncedOnce) {
  auto observer = NewRegisteredClient("observer");
  auto client = NewRegisteredClient();
  const ClientId id = client->Id();
  EXPECT_NE(m_router.HostClientId(), id);
  EXPECT_NE(observer->Id(), id);
  // Waiting for the observer's announcement first gives the later count a known starting point of
  // one.
  ASSERT_TRUE(observer->WaitFor(IsSystem(SystemMessage::ClientConnected, id), kWaitMs));

  // A second registration from the same address must return the same id and must not be announced
  // again.
  ASSERT_EQ(Result::Success, client->Register());
  EXPECT_EQ(id, client->Id());
  // The router broadcasts before it answers, so a second announcement would be queued by now.
  observer->DrainQueued();
  EXPECT_EQ(1u, observer->CountInHistory(IsSystem(SystemMessage::ClientConnected, id)));
  // A client is not told of its own arrival.
  EXPECT_EQ(0u, client->CountInHistory(IsSystem(SystemMessage::ClientConnected, id)));
  EXPECT_TRUE(RouterKnows(m_router, id));
}

TEST_P(BusRouterTest, MalformedOutOfBandRequestsGetVersionMismatch) {
  struct Case {
    const char* name;
    uint8_t protocolId;
    uint64_t sequence;
    uint32_t payloadSize;
  };
  // Each case differs from a valid connect request in one field: the bus version in sequence, the
  // protocol id, or a payload size of 4 or 12 instead of 8.
  const Case cases[] = {
      {"old bus version", kCm, 1010, 8},
      {"foreign protocol", 17, kMessageBusVersion, 8},
      {"short connect request", kCm, kMessageBusVersion, 4},
      {"long connect request", kCm, kMessageBusVersion, 12},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuffer request;
    ClientManagementProtocol::InitOutOfBandMessage(&request, ClientManagementMessage::ConnectRequest);
    request.header.protocolId = c.protocolId;
    request.header.sequence = c.sequence;
    request.header.payloadSize = c.payloadSize;
    ASSERT_EQ(Result::Success, client->Send(request));
    // The answer carries the request's own protocol id, even the foreign 17, so the predicate
    // matches on c.protocolId.
    auto answer =
        client->WaitFor(IsMessage(c.protocolId, Id(ClientManagementMessage::ConnectResponse)), kWaitMs);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(IsOutOfBand(*answer));
    ClientManagementProtocol::ConnectResponsePayload payload{};
    ASSERT_EQ(Result::Success, ClientManagementProtocol::DecodeConnectResponse(*answer, &payload));
    EXPECT_EQ(Result::VersionMismatch, payload.result);
    // Client id 0 in the answer means nothing was registered.
    EXPECT_EQ(0, payload.clientId);
  }
  EXPECT_TRUE(m_router.Host()->GetConnectedClientList().size() <= 1u);  // the internal client at most
}

TEST_P(BusRouterTest, UnicastArrivesIntactAndBroadcastSkipsTheSender) {
  auto a = NewRegisteredClient("a");
  auto b = NewRegisteredClient("b");
  auto c = NewRegisteredClient("c");

  // A full-size payload with a byte pattern, so truncated or shifted bytes show up in the memcmp.
  std::vector<uint8_t> payload(kMaxPayloadSize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  // The last argument, 11, is the value IsFrom matches below. This separates this message from the
  // broadcast (12) and the reply (13).
  ASSERT_EQ(Result::Success, a->SendTo(b->Id(), kTestProtocol, 9, payload.data(), kMaxPayloadSize, 11));
  auto unicast = b->WaitFor(IsFrom(a->Id(), 11), kWaitMs);
  ASSERT_TRUE(unicast);
  EXPECT_EQ(b->Id(), unicast->header.dstClientId);
  EXPECT_EQ(kTestProtocol, unicast->header.protocolId);
  ASSERT_EQ(kMaxPayloadSize, unicast->header.payloadSize);
  EXPECT_EQ(0, std::memcmp(payload.data(), unicast->payload, kMaxPayloadSize));

  // Broadcast to every registered client, with an empty payload.
  ASSERT_EQ(Result::Success, a->SendTo(kBroadcastClientId, kTestProtocol, 9, nullptr, 0, 12));
  EXPECT_TRUE(b->WaitFor(IsFrom(a->Id(), 12), kWaitMs));
  EXPECT_TRUE(c->WaitFor(IsFrom(a->Id(), 12), kWaitMs));
  // b's reply travels the same receive thread after the broadcast, so a would have the
  // broadcast first if it had been sent to it.
  ASSERT_EQ(Result::Success, b->SendTo(a->Id(), kTestProtocol, 9, nullptr, 0, 13));
  ASSERT_TRUE(a->WaitFor(IsFrom(b->Id(), 13), kWaitMs));
  EXPECT_EQ(0u, a->CountInHistory(IsFrom(a->Id(), 12)));
}

TEST_P(BusRouterTest, SpoofedSourcesAreNeitherDeliveredNorBroadcast) {
  auto a = NewRegisteredClient("a");
  auto b = NewRegisteredClient("b");
  auto c = NewRegisteredClient("c");
  // Searches upward from 1 for an id held by no client, not known to the router, and not the
  // host's id.
  ClientId unused = 1;
  while (unused == a->Id() || unused == b->Id() || unused == c->Id() || RouterKnows(m_router, unused) ||
         unused == m_router.HostClientId()) {
    ++unused;
  }
  // Both a real client's id and an unknown id are forged, each sent once as unicast to b (session
  // 21) and once as broadcast (session 22).
  for (ClientId forged : {a->Id(), unused}) {
    MessageBuffer spoof;
    InitMessage(&spoof, forged, b->Id(), kTestProtocol, 1);
    spoof.header.sessionId = 21;
    ASSERT_EQ(Result::Success, c->Send(spoof));
    spoof.header.dstClientId = kBroadcastClientId;
    spoof.header.sessionId = 22;
    ASSERT_EQ(Result::Success, c->Send(spoof));
  }
  // Honest traffic from c on the same socket, sent after the spoofs. Its arrival at b and at a
  // shows the forged messages had their chance to arrive first.
  ASSERT_EQ(Result::Success, c->SendTo(b->Id(), kTestProtocol, 1, nullptr, 0, 23));
  ASSERT_TRUE(b->WaitFor(IsFrom(c->Id(), 23), kWaitMs));
  ASSERT_EQ(Result::Success, c->SendTo(a->Id(), kTestProtocol, 1, nullptr, 0, 23));
  ASSERT_TRUE(a->WaitFor(IsFrom(c->Id(), 23), kWaitMs));
  auto forgedTraffic = [](const MessageBuffer& m) {
    return m.header.sessionId == 21 || m.header.sessionId == 22;
  };
  EXPECT_EQ(0u, b->CountInHistory(forgedTraffic));
  EXPECT_EQ(0u, a->CountInHistory(forgedTraffic));
}

TEST_P(BusRouterTest, DisconnectNotificationOnlyFromTheClientItself) {
  auto a = NewRegisteredClient("a");
  auto b = NewRegisteredClient("b");
  auto c = NewRegisteredClient("c");
  const ClientId aId = a->Id();

  // c claims to be a: ignored.
  MessageBuffer notice;
  // A disconnect notice naming a as its source, sent from c's address.
  InitMessage(&notice, aId, kBroadcastClientId, kCm, Id(ClientManagementMessage::DisconnectNotification));
  ASSERT_EQ(Result::Success, c->Send(notice));
  // Without this sync, the checks below could run before the router handled the spoofed notice and
  // pass for the wrong reason.
  SyncWithRouterThread(*c);
  EXPECT_TRUE(RouterKnows(m_router, aId));
  EXPECT_EQ(0u, c->CountInHistory(IsMessage(kCm, Id(ClientManagementMessage::DisconnectResponse))));

  // The same notice from a's own address is accepted: a gets a response from the host, and every
  // other client hears of the departure.
  ASSERT_EQ(Result::Success, a->Send(notice));
  auto response = a->WaitFor(IsMessage(kCm, Id(ClientManagementMessage::DisconnectResponse)), kWaitMs);
  ASSERT_TRUE(response);
  EXPECT_EQ(m_router.HostClientId(), response->header.srcClientId);
  EXPECT_EQ(aId, response->header.dstClientId);
  EXPECT_TRUE(b->WaitFor(IsSystem(SystemMessage::ClientDisconnected, aId), kWaitMs));
  EXPECT_TRUE(c->WaitFor(IsSystem(SystemMessage::ClientDisconnected, aId), kWaitMs));
  EXPECT_FALSE(RouterKnows(m_router, aId));
}

TEST_P(BusRouterTest, KeepAliveIsEchoedAndQueryStatusAnswered) {
  auto client = NewRegisteredClient();
  MessageBuffer keepAlive;
  ClientManagementProtocol::InitOutOfBandMessage(&keepAlive, ClientManagementMessage::KeepAlive);
  // The session id is the marker checked in the echo.
  keepAlive.header.sessionId = 7;
  ASSERT_EQ(Result::Success, client->Send(keepAlive));
  auto echo = client->WaitFor(IsMessage(kCm, Id(ClientManagementMessage::KeepAlive)), kWaitMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(7u, echo->header.sessionId);
  EXPECT_TRUE(IsOutOfBand(*echo));

  // An in-band keep-alive is not answered.
  ASSERT_EQ(Result::Success,
            client->SendTo(kBroadcastClientId, kCm, Id(ClientManagementMessage::KeepAlive), nullptr, 0, 8));
  // The sync makes sure the in-band keep-alive was handled before counting.
  SyncWithRouterThread(*client);
  // A count of one means only the out-of-band keep-alive was echoed.
  EXPECT_EQ(1u, client->CountInHistory(IsMessage(kCm, Id(ClientManagementMessage::KeepAlive))));

  // Relies on the QueryStatusResponse awaited by the sync being the newest message in the history.
  auto status = client->History().back();
  ClientManagementProtocol::QueryStatusResponsePayload payload{};
  ASSERT_EQ(Result::Success, ClientManagementProtocol::DecodeQueryStatusResponse(status, &payload));
  EXPECT_EQ(Result::Success, payload.result);
  EXPECT_EQ(1, payload.flags);
  EXPECT_TRUE(IsOutOfBand(status));
}

TEST_P(BusRouterTest, UnknownSenderIsAdoptedAndCannotRemoveOthers) {
  auto b = NewRegisteredClient("b");
  auto stranger = NewClient("stranger");
  // Starting at 0x4321, steps upward until the id belongs to no one, so the router has never seen
  // it.
  ClientId adopted = 0x4321;
  while (adopted == b->Id() || RouterKnows(m_router, adopted) || adopted == m_router.HostClientId())
    ++adopted;

  MessageBuffer pong;
  // A Pong from an id the router does not know leads the router to ask that id for its client
  // info.
  SystemProtocol::InitSystemMessage(&pong, SystemMessage::Pong, adopted, kBroadcastClientId);
  ASSERT_EQ(Result::Success, stranger->Send(pong));
  auto query = stranger->WaitFor(IsSystem(SystemMessage::QueryClientInfo, m_router.HostClientId()), kWaitMs);
  ASSERT_TRUE(query);
  EXPECT_EQ(adopted, query->header.dstClientId);

  // The info response gives the adopted id a name that is checked later through the router's
  // client list.
  ClientInfoRecord record{};
  std::strcpy(record.clientName, "adopted one");
  MessageBuffer info;
  SystemProtocol::InitSystemMessage(&info, SystemMessage::ClientInfoResponse, adopted,
                                    m_router.HostClientId());
  EncodeClientInfoRecord(record, info.payload);
  info.header.payloadSize = kClientInfoRecordSize;
  ASSERT_EQ(Result::Success, stranger->Send(info));

  // One address holds one client: a second invented id from the stranger is not adopted.
  ClientId second = adopted + 1;
  while (second == b->Id() || RouterKnows(m_router, second) || second == m_router.HostClientId()) ++second;
  // The same Pong, now from a second unknown id on the stranger's address.
  pong.header.srcClientId = second;
  ASSERT_EQ(Result::Success, stranger->Send(pong));

  // The stranger now claims b's departure.
  MessageBuffer departure;
  // The stranger claims b has disconnected.
  SystemProtocol::InitSystemMessage(&departure, SystemMessage::ClientDisconnected, b->Id(),
                                    kBroadcastClientId);
  ASSERT_EQ(Result::Success, stranger->Send(departure));
  // One sync covers the second Pong and the false departure, because the router handles them in
  // arrival order.
  SyncWithRouterThread(*stranger);

  EXPECT_FALSE(RouterKnows(m_router, second));
  std::string name;
  EXPECT_TRUE(RouterKnows(m_router, adopted, &name));
  EXPECT_EQ("adopted one", name);
  EXPECT_TRUE(RouterKnows(m_router, b->Id()));
  b->DrainQueued();
  // b must not have been told it left.
  EXPECT_EQ(0u, b->CountInHistory(IsSystem(SystemMessage::ClientDisconnected, b->Id())));
  // Adoption announces nothing: the adopted id was never registered.
  EXPECT_EQ(0u, b->CountInHistory(IsSystem(SystemMessage::ClientConnected, adopted)));
  // The adopted id is now a proper source on the stranger's address.
  ASSERT_EQ(Result::Success, stranger->Send([&] {
    // Unicast from the adopted id to b, marked with session 31.
    MessageBuffer m;
    InitMessage(&m, adopted, b->Id(), kTestProtocol, 1);
    m.header.sessionId = 31;
    return m;
  }()));
  EXPECT_TRUE(b->WaitFor(IsFrom(adopted, 31), kWaitMs));
}

// Instances are named "Udp" for HostType::Remote and "Local" for HostType::Local.
INSTANTIATE_TEST_SUITE_P(Transports, BusRouterTest, ::testing::Values(HostType::Remote, HostType::Local),
                         [](const auto& info) { return info.param == HostType::Local ? "Local" : "Udp"; });

// Presence cycles: a client that answers no Ping is dropped after clientTimeout + 1 cycles and
// every other client hears of it; a client that answers stays.
class BusPresenceTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BusPresenceTest, SilentClientIsDroppedAfterItsAllowance) {
  const uint32_t clientTimeout = GetParam();
  // Presence period of 200 ms. Remote localhost is enabled so the silent client can register over
  // UDP.
  TestRouter router(TestRouter::Options{clientTimeout, 200, TK_ROUTER_FLAG_REMOTE_LOCALHOST});
  ASSERT_TRUE(router.IsRunning());
  BusTestClient observer(HostType::Local, router.Port(), "observer");
  BusTestClient silent(HostType::Remote, router.Port(), "silent");
  // The silent client never answers a Ping, so only its presence allowance decides when it is
  // dropped.
  silent.SetAnswerPresence(false);
  ASSERT_EQ(Result::Success, observer.Register());
  ASSERT_EQ(Result::Success, silent.Register());

  // Waits up to 10 s for the drop to be announced to the observer.
  ASSERT_TRUE(observer.WaitFor(IsSystem(SystemMessage::ClientDisconnected, silent.Id()), 10000));
  // Drained after the drop is announced, so every Ping the router sent is in the silent client's
  // history before counting.
  silent.DrainQueued();
  // It is pinged once in the cycle that clears its initial liveness and once per missed cycle
  // it is allowed; the next cycle drops it.
  EXPECT_EQ(clientTimeout + 1, silent.CountInHistory(IsSystem(SystemMessage::Ping, router.HostClientId())));
  // The router's list must also have lost the silent client, while the observer stays with its
  // name.
  EXPECT_FALSE(RouterKnows(router, silent.Id()));
  std::string name;
  EXPECT_TRUE(RouterKnows(router, observer.Id(), &name));
  EXPECT_EQ("observer", name);
}

// Timeouts 0 and 3, so the silent client should see 1 and 4 Pings.
INSTANTIATE_TEST_SUITE_P(ClientTimeouts, BusPresenceTest, ::testing::Values(0u, 3u));

// A logger that keeps every message.
struct CapturedLog {
  // Each logged message, stored as "category: text".
  std::vector<std::string> lines;
  // Accepts every event, so every message reaches Log.
  static bool WillLog(void*, const TKLogEvent*) { return true; }
  static void Log(void* self, const TKLogEvent* event, const char* message) {
    static_cast<CapturedLog*>(self)->lines.push_back(std::string(event->category) + ": " + message);
  }
  static void Nothing(void*, const TKLogEvent*, const char*) {}
  // Fields in order: user pointer, the will-log check, the log call, then two no-op callbacks.
  TKLoggerInfo Info() { return TKLoggerInfo{this, &WillLog, &Log, &Nothing, &Nothing}; }
};

// Tries to bind the port on loopback. Success means no one holds it, and the socket is closed at
// once to free it again. If socket() fails, bind fails too and the port is reported as taken.
bool UdpPortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

TEST(BusRouterCreation, SecondRouterOnTakenPortsFailsAndLeavesNothingBound) {
  TestRouter first;
  ASSERT_TRUE(first.IsRunning());
  struct Case {
    const char* name;
    bool sameLocalPort;
    bool sameRemotePort;
  };
  // In each case the second router shares exactly one port with the running first router; its
  // other port is fresh.
  for (const Case& c : {Case{"same local port", true, false}, Case{"same remote port", false, true}}) {
    SCOPED_TRACE(c.name);
    const uint16_t otherPort = Testing::FindFreeUdpPort();
    CapturedLog log;
    TKRouterCreateInfo info{};
    info.description = "second";
    info.flags = TK_ROUTER_FLAG_REMOTE_LOCALHOST;
    // otherPort fills whichever of the two ports is not shared.
    info.localPort = c.sameLocalPort ? first.Port() : otherPort;
    info.remotePort = c.sameRemotePort ? first.Port() : otherPort;
    info.logger = log.Info();
    TKRouter_t* second = nullptr;
    // Creation fails with the generic error and leaves the out handle null.
    EXPECT_EQ(TarvekToTKResult(Result::Error), tkRouterCreate(&info, &second));
    EXPECT_EQ(nullptr, second);
    ASSERT_FALSE(log.lines.empty());
    // The last log line must match exactly, including the result name.
    EXPECT_EQ("tkRouter: Error connecting to local developer mode message bus. Error: TK_RESULT_UNKNOWN",
              log.lines.back());
    // Whatever the failed router had bound is free again: a router takes both names now.
    EXPECT_TRUE(UdpPortIsFree(otherPort));
    // The same info with both ports moved to otherPort must now succeed. Anything the failed
    // attempt left bound would block this.
    info.localPort = otherPort;
    info.remotePort = otherPort;
    ASSERT_EQ(TK_RESULT_SUCCESS, tkRouterCreate(&info, &second));
    tkRouterDestroy(second);
  }
  // The first router still serves after both failed attempts.
  BusTestClient client(HostType::Local, first.Port());
  EXPECT_EQ(Result::Success, client.Register());
}

TEST(BusRouterCreation, CInterfaceArgumentsAndFlags) {
  TKRouterCreateInfo info{};
  TKRouter_t* router = nullptr;
  // Each call below breaks one rule while leaving the others valid: a null create info, a null out
  // pointer, a logger with only pfnLog set, or a null description.
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRouterCreate(nullptr, &router));
  info.description = "x";
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRouterCreate(&info, nullptr));
  info.logger.pfnLog = &CapturedLog::Log;  // a partial logger
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRouterCreate(&info, &router));
  info.logger = TKLoggerInfo{};
  info.description = nullptr;
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRouterCreate(&info, &router));
  // No failed call wrote a handle.
  EXPECT_EQ(nullptr, router);
  // Destroying a null handle is accepted.
  tkRouterDestroy(nullptr);

  // The router C interface must report version 0.13.0, both as numbers and as a string.
  const TKApiVersion version = tkRouterQueryVersion();
  EXPECT_EQ(0u, version.major);
  EXPECT_EQ(13u, version.minor);
  EXPECT_EQ(0u, version.patch);
  EXPECT_STREQ("0.13.0", tkRouterQueryVersionString());
  EXPECT_STREQ("TK_RESULT_COMMON_INVALID_PARAMETER",
               tkRouterResultToString(TK_RESULT_COMMON_INVALID_PARAMETER));

  // Without a remote listener only the local socket answers; the UDP port stays free.
  TestRouter localOnly(TestRouter::Options{0, kPresencePeriodInMs, TK_ROUTER_FLAG_NO_REMOTE_LISTENER});
  ASSERT_TRUE(localOnly.IsRunning());
  // Checks the port the local socket answers on, proving no UDP listener was opened there.
  EXPECT_TRUE(UdpPortIsFree(localOnly.Port()));
  BusTestClient local(HostType::Local, localOnly.Port());
  EXPECT_EQ(Result::Success, local.Register());
}

}  // namespace
}  // namespace Tarvek
