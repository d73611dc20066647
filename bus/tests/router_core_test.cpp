// The router core and the client manager driven directly, with recording transports in place
// of sockets, for the paths a live router cannot be steered into.

#include "bus/router_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "bus/listener.h"
#include "bus/socket_listener_transport.h"
#include "testing/bus_client/recording_transport.h"

namespace Tarvek {
namespace {

using ClientManagementProtocol::ClientManagementMessage;
using SystemProtocol::SystemMessage;
using Testing::RecordingTransport;
using Testing::ScriptedClientManager;

constexpr ClientId kHostId = 0x0100;
constexpr uint8_t kTestProtocol = 42;

MessageContext ConnectRequestFrom(const ConnectionInfo& from) {
  MessageContext context{};
  ClientManagementProtocol::InitOutOfBandMessage(&context.message, ClientManagementMessage::ConnectRequest);
  ClientManagementProtocol::EncodeConnectRequest(&context.message, {0, 2});
  context.connectionInfo = from;
  return context;
}

MessageContext MessageFrom(const ConnectionInfo& from, ClientId src, ClientId dst,
                           uint8_t protocolId = kTestProtocol, uint8_t messageId = 1) {
  MessageContext context{};
  InitMessage(&context.message, src, dst, protocolId, messageId);
  context.connectionInfo = from;
  return context;
}

size_t CountSent(const RecordingTransport& transport, uint8_t protocolId, uint8_t messageId, ClientId src) {
  size_t count = 0;
  for (const auto& t : transport.Sent()) {
    const MessageHeader& h = t.message.header;
    count += (h.protocolId == protocolId && h.messageId == messageId && h.srcClientId == src) ? 1 : 0;
  }
  return count;
}

// A router core with two recording transports and a scripted manager; messages are handled
// on the test's thread (no router thread).
class RouterCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Result::Success, m_core.SetClientManager(&m_manager));
    ASSERT_EQ(Result::Success, m_core.RegisterTransport(m_first));
    ASSERT_EQ(Result::Success, m_core.RegisterTransport(m_second));
  }
  void TearDown() override { m_core.Stop(); }

  // Registers a client from `from` with the next scripted id.
  ClientId Register(ClientId id, const ConnectionInfo& from) {
    m_manager.AddIds({id});
    m_core.ProcessInternalMessage(ConnectRequestFrom(from));
    return id;
  }
  bool Known(ClientId id) const {
    for (const ClientInfo& info : m_core.GetConnectedClientList()) {
      if (info.clientId == id) return true;
    }
    return false;
  }

  ScriptedClientManager m_manager{kHostId};
  RouterCore m_core;
  std::shared_ptr<RecordingTransport> m_first = std::make_shared<RecordingTransport>();
  std::shared_ptr<RecordingTransport> m_second = std::make_shared<RecordingTransport>();
};

TEST(RouterCoreLifecycle, StartNeedsAManagerAndATransport) {
  RouterCore core;
  EXPECT_EQ(Result::Error, core.Start("x"));
  ScriptedClientManager manager(kHostId);
  ASSERT_EQ(Result::Success, core.SetClientManager(&manager));
  EXPECT_EQ(Result::Error, core.SetClientManager(&manager));
  EXPECT_EQ(Result::Error, core.Start("x"));

  // A transport that cannot be enabled is not added, and its handle is used up.
  auto refused = std::make_shared<RecordingTransport>();
  refused->SetEnableResult(Result::Error);
  EXPECT_EQ(Result::Error, core.RegisterTransport(refused));
  EXPECT_EQ(Result::Error, core.Start("x"));
  auto transport = std::make_shared<RecordingTransport>();
  ASSERT_EQ(Result::Success, core.RegisterTransport(transport));
  EXPECT_EQ(2u, transport->GetHandle());
  EXPECT_EQ(Result::Success, core.Start("x"));
  core.Stop();
  EXPECT_EQ(0u, transport->GetHandle());
  EXPECT_EQ(0, manager.GetHostClientId());
}

