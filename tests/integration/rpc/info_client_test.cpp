// Info::InfoClient against an RPC server that offers an "info" service.
#include "rpc/info_client.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/tk_rpc_server.h"
#include "tests/integration/rpc/rpc_bus.h"

namespace Tarvek::RpcTest {
namespace {

// Answers "<function id>:<parameters>".
TK_RESULT Describe(const TKRpcServerCallInfo* call) {
  // pUserdata carries the function id the function was registered with, printed in decimal, so
  // QueryInfo("gpu", 3) is answered "2:gpu".
  std::string text = std::to_string(reinterpret_cast<uintptr_t>(call->pUserdata)) + ":";
  text.append(static_cast<const char*>(call->pParameterData), call->parameterDataSize);
  // A single write with no begin, so the client sees data of unannounced size.
  return call->pWriter->pfnWriteBytes(call->pWriter->pUserdata, text.data(), text.size());
}

class InfoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.IsRunning());
    m_serverConnection = m_bus.Connect("info server");
    m_toolConnection = m_bus.Connect("info tool");
    ASSERT_NE(nullptr, m_serverConnection);
    ASSERT_NE(nullptr, m_toolConnection);
    // Server on the server connection with protocol field 0, the same value ClientInfo gives the
    // client.
    const TKRpcServerCreateInfo info = {m_serverConnection, 0};
    ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerCreate(&info, &m_server));
  }
  void TearDown() override { tkRpcServerDestroy(m_server); }

  // Registers the info service at `version` and functions 1 to 4, all served by Describe with
  // their id as userdata, so each answer names the function that ran.
  void RegisterInfoService(TKApiVersion version) {
    const TKRpcServerRegisterServiceInfo service = {Info::kInfoServiceId, version, "info", "info"};
    ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterService(m_server, &service));
    // An ASSERT failure inside this helper returns only from the helper, not from the calling
    // test.
    for (uintptr_t id = 1; id <= 4; ++id) {
      const TKRpcServerRegisterFunctionInfo function = {
          Info::kInfoServiceId, static_cast<uint32_t>(id), "f", "d", reinterpret_cast<void*>(id), &Describe};
      ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterFunction(m_server, &function));
    }
  }

  TKRpcClientCreateInfo ClientInfo() const {
    return TKRpcClientCreateInfo{m_toolConnection, 0, tkNetQueryClientId(m_serverConnection), 2000};
  }

  RpcBus m_bus;
  TKNetConnection_t m_serverConnection = nullptr;
  TKNetConnection_t m_toolConnection = nullptr;
  TKRpcServer_t m_server = nullptr;
};

TEST_F(InfoClientTest, QueriesGoToTheirFunctions) {
  RegisterInfoService({0, 2, 0});
  Info::InfoClient client;
  // Connect has to come first; UnconnectedClientRefusesCalls shows calls on an unconnected client
  // fail with INVALID_PARAMETER.
  ASSERT_EQ(TK_RESULT_SUCCESS, client.Connect(ClientInfo()));
  EXPECT_EQ(TK_RESULT_SUCCESS, client.IsServiceAvailable());
  TKApiVersion version = {};
  ASSERT_EQ(TK_RESULT_SUCCESS, client.GetServiceInfo(&version));
  // The registered 0.2.0 comes back through the services query.
  EXPECT_EQ(2u, version.minor);

  struct Case {
    const char* name;
    TK_RESULT (*call)(Info::InfoClient&, const TKByteWriter*);
    const char* answer;
  };
  // Each query reaches exactly one function id, and string parameters arrive with the length
  // given: "gpu" with 3 and "42" with 2, so no terminating zero is sent.
  const Case cases[] = {
      {"sources", [](Info::InfoClient& c, const TKByteWriter* w) { return c.QuerySources(w); }, "1:"},
      {"info", [](Info::InfoClient& c, const TKByteWriter* w) { return c.QueryInfo("gpu", 3, w); }, "2:gpu"},
      {"all", [](Info::InfoClient& c, const TKByteWriter* w) { return c.QueryInfoAll(w); }, "3:"},
      {"path", [](Info::InfoClient& c, const TKByteWriter* w) { return c.QueryPathByProcessId("42", 2, w); },
       "4:42"},
  };
  for (const Case& c : cases) {
    RecordingWriter writer;
    EXPECT_EQ(TK_RESULT_SUCCESS, c.call(client, writer.Get())) << c.name;
    EXPECT_EQ(c.answer, std::string(writer.Bytes().begin(), writer.Bytes().end())) << c.name;
  }
}

TEST_F(InfoClientTest, AvailabilityFollowsTheVersionRules) {
  Info::InfoClient client;
  ASSERT_EQ(TK_RESULT_SUCCESS, client.Connect(ClientInfo()));
  // Before any registration the service is reported as not registered, not as a version mismatch.
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, client.IsServiceAvailable());
  struct Case {
    TKApiVersion registered;
    TK_RESULT expected;
  };
  // Only a registered 0.2.0 is accepted; a lower or higher minor under major 0, or another major,
  // is a version mismatch.
  const Case cases[] = {{{0, 2, 0}, TK_RESULT_SUCCESS},
                        {{0, 1, 0}, TK_RESULT_COMMON_VERSION_MISMATCH},
                        {{0, 3, 0}, TK_RESULT_COMMON_VERSION_MISMATCH},
                        {{1, 2, 0}, TK_RESULT_COMMON_VERSION_MISMATCH}};
  for (const Case& c : cases) {
    RegisterInfoService(c.registered);
    EXPECT_EQ(ShortName(c.expected), ShortName(client.IsServiceAvailable())) << c.registered.minor;
    // Unregistered before the next iteration, since registering an existing id fails with
    // ALREADY_EXISTS.
    tkRpcServerUnregisterService(m_server, Info::kInfoServiceId);
  }
  // The functions themselves check the major part only, and 0.2 against 0.3 differs there.
  RegisterInfoService({0, 3, 0});
  RecordingWriter writer;
  EXPECT_EQ(TK_RESULT_COMMON_VERSION_MISMATCH, client.QueryInfoAll(writer.Get()));
}

TEST_F(InfoClientTest, UnconnectedClientRefusesCalls) {
  Info::InfoClient client;
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, client.IsServiceAvailable());
  // Refused as an invalid parameter before the null writer matters.
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, client.QueryInfoAll(nullptr));
}

}  // namespace
}  // namespace Tarvek::RpcTest
