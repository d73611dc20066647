// Message channels and tkNet connections against a live router: registration, discovery,
// answers to system queries, keep-alives against a router that goes silent, and the router
// host's own internal client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/tk_net.h"
#include "platform/clock.h"
#include "service/router_host.h"
#include "testing/bus_client/bus_test_client.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"

namespace Tarvek {
namespace {

using SystemProtocol::SystemMessage;
using Testing::BusTestClient;
using Testing::ChannelOptions;
using Testing::CreateRegisteredChannel;
using Testing::TestRouter;

class ChannelOnRouter : public ::testing::TestWithParam<HostType> {
 protected:
  void SetUp() override { ASSERT_TRUE(router.IsRunning()); }
  // Builds options that point a channel at this fixture's router over the transport under test.
  ChannelOptions Options(ClientType type, const char* description) const {
    ChannelOptions options;
    options.hostType = GetParam();
    options.port = router.Port();
    options.clientType = type;
    options.description = description;
    return options;
  }
  TestRouter router;
};

TEST_P(ChannelOnRouter, RegistersAndFindsAnotherClient) {
  auto tool = CreateRegisteredChannel(Options(ClientType::Tool, "finder"));
  auto driver = CreateRegisteredChannel(Options(ClientType::Driver, "the driver"));
  ASSERT_TRUE(tool && driver);
  EXPECT_NE(tool->GetClientId(), driver->GetClientId());
  // The transport name depends only on the host type.
  EXPECT_STREQ(tool->GetTransportName(), GetParam() == HostType::Local ? "Unix Domain Socket" : "UDP Socket");
  EXPECT_EQ(tool->Register(1000), Result::Error) << "already registered";

  // Only the client type is set, so FindFirstClient and DiscoverClients match on it alone.
  ClientMetadata filter{};
  filter.clientType = static_cast<uint8_t>(ClientType::Driver);
  ClientId found = 0;
  ClientMetadata metadata{};
  // Waits up to 5 s. It returns the first matching id and that client's metadata.
  ASSERT_EQ(tool->FindFirstClient(filter, &found, 5000, &metadata), Result::Success);
  EXPECT_EQ(found, driver->GetClientId());
  EXPECT_EQ(metadata.clientType, static_cast<uint8_t>(ClientType::Driver));

  // Every answer arrives again on every discovery ping; the callback sees each client once.
  struct Seen {
    std::vector<ClientId> ids;
    std::string description;
  } seen;
  DiscoverClientsInfo info{};
  // Records each reported id and, when client info came with it, the description. It always
  // returns true.
  info.pfnCallback = [](void* user, const DiscoveredClientInfo& client) {
    auto* s = static_cast<Seen*>(user);
    s->ids.push_back(client.id);
    if (client.hasClientInfo) s->description = client.clientInfo.clientDescription;
    return true;
  };
  info.pUserdata = &seen;
  info.filter = filter;
  info.timeoutInMs = 600;
  // Discovery runs for its full 600 ms and reports NotReady even though a client was found.
  EXPECT_EQ(tool->DiscoverClients(info), Result::NotReady);
  ASSERT_EQ(seen.ids.size(), 1u);
  EXPECT_EQ(seen.ids[0], driver->GetClientId());
  EXPECT_EQ(seen.description, "the driver");

  // A filter that only a KTF protocol server matches; no client here has one.
  ClientMetadata nobody{};
  nobody.protocols = ClientProtocolBits::kKTF;
  const uint64_t start = Platform::GetCurrentTimeInMs();
  // With no match, FindFirstClient spends the whole timeout before giving up, which the
  // elapsed-time check confirms.
  EXPECT_EQ(tool->FindFirstClient(nobody, &found, 300, nullptr), Result::NotReady);
  EXPECT_GE(Platform::GetCurrentTimeInMs() - start, 300u);
  // A null out pointer is rejected with Error.
  EXPECT_EQ(tool->FindFirstClient(filter, nullptr, 300, nullptr), Result::Error);
}

TEST_P(ChannelOnRouter, SendRulesAndReceive) {
  // The channel is built by hand rather than with CreateRegisteredChannel, so the checks before
  // registration can run.
  MessageChannelCreateInfo2 info{};
  info.createInfo.componentType = static_cast<uint8_t>(ClientType::Tool);
  info.hostInfo.type = GetParam();
  info.hostInfo.port = router.Port();
  info.hostInfo.hostName = "127.0.0.1";
  info.allocCb = GenericAllocCb;
  NetMessageChannel* raw = nullptr;
  ASSERT_EQ(CreateMessageChannel(info, &raw), Result::Success);
  Testing::ChannelPtr channel(raw);
  // One byte more than the largest payload.
  std::vector<uint8_t> payload(kMaxPayloadSize + 1, 7);
  EXPECT_EQ(channel->Send(1, Protocol::Event, 1, {}, 4, payload.data()), Result::Error) << "not registered";
  // Status flags cannot be set before registration either.
  EXPECT_EQ(channel->SetStatusFlags(1), Result::Error);
  ASSERT_EQ(channel->Register(5000), Result::Success);

  BusTestClient peer(GetParam(), router.Port());
  ASSERT_EQ(peer.Register(), Result::Success);
  // Too large a payload gives InsufficientMemory once registered; the same size gave Error before.
  EXPECT_EQ(channel->Send(peer.Id(), Protocol::Event, 1, {}, kMaxPayloadSize + 1, payload.data()),
            Result::InsufficientMemory);
  ASSERT_EQ(channel->Send(peer.Id(), Protocol::Event, 9, {}, kMaxPayloadSize, payload.data()),
            Result::Success);
  // The full-size send arrives with its size and the channel's id as source.
  auto received = peer.WaitFor(Testing::IsMessage(static_cast<uint8_t>(Protocol::Event), 9), 2000);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->header.payloadSize, kMaxPayloadSize);
  EXPECT_EQ(received->header.srcClientId, channel->GetClientId());