TEST_F(RouterCoreTest, ManagerIdHeldByAnAdoptedClientIsNotGivenTwice) {
  const ConnectionInfo adoptedAddress = m_first->Address(1);
  const ClientId adopted = 0x0A0A;
  m_core.ProcessInternalMessage(MessageFrom(adoptedAddress, adopted, kBroadcastClientId,
                                            static_cast<uint8_t>(Protocol::System),
                                            static_cast<uint8_t>(SystemMessage::Pong)));
  ASSERT_TRUE(Known(adopted));

  // The manager, not knowing of the adopted client, offers its id first.
  m_manager.AddIds({adopted, 0x0B0B});
  m_core.ProcessInternalMessage(ConnectRequestFrom(m_first->Address(2)));
  ClientManagementProtocol::ConnectResponsePayload response{};
  const auto sent = m_first->Sent();
  ASSERT_EQ(Result::Success, ClientManagementProtocol::DecodeConnectResponse(sent.back().message, &response));
  EXPECT_EQ(0x0B0B, response.clientId);

  // Traffic to the adopted id still reaches the adopted client's address.
  RoutingCache cache(&m_core);
  EXPECT_EQ(Result::Success, cache.RouteMessage(MessageFrom(m_first->Address(2), 0x0B0B, adopted)));
  EXPECT_TRUE(SameConnection(adoptedAddress, m_first->Sent().back().connection));
  // Its removal now gives the id back to the manager.
  m_core.ProcessInternalMessage(MessageFrom(adoptedAddress, adopted, kBroadcastClientId,
                                            static_cast<uint8_t>(Protocol::System),
                                            static_cast<uint8_t>(SystemMessage::ClientDisconnected)));
  EXPECT_EQ(std::vector<ClientId>{adopted}, m_manager.Unregistered());
}

TEST_F(RouterCoreTest, RemovingATransportAnnouncesEachOfItsClients) {
  const ClientId a = Register(0x1001, m_first->Address(1));
  const ClientId b = Register(0x1002, m_first->Address(2));
  const ClientId c = Register(0x2001, m_second->Address(1));
  m_second->ClearSent();
  ASSERT_EQ(Result::Success, m_core.RemoveTransport(m_first));
  const uint8_t sys = static_cast<uint8_t>(Protocol::System);
  const uint8_t gone = static_cast<uint8_t>(SystemMessage::ClientDisconnected);
  EXPECT_EQ(1u, CountSent(*m_second, sys, gone, a));
  EXPECT_EQ(1u, CountSent(*m_second, sys, gone, b));
  EXPECT_FALSE(Known(a));
  EXPECT_TRUE(Known(c));
  EXPECT_EQ(0u, m_first->GetHandle());
  EXPECT_EQ(Result::Error, m_core.RemoveTransport(m_first));
}

TEST_F(RouterCoreTest, FailedTransmissionsRemoveTheClient) {
  const ClientId a = Register(0x1001, m_first->Address(1));
  const ClientId b = Register(0x1002, m_first->Address(2));
  const ClientId c = Register(0x2001, m_second->Address(1));
  RoutingCache cache(&m_core);
  // Unicast: the failing destination is removed and announced; its route is gone.
  m_first->FailAddress(m_first->Address(2), Result::Error);
  EXPECT_EQ(Result::Error, cache.RouteMessage(MessageFrom(m_second->Address(1), c, b)));
  EXPECT_FALSE(Known(b));
  EXPECT_EQ(Result::Unavailable, cache.RouteMessage(MessageFrom(m_second->Address(1), c, b)));
  EXPECT_EQ(1u, CountSent(*m_second, static_cast<uint8_t>(Protocol::System),
                          static_cast<uint8_t>(SystemMessage::ClientDisconnected), b));
  // Broadcast: the failing receiver is removed after the loop; the others got the message.
  m_first->FailAddress(m_first->Address(1), Result::Error);
  m_second->ClearSent();
  EXPECT_EQ(Result::Success, cache.RouteMessage(MessageFrom(m_second->Address(1), c, kBroadcastClientId)));
  EXPECT_FALSE(Known(a));
  EXPECT_TRUE(Known(c));
  // NotReady is reported to the receive loop, which retries, and removes nobody.
  const ClientId d = Register(0x1003, m_first->Address(3));
  m_first->ScriptTransmitResults({Result::NotReady});
  EXPECT_EQ(Result::NotReady, cache.RouteMessage(MessageFrom(m_second->Address(1), c, d)));
  EXPECT_TRUE(Known(d));
}

TEST_F(RouterCoreTest, ReusedIdIsNotRoutedByAStaleCache) {
  const ClientId a = Register(0x1001, m_first->Address(1));
  const ClientId b = Register(0x1002, m_first->Address(2));
  RoutingCache cache(&m_core);
  ASSERT_EQ(Result::Success, cache.RouteMessage(MessageFrom(m_first->Address(1), a, b)));

  // b leaves; its id goes to a client at another address.
  m_core.ProcessInternalMessage(MessageFrom(
      m_first->Address(2), b, kBroadcastClientId, static_cast<uint8_t>(Protocol::ClientManagement),
      static_cast<uint8_t>(ClientManagementMessage::DisconnectNotification)));
  Register(b, m_first->Address(9));
  m_first->ClearSent();
  ASSERT_EQ(Result::Success, cache.RouteMessage(MessageFrom(m_first->Address(1), a, b)));
  ASSERT_EQ(1u, m_first->Sent().size());
  EXPECT_TRUE(SameConnection(m_first->Address(9), m_first->Sent()[0].connection));
  // The old address can no longer speak as b.
  EXPECT_EQ(Result::Unavailable, cache.RouteMessage(MessageFrom(m_first->Address(2), b, a)));
}

