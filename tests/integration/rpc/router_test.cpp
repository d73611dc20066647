// The RPC server a router host runs on its internal client.
#include <gtest/gtest.h>

#include <string_view>

#include "rpc/tk_rpc_client.h"
#include "rpc/tk_rpc_server.h"
#include "tests/integration/rpc/rpc_bus.h"

namespace Tarvek::RpcTest {
namespace {

// Writes 4 bytes without calling begin, so the caller's writer records "begin()" with no size.
TK_RESULT Answer(const TKRpcServerCallInfo* call) {
  return call->pWriter->pfnWriteBytes(call->pWriter->pUserdata, "host", 4);
}

TEST(RouterHostRpc, ToolsReachTheHostsRpcServer) {
  Testing::TestRouter router;
  ASSERT_TRUE(router.IsRunning());
  // The router host runs its RPC server on the host's internal connection, so the server's client
  // id equals that connection's id.
  TKRpcServer_t hostServer = router.Host()->GetRpcServer();
  ASSERT_NE(nullptr, hostServer);
  EXPECT_EQ(tkNetQueryClientId(router.Host()->GetInternalConnection()), tkRpcServerQueryClientId(hostServer));

  // A tool connection made directly to the router's port, outside any RpcBus.
  TKNetConnectionInfo info = {TK_NET_CLIENT_TYPE_TOOL, "rpc tool", nullptr, router.Port(), 2000};
  TKNetConnection_t tool = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, tkNetCreateConnection(&info, &tool));
  uint16_t internalId = 0;
  // The callback returns 1 for any other client and 0 once it has stored the id of the client
  // described as the router's internal client.
  const TKNetDiscoverInfo discover = {
      [](void* userdata, const TKNetDiscoveredClientInfo* client) -> int {
        if (std::string_view(client->pClientDescription) != "tkRouter Internal Client") return 1;
        *static_cast<uint16_t*>(userdata) = client->clientId;
        return 0;
      },
      &internalId, TK_NET_CLIENT_TYPE_UNKNOWN, 5000};
  EXPECT_EQ(TK_RESULT_SUCCESS, tkNetDiscover(tool, &discover));
  // Discovery must find the same id the host server reports, otherwise the client below would
  // target another client.
  ASSERT_EQ(tkRpcServerQueryClientId(hostServer), internalId);

  const TKRpcClientCreateInfo clientInfo = {tool, 0, internalId, 2000};
  TKRpcClient_t client = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcClientCreate(&clientInfo, &client));
  TKApiVersion version = {};
  // Before registration the services query to the host answers NOT_REGISTERED.
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, tkRpcClientGetServiceInfo(client, 0x12345678, &version));

  const TKRpcServerRegisterServiceInfo service = {0x12345678, {1, 2, 3}, "host test", "host test"};
  const TKRpcServerRegisterFunctionInfo function = {0x12345678, 1, "answer", "answer", nullptr, &Answer};
  ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterService(hostServer, &service));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterFunction(hostServer, &function));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcClientGetServiceInfo(client, 0x12345678, &version));
  EXPECT_EQ(2u, version.minor);
  RecordingWriter writer;
  // Service, version 1.0.0, function 1, no parameters (size 0 with a null pointer), the writer,
  // and timeout 0.
  const TKRpcClientCallInfo call = {0x12345678, {1, 0, 0}, 1, 0, nullptr, writer.Get(), 0};
  EXPECT_EQ(TK_RESULT_SUCCESS, tkRpcClientCall(client, &call));
  EXPECT_EQ("begin() write(4) end(SUCCESS)", writer.Events());

  // The client is destroyed before the tool connection it was created on.
  tkRpcClientDestroy(client);
  tkNetDestroyConnection(tool);
}

}  // namespace
}  // namespace Tarvek::RpcTest