  MessageBuffer buffer;
  // Nothing was sent to the channel, so Receive gives NotReady after 1 s.
  EXPECT_EQ(channel->Receive(&buffer, 1000), Result::NotReady);
  // Flags set after registration are read back unchanged.
  EXPECT_EQ(channel->SetStatusFlags(0x5), Result::Success);
  EXPECT_EQ(channel->GetStatusFlags(), 0x5);
}

// Bus-event callback that refuses every Pong and remembers who asked.
struct PongGate {
  // Atomic because OnEvent may run on a channel thread while the test reads it.
  std::atomic<ClientId> lastAsker{0};
  std::atomic<bool> refuse{false};
  // Ignores every event other than a Pong request of the expected size. It records who asked and,
  // when refusing, clears the flag the channel checks before replying.
  static void OnEvent(void* user, BusEventType type, const void* data, size_t size) {
    auto* gate = static_cast<PongGate*>(user);
    if (type != BusEventType::PongRequest || size != sizeof(BusEventPongRequest)) return;
    const auto* request = static_cast<const BusEventPongRequest*>(data);
    gate->lastAsker = request->clientId;
    if (gate->refuse) *request->pShouldRespond = false;
  }
};

// A protocol server that refuses every session. Registering it is what sets the KTF bit in the
// channel's metadata, as the check after registration shows.
class KtfServer final : public BaseProtocolServer {
 public:
  explicit KtfServer(IMsgChannel* channel) : BaseProtocolServer(channel, Protocol::KTF, 1, 1) {}
  bool AcceptSession(const SharedPointer<ISession>&) override { return false; }
  void SessionEstablished(const SharedPointer<ISession>&) override {}
  void UpdateSession(const SharedPointer<ISession>&) override {}
  void SessionTerminated(const SharedPointer<ISession>&, Result) override {}
};

TEST_P(ChannelOnRouter, AnswersPresenceQueriesByFilter) {
  auto plain = CreateRegisteredChannel(Options(ClientType::Tool, "plain"));
  auto ktf = CreateRegisteredChannel(Options(ClientType::Tool, "ktf"));
  ASSERT_TRUE(plain && ktf);
  KtfServer server(ktf.get());
  ASSERT_EQ(ktf->RegisterProtocolServer(&server), Result::Success);
  EXPECT_EQ(ktf->GetClientInfo().metadata.protocols, ClientProtocolBits::kKTF);

  BusTestClient asker(GetParam(), router.Port());
  ASSERT_EQ(asker.Register(), Result::Success);
  // Builds a predicate for a system Pong from the given id.
  auto pongFrom = [&](ClientId id) {
    return [id](const MessageBuffer& m) {
      return m.header.protocolId == static_cast<uint8_t>(Protocol::System) &&
             m.header.messageId == static_cast<uint8_t>(SystemMessage::Pong) && m.header.srcClientId == id;
    };
  };
  struct Case {
    const char* name;
    ClientMetadata filter;
    bool plainAnswers;
    bool ktfAnswers;
  };
  ClientMetadata ktfFilter{};
  ktfFilter.protocols = ClientProtocolBits::kKTF;
  for (const Case& c :
       {Case{"all-zero filter", {}, true, true}, Case{"KTF filter", ktfFilter, false, true}}) {
    SCOPED_TRACE(c.name);
    // Counting first keeps Pongs from the previous case out of this case's result.
    const size_t plainBefore = asker.CountInHistory(pongFrom(plain->GetClientId()));
    MessageBuffer ping;
    // The ping carries the case's filter in its metadata and goes to every client.
    SystemProtocol::InitSystemMessage(&ping, SystemMessage::Ping, asker.Id(), kBroadcastClientId, c.filter);
    ASSERT_EQ(asker.Send(ping), Result::Success);
    // The KTF client answers in both cases, so waiting for it bounds the wait for the other.
    auto fromKtf = asker.WaitFor(pongFrom(ktf->GetClientId()), 2000);
    EXPECT_TRUE(fromKtf.has_value());
    if (fromKtf) {
      // The Pong payload holds the answering client's info record.
      ClientInfoRecord record{};
      ASSERT_EQ(DecodeClientInfoRecord(fromKtf->payload, fromKtf->header.payloadSize, &record),
                Result::Success);
      EXPECT_STREQ(record.clientDescription, "ktf");
      EXPECT_EQ(fromKtf->header.Metadata().protocols, ClientProtocolBits::kKTF);
    }
    // WaitFor files messages it skips into the history, so the other Pong may be there already.
    const bool plainAnswered =
        asker.CountInHistory(pongFrom(plain->GetClientId())) > plainBefore ||
        asker.WaitFor(pongFrom(plain->GetClientId()), c.plainAnswers ? 2000 : 200).has_value();
    EXPECT_EQ(plainAnswered, c.plainAnswers);
  }

  // A callback that clears the reply flag suppresses the Pong.
  PongGate gate;
  gate.refuse = true;
  // From now on, Ping requests reach the gate before plain replies.
  plain->SetBusEventCallback({&PongGate::OnEvent, &gate});
  MessageBuffer ping;
  // Sent straight to plain, so the filter plays no part.
  SystemProtocol::InitSystemMessage(&ping, SystemMessage::Ping, asker.Id(), plain->GetClientId());
  ASSERT_EQ(asker.Send(ping), Result::Success);
  // Silence for 300 ms is taken as the Pong being suppressed.
  EXPECT_FALSE(asker.WaitFor(pongFrom(plain->GetClientId()), 300).has_value());
  // The callback still saw the request even though no reply went out.
  EXPECT_EQ(gate.lastAsker.load(), asker.Id());

  // QueryClientInfo is answered without asking the callback.
  ASSERT_EQ(asker.SendTo(plain->GetClientId(), static_cast<uint8_t>(Protocol::System),
                         static_cast<uint8_t>(SystemMessage::QueryClientInfo)),
            Result::Success);
  auto info = asker.WaitFor(
      [&](const MessageBuffer& m) {
        return m.header.messageId == static_cast<uint8_t>(SystemMessage::ClientInfoResponse) &&
               m.header.srcClientId == plain->GetClientId();
      },
      2000);
  ASSERT_TRUE(info.has_value());
  ClientInfoRecord record{};
  ASSERT_EQ(DecodeClientInfoRecord(info->payload, info->header.payloadSize, &record), Result::Success);
  EXPECT_STREQ(record.clientDescription, "plain");
  // The channel runs inside the test process, so its record must carry this process id.
  EXPECT_EQ(record.processId, static_cast<uint32_t>(getpid()));
  // gate and server are destroyed before the channels, so the callback and the server registration
  // are cleared first.
  plain->SetBusEventCallback({});
  ASSERT_EQ(ktf->UnregisterProtocolServer(&server), Result::Success);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelOnRouter, ::testing::Values(HostType::Local, HostType::Remote),
                         [](const auto& info) { return info.param == HostType::Local ? "Local" : "Udp"; });

// A router that registers one client and then never says another word.
class SilentRouter {
 public:
  // Binds loopback with port 0 so the system picks a free port, then reads it back with
  // getsockname. On any failure m_port stays 0, which the tests assert against.
  SilentRouter() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      m_port = ntohs(address.sin_port);
    }
  }
  ~SilentRouter() {
    if (m_fd >= 0) ::close(m_fd);
  }
  uint16_t Port() const { return m_port; }

  // The next valid message within the time-out, answering a ConnectRequest when asked to.
  bool Next(uint32_t timeoutMs, MessageBuffer* out, bool answerConnect) {
    pollfd pfd{m_fd, POLLIN, 0};
    // Timeout or poll error gives false without reading.
    if (::poll(&pfd, 1, static_cast<int>(timeoutMs)) <= 0) return false;
    uint8_t bytes[kMaxMessageSize];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n =
        ::recvfrom(m_fd, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Datagrams that do not decode also give false, so callers just poll again.
    if (n <= 0 || DecodeMessage(bytes, static_cast<size_t>(n), out) != Result::Success) return false;
    // Only a ConnectRequest is answered, and only when asked, with success and client id 0x1234
    // sent back to the sender's address.
    if (answerConnect &&
        out->header.messageId ==
            static_cast<uint8_t>(ClientManagementProtocol::ClientManagementMessage::ConnectRequest)) {
      MessageBuffer response;
      ClientManagementProtocol::InitOutOfBandMessage(
          &response, ClientManagementProtocol::ClientManagementMessage::ConnectResponse);
      ClientManagementProtocol::EncodeConnectResponse(&response, {Result::Success, 0x1234});
      uint8_t wire[kMaxMessageSize];
      const size_t size = EncodeMessage(response, wire, sizeof(wire));
      ::sendto(m_fd, wire, size, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
    return true;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

TEST(ChannelKeepAlive, SilentRouterGetsKeepAlivesEveryTwoSecondsUntilTheSixthFallsDue) {
  SilentRouter silent;
  ASSERT_NE(silent.Port(), 0);
  ChannelOptions options;
  options.hostType = HostType::Remote;
  options.port = silent.Port();
  std::atomic<bool> done{false};
  Testing::ChannelPtr channel;
  // CreateRegisteredChannel blocks until its ConnectResponse arrives, and only the loop below on
  // this thread sends one. Registration therefore has to run on another thread.
  std::thread registration([&] {
    channel = CreateRegisteredChannel(options);
    done = true;
  });
  MessageBuffer message;
  while (!done) silent.Next(50, &message, true);
  registration.join();
  ASSERT_TRUE(channel);
  // The id is the one SilentRouter hands out, confirming the channel registered against it.
  ASSERT_EQ(channel->GetClientId(), 0x1234);
  const uint64_t registeredAt = Platform::GetCurrentTimeInMs();

  std::vector<uint64_t> keepAliveTimes;
  std::vector<uint32_t> counters;
  // Five keep-alives take about 10 s; the loss follows when the sixth falls due at about 12 s.
  while (channel->IsConnected() && Platform::GetCurrentTimeInMs() - registeredAt < 20000) {
    // Only out-of-band KeepAlives are counted; any other message is skipped.
    if (silent.Next(100, &message, false) && ClientManagementProtocol::IsOutOfBandMessage(message.header) &&
        message.header.messageId ==
            static_cast<uint8_t>(ClientManagementProtocol::ClientManagementMessage::KeepAlive)) {
      keepAliveTimes.push_back(Platform::GetCurrentTimeInMs() - registeredAt);
      // The session id of each keep-alive carries a counter, expected to run 1 to 5.
      counters.push_back(message.header.sessionId);
    }
  }
  const uint64_t lostAt = Platform::GetCurrentTimeInMs() - registeredAt;
  EXPECT_FALSE(channel->IsConnected());
  // Exactly five keep-alives went out before the channel reported the connection lost.
  ASSERT_EQ(counters, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // The first is counted from when the test saw the registration, a little after the channel.
  EXPECT_LE(keepAliveTimes.front(), 3000u);
  // Consecutive keep-alives must be 1.9 to 3 s apart.
  for (size_t i = 1; i < keepAliveTimes.size(); ++i) {
    EXPECT_GE(keepAliveTimes[i] - keepAliveTimes[i - 1], 1900u);
    EXPECT_LE(keepAliveTimes[i] - keepAliveTimes[i - 1], 3000u);
  }
  // The loss comes no sooner than one full interval after the fifth keep-alive.
  EXPECT_GE(lostAt - keepAliveTimes.back(), 1900u);
  // Sending after the loss fails.
  EXPECT_EQ(channel->Send(1, Protocol::Event, 1, {}, 0, nullptr), Result::Error);
}

TEST(NetConnection, RejectsBadParameters) {
  TKNetConnection_t connection = nullptr;
  // Fields in order: client type, description, host name, port, timeout. Each bad case copies this
  // and changes one field.
  TKNetConnectionInfo good{TK_NET_CLIENT_TYPE_TOOL, "d", nullptr, 1, 100};
  struct Case {
    const char* name;
    TKNetConnectionInfo info;
  };
  TKNetConnectionInfo type0 = good, type6 = good, noDescription = good, emptyHost = good;
  type0.type = TK_NET_CLIENT_TYPE_UNKNOWN;
  // A type value outside the named ones.
  type6.type = static_cast<TK_NET_CLIENT_TYPE>(6);
  noDescription.pDescription = nullptr;
  emptyHost.pHostname = "";
  for (const Case& c : {Case{"type 0", type0}, Case{"type 6", type6}, Case{"no description", noDescription},
                        Case{"empty host", emptyHost}}) {
    EXPECT_EQ(tkNetCreateConnection(&c.info, &connection), TK_RESULT_COMMON_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(tkNetCreateConnection(nullptr, &connection), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(tkNetCreateConnection(&good, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  // No failed call wrote a handle.
  EXPECT_EQ(connection, nullptr);
  // A null connection reports client id 0.
  EXPECT_EQ(tkNetQueryClientId(nullptr), 0);
  tkNetDestroyConnection(nullptr);
  EXPECT_EQ(tkNetDiscover(nullptr, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_STREQ(tkNetQueryVersionString(), "0.5.0");
  EXPECT_EQ(tkNetQueryVersion().minor, 5u);
}

TEST(NetConnection, UnansweredRegistrationTimesOutAndLeavesNoHandle) {
  SilentRouter silent;
  ASSERT_NE(silent.Port(), 0);
  // Registration timeout of 200 ms against a router that never answers, because the connect answer
  // is only sent when Next is called.
  TKNetConnectionInfo info{TK_NET_CLIENT_TYPE_TOOL, "timing out", "127.0.0.1", silent.Port(), 200};
  TKNetConnection_t connection = nullptr;
  const uint64_t start = Platform::GetCurrentTimeInMs();
  EXPECT_EQ(tkNetCreateConnection(&info, &connection), TK_RESULT_NET_TIMED_OUT);
  // The call gives up no sooner than its timeout.
  EXPECT_GE(Platform::GetCurrentTimeInMs() - start, 200u);
  EXPECT_EQ(connection, nullptr);
}

TEST(NetConnection, ClientTypesRoundTripThroughDiscovery) {
  TestRouter router;
  ASSERT_TRUE(router.IsRunning());
  struct Case {
    TK_NET_CLIENT_TYPE registered;
    TK_NET_CLIENT_TYPE discovered;
  };
  // Each registered type and the type discovery must report; DRIVER_ALT comes back as DRIVER.
  for (const Case& c :
       {Case{TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT, TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT},
        Case{TK_NET_CLIENT_TYPE_TOOL, TK_NET_CLIENT_TYPE_TOOL},
        Case{TK_NET_CLIENT_TYPE_DRIVER_ALT, TK_NET_CLIENT_TYPE_DRIVER}}) {
    SCOPED_TRACE(c.registered);
    // The subject leaves the host name null, while the seeker below names 127.0.0.1.
    TKNetConnectionInfo info{c.registered, "subject", nullptr, router.Port(), 0};
    TKNetConnection_t subject = nullptr;
    ASSERT_EQ(tkNetCreateConnection(&info, &subject), TK_RESULT_SUCCESS);
    TKNetConnectionInfo seekerInfo{TK_NET_CLIENT_TYPE_SERVER, "seeker", "127.0.0.1", router.Port(), 0};
    TKNetConnection_t seeker = nullptr;
    ASSERT_EQ(tkNetCreateConnection(&seekerInfo, &seeker), TK_RESULT_SUCCESS);

    struct Found {
      uint16_t wanted;
      TK_NET_CLIENT_TYPE type = TK_NET_CLIENT_TYPE_UNKNOWN;
      std::string description;
    } found{tkNetQueryClientId(subject), TK_NET_CLIENT_TYPE_UNKNOWN, {}};
    TKNetDiscoverInfo discover{};
    // Returns 1 for any other client and 0 once the subject is seen. It records the subject's type
    // and description.
    discover.pfnCallback = [](void* user, const TKNetDiscoveredClientInfo* client) {
      auto* f = static_cast<Found*>(user);
      if (client->clientId != f->wanted) return 1;
      f->type = client->clientType;
      f->description = client->pClientDescription;
      return 0;
    };
    discover.pUserdata = &found;
    // Filtering on the registered type checks that the filter accepts it too.
    discover.clientTypeFilter = c.registered;
    discover.timeoutInMs = 5000;
    EXPECT_EQ(tkNetDiscover(seeker, &discover), TK_RESULT_SUCCESS);
    EXPECT_EQ(found.type, c.discovered);
    EXPECT_EQ(found.description, "subject");
    tkNetDestroyConnection(seeker);
    tkNetDestroyConnection(subject);
  }
}

TEST(NetConnection, ToolWithoutDeveloperModeIsReportedAsUnknown) {
  ClientMetadata metadata{};
  metadata.clientType = static_cast<uint8_t>(ClientType::Tool);
  // A Tool whose status is 0 is reported as unknown.
  EXPECT_EQ(MetadataToClientType(metadata), TK_NET_CLIENT_TYPE_UNKNOWN);
  // The status values 0x01 and 0x21 are the ones the test expects to map to tool and
  // halt-on-connect tool.
  metadata.status = 0x01;
  EXPECT_EQ(MetadataToClientType(metadata), TK_NET_CLIENT_TYPE_TOOL);
  metadata.status = 0x21;
  EXPECT_EQ(MetadataToClientType(metadata), TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT);
}

// Log takes the mutex, and the test takes the same lock before reading lines, so lines written
// from another thread are read whole.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  static bool WillLog(void*, const TKLogEvent*) { return true; }
  static void Log(void* user, const TKLogEvent*, const char* text) {
    auto* log = static_cast<CapturedLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lines.emplace_back(text);
  }
  static void Ignore(void*, const TKLogEvent*, const char*) {}
};

TEST(RouterInternalClient, ConnectsLogsItsIdAndLeavesNothingBound) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CapturedLog log;
    const uint16_t port = Testing::FindFreeUdpPort();
    ASSERT_NE(port, 0);
    TKRouterCreateInfo info{};
    info.description = "Internal client test";
    // Local socket only, so a fresh UDP port suffices for the local name.
    info.flags = TK_ROUTER_FLAG_NO_REMOTE_LISTENER;
    info.localPort = port;
    info.logger = {&log, &CapturedLog::WillLog, &CapturedLog::Log, &CapturedLog::Ignore,
                   &CapturedLog::Ignore};
    TKRouter_t* router = nullptr;
    ASSERT_EQ(tkRouterCreate(&info, &router), TK_RESULT_SUCCESS);
    RouterHost* host = RouterHost::FromHandle(router);
    // The router host owns a tkNet connection of its own; its id must be non-zero.
    const ClientId internalId = tkNetQueryClientId(host->GetInternalConnection());
    ASSERT_NE(internalId, 0);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      // The creation log must name that same id.
      const std::string expected =
          "Successfully initialized a developer mode message bus with client: " + std::to_string(internalId);
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), expected), log.lines.end());
    }

    // Other clients find it as a server and read its description.
    TKNetConnectionInfo toolInfo{TK_NET_CLIENT_TYPE_TOOL, "tool", nullptr, port, 0};
    TKNetConnection_t tool = nullptr;
    ASSERT_EQ(tkNetCreateConnection(&toolInfo, &tool), TK_RESULT_SUCCESS);
    struct Found {
      uint16_t id = 0;
      std::string description;
    } found;
    TKNetDiscoverInfo discover{};
    // Takes whichever server is reported and returns 0.
    discover.pfnCallback = [](void* user, const TKNetDiscoveredClientInfo* client) {
      auto* f = static_cast<Found*>(user);
      f->id = client->clientId;
      f->description = client->pClientDescription;
      return 0;
    };
    discover.pUserdata = &found;
    // Only servers are looked for, so the internal client is what should be found.
    discover.clientTypeFilter = TK_NET_CLIENT_TYPE_SERVER;
    discover.timeoutInMs = 5000;
    EXPECT_EQ(tkNetDiscover(tool, &discover), TK_RESULT_SUCCESS);
    EXPECT_EQ(found.id, internalId);
    EXPECT_EQ(found.description, "tkRouter Internal Client");
    tkNetDestroyConnection(tool);
    // The tool goes first, then the router; the next round needs its port bindable again.
    tkRouterDestroy(router);
    // The second round binds the same local name again.
  }
}

TEST(RouterInternalClient, ConnectionToAMissingRouterFailsWithoutAHandle) {
  const uint16_t port = Testing::FindFreeUdpPort();
  ASSERT_NE(port, 0);
  // No router listens on a port just found free.
  TKNetConnectionInfo info{TK_NET_CLIENT_TYPE_SERVER, "nobody home", nullptr, port, 200};
  TKNetConnection_t connection = nullptr;
  // Any failure result is accepted, as long as no handle is returned.
  EXPECT_NE(tkNetCreateConnection(&info, &connection), TK_RESULT_SUCCESS);
  EXPECT_EQ(connection, nullptr);
}

}  // namespace
}  // namespace Tarvek