TEST(TransportThreadRetry, NotReadyGetsExactlyOneMoreTry) {
  ScriptedClientManager manager(kHostId, {0x1001, 0x1002});
  RouterCore core;
  ASSERT_EQ(Result::Success, core.SetClientManager(&manager));
  auto transport = std::make_shared<RecordingTransport>();
  ASSERT_EQ(Result::Success, core.RegisterTransport(transport));
  core.ProcessInternalMessage(ConnectRequestFrom(transport->Address(1)));
  core.ProcessInternalMessage(ConnectRequestFrom(transport->Address(2)));
  const size_t before = transport->TransmitAttempts();

  TransportThread thread;
  ASSERT_EQ(Result::Success, thread.Start(&core, transport.get()));
  transport->ScriptTransmitResults({Result::NotReady, Result::NotReady, Result::NotReady, Result::Success});
  transport->Deliver(MessageFrom({}, 0x1001, 0x1002).message, transport->Address(1));
  ASSERT_TRUE(transport->WaitForAttempts(before + 2, 5000));
  // The second NotReady drops the message; the next one starts with a fresh allowance.
  transport->Deliver(MessageFrom({}, 0x1001, 0x1002).message, transport->Address(1));
  ASSERT_TRUE(transport->WaitForAttempts(before + 4, 5000));
  thread.Stop();
  EXPECT_EQ(before + 4, transport->TransmitAttempts());
  EXPECT_EQ(1u, CountSent(*transport, kTestProtocol, 1, 0x1001));
  core.Stop();
}

TEST(ListenerClientManager, IdsAreUniqueNonZeroAndLimited) {
  ListenerClientManager manager(GenericAllocCb, ListenerClientManagerInfo{});
  ClientId id = 0;
  EXPECT_EQ(Result::Error, manager.RegisterClient(&id));  // no host yet
  ClientId host = 0;
  ASSERT_EQ(Result::Success, manager.RegisterHost(&host));
  EXPECT_NE(0, host);
  EXPECT_EQ(host, manager.GetHostClientId());
  EXPECT_EQ(Result::Error, manager.RegisterHost(&id));
  EXPECT_STREQ("Internal", manager.GetClientManagerName());

  std::set<ClientId> ids{host};
  for (size_t i = 1; i < kMaxAssignedClientIds; ++i) {
    ASSERT_EQ(Result::Success, manager.RegisterClient(&id)) << i;
    ASSERT_NE(0, id);
    ASSERT_TRUE(ids.insert(id).second) << "duplicate id " << id;
  }
  EXPECT_EQ(Result::Error, manager.RegisterClient(&id));  // 8190 ids, the host's included

  ids.erase(host);
  const ClientId someClient = *ids.begin();
  EXPECT_EQ(Result::Error, manager.UnregisterClient(host));
  EXPECT_EQ(Result::Success, manager.UnregisterClient(someClient));
  EXPECT_EQ(Result::Error, manager.UnregisterClient(someClient));
  EXPECT_EQ(Result::Success, manager.RegisterClient(&id));

  EXPECT_EQ(Result::Success, manager.UnregisterHost());
  EXPECT_EQ(Result::Error, manager.UnregisterHost());
  EXPECT_EQ(0, manager.GetHostClientId());
  EXPECT_EQ(Result::Error, manager.RegisterClient(&id));
}

}  // namespace
}  // namespace Tarvek

namespace Tarvek {
namespace {

// A Ping that meets a full socket was never seen, so it must not count as a missed answer;
// a Ping that was delivered and not answered still does.
TEST(RouterCorePresence, UndeliveredPingIsNotAMissedCycle) {
  ScriptedClientManager manager(kHostId);
  RouterCore core(0);
  auto transport = std::make_shared<RecordingTransport>();
  ASSERT_EQ(Result::Success, core.SetClientManager(&manager));
  ASSERT_EQ(Result::Success, core.RegisterTransport(transport));
  core.SetClientTimeout(0);
  manager.AddIds({0x1001, 0x1002});
  core.ProcessInternalMessage(ConnectRequestFrom(transport->Address(1)));
  core.ProcessInternalMessage(ConnectRequestFrom(transport->Address(2)));
  auto known = [&](ClientId id) {
    for (const ClientInfo& info : core.GetConnectedClientList()) {
      if (info.clientId == id) return true;
    }
    return false;
  };

  // The first cycle pings both; the busy one's socket is full.
  transport->FailAddress(transport->Address(1), Result::NotReady);
  core.UpdateClients();
  // Neither answered: the silent one that got the Ping is dropped, the busy one is not.
  core.UpdateClients();
  EXPECT_TRUE(known(0x1001));
  EXPECT_FALSE(known(0x1002));
  core.Stop();
}

}  // namespace
}  // namespace Tarvek
