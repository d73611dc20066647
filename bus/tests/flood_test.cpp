// A flood of ConnectRequests from distinct addresses runs the id space dry: the router
// answers the rest with Error and id 0, and its earlier clients keep their ids and routes.

#include <gtest/gtest.h>

#include <memory>

#include "bus/listener.h"
#include "bus/router_core.h"
#include "testing/bus_client/recording_transport.h"

namespace Tarvek {
namespace {

using ClientManagementProtocol::ClientManagementMessage;

TEST(BusConnectFlood, IdSpaceRunsDryWithoutHarmToRegisteredClients) {
  ListenerClientManager manager(GenericAllocCb, ListenerClientManagerInfo{});
  RouterCore core;
  auto transport = std::make_shared<Testing::RecordingTransport>();
  ASSERT_EQ(Result::Success, core.SetClientManager(&manager));
  ASSERT_EQ(Result::Success, core.RegisterTransport(transport));

  // Each registration is announced to every earlier client; keep none of that.
  transport->SetRecording(false);
  MessageContext request{};
  ClientManagementProtocol::InitOutOfBandMessage(&request.message, ClientManagementMessage::ConnectRequest);
  ClientManagementProtocol::EncodeConnectRequest(&request.message, {0, 2});
  for (uint32_t address = 1; address <= kMaxAssignedClientIds + 10; ++address) {
    request.connectionInfo = transport->Address(address);
    core.ProcessInternalMessage(request);
  }
  // 8189 clients got ids; the host holds the 8190th.
  EXPECT_EQ(kMaxAssignedClientIds - 1, core.GetConnectedClientList().size());

  // The answer to a request is the router's last transmission.
  transport->SetRecording(true);
  auto connect = [&](uint32_t address) {
    transport->ClearSent();
    request.connectionInfo = transport->Address(address);
    core.ProcessInternalMessage(request);
    ClientManagementProtocol::ConnectResponsePayload response{};
    const auto sent = transport->Sent();
    EXPECT_FALSE(sent.empty());
    if (!sent.empty()) {
      EXPECT_EQ(Result::Success,
                ClientManagementProtocol::DecodeConnectResponse(sent.back().message, &response));
    }
    return response;
  };
  const auto refused = connect(kMaxAssignedClientIds + 100);
  EXPECT_EQ(Result::Error, refused.result);
  EXPECT_EQ(0, refused.clientId);

  const auto first = connect(1);
  const auto second = connect(2);
  ASSERT_EQ(Result::Success, first.result);
  ASSERT_EQ(Result::Success, second.result);
  transport->ClearSent();
  MessageContext unicast{};
  InitMessage(&unicast.message, first.clientId, second.clientId, 42, 1);
  unicast.connectionInfo = transport->Address(1);
  RoutingCache cache(&core);
  EXPECT_EQ(Result::Success, cache.RouteMessage(unicast));
  ASSERT_EQ(1u, transport->Sent().size());
  EXPECT_TRUE(SameConnection(transport->Address(2), transport->Sent()[0].connection));
  transport->SetRecording(false);  // stopping announces every departure to everyone left
  core.Stop();
}

}  // namespace
}  // namespace Tarvek
