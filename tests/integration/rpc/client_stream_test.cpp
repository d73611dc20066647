// The RPC client reading hand-made response streams from a scripted server socket.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_protocol.h"
#include "rpc/tk_rpc_client.h"
#include "rpc/tk_socket.h"
#include "tests/integration/rpc/rpc_bus.h"

namespace Tarvek::RpcTest {
namespace {

// Protocol number shared by the listener opened in SetUp and every client created in Run, so each
// client's connection reaches the scripted server rather than a real RPC server.
constexpr uint8_t kScriptedProtocol = 66;

// One step of a scripted response: a framed document, or raw bytes.
struct Step {
  // True sends the bytes behind a size prefix through tkSocketSendWithSizePrefix; false sends them
  // raw through tkSocketSend, as the payload after a data document is sent.
  bool framed;
  // Serialized document for a framed step, or the payload itself for a raw one.
  std::vector<uint8_t> bytes;
};
using Script = std::vector<Step>;

// Serializes one record into a 256-byte stack buffer and copies the `size` bytes the serializer
// reports; a serializer failure is only an EXPECT failure and does not stop the test.
template <typename Record>
Step Framed(TK_RESULT (*serialize)(const Record&, void*, size_t, size_t*), const Record& record) {
  uint8_t buffer[256];
  size_t size = 0;
  EXPECT_EQ(TK_RESULT_SUCCESS, serialize(record, buffer, sizeof(buffer), &size));
  return Step{true, std::vector<uint8_t>(buffer, buffer + size)};
}

// Response header naming the type of the part that follows; the cases also use it with types 0 and
// 4 that no further document follows.
Step Header(uint32_t type) { return Framed(Rpc::SerializeResponseHeader, Rpc::RpcResponseHeader{type}); }

// Header plus size indicator; the client passes the announced total to the writer's begin,
// recorded as "begin(10)" for SizeIndicator(10).
Script SizeIndicator(uint64_t size) {
  return {Header(Rpc::ResponseType::kSizeIndicator),
          Framed(Rpc::SerializeSizeIndicatorResponse, Rpc::RpcSizeIndicatorResponse{size})};
}

// Header, data document announcing `size`, then `size` unframed Pattern bytes the client forwards
// to the writer; Data(4) shows up as "write(4)".
Script Data(uint64_t size) {
  return {Header(Rpc::ResponseType::kData), Framed(Rpc::SerializeDataResponse, Rpc::RpcDataResponse{size}),
          Step{false, Pattern(size)}};
}

// A data part that announces `announced` bytes; no raw bytes follow.
Script DataAnnouncement(uint64_t announced) {
  return {Header(Rpc::ResponseType::kData),
          Framed(Rpc::SerializeDataResponse, Rpc::RpcDataResponse{announced})};
}

// Header plus the terminator document that carries the call's final result.
Script Terminator(TK_RESULT result) {
  return {Header(Rpc::ResponseType::kTerminator),
          Framed(Rpc::SerializeTerminatorResponse, Rpc::RpcTerminatorResponse{result})};
}

// Concatenates scripts in the given order, so a case reads as a sequence of response parts.
Script Join(std::initializer_list<Script> parts) {
  Script script;
  for (const Script& part : parts) {
    script.insert(script.end(), part.begin(), part.end());
  }
  return script;
}

// One bus connection runs the scripted server's listener and the other is the tool side from which
// Run creates a fresh client for each call.
class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.IsRunning());
    m_serverConnection = m_bus.Connect("scripted server");
    m_toolConnection = m_bus.Connect("rpc tool");
    ASSERT_NE(nullptr, m_serverConnection);
    ASSERT_NE(nullptr, m_toolConnection);
    const TKSocketListenInfo info = {m_serverConnection, kScriptedProtocol, 0, 0, 0};
    ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketListen(&info, &m_listener));
  }

  // Only the listener is closed here; the per-call server socket and client are closed inside Run.
  void TearDown() override { tkSocketClose(m_listener); }

  // Makes one call on a fresh connection while the server answers with the script. Returns
  // the call's result; `request` receives the header the server read.
  TK_RESULT Run(const Script& script, const TKByteWriter* writer, Rpc::RpcRequestHeader* request = nullptr,
                uint32_t serviceId = 0x51, const std::vector<uint8_t>& parameters = {}) {
    const TKRpcClientCreateInfo info = {m_toolConnection, kScriptedProtocol,
                                        tkNetQueryClientId(m_serverConnection), 2000};
    TKRpcClient_t client = nullptr;
    // On a failed create no socket is accepted and no server thread started, so the result goes
    // straight back to the caller.
    TK_RESULT result = tkRpcClientCreate(&info, &client);
    if (result != TK_RESULT_SUCCESS) {
      return result;
    }
    TKSocket_t server = nullptr;
    // Accepting after the client was created makes this socket the client's own connection.
    EXPECT_EQ(TK_RESULT_SUCCESS, tkSocketAccept(m_listener, 2000, &server));
    std::vector<uint8_t> receivedParameters;
    // The server plays its part on its own thread so the call on this thread can read the steps as
    // they are sent; it reads the size-prefixed request header, then exactly paramBufferSize raw
    // parameter bytes, then sends every step.
    std::thread serverThread([&] {
      uint8_t buffer[256];
      size_t size = 0;
      Rpc::RpcRequestHeader header;
      // A header that cannot be received or decoded is a test failure, and no step of the script
      // is sent.
      if (tkSocketReceiveWithSizePrefix(server, buffer, sizeof(buffer), &size) != TK_RESULT_SUCCESS ||
          Rpc::DeserializeRequestHeader(&header, buffer, size) != TK_RESULT_SUCCESS) {
        ADD_FAILURE() << "no request header";
        return;
      }
      if (request != nullptr) {
        *request = header;
      }
      // Sized from the header, so a service query's 4-byte id or a call without parameters (0
      // bytes) is read exactly.
      receivedParameters.resize(header.paramBufferSize);
      EXPECT_EQ(TK_RESULT_SUCCESS,
                tkSocketReceive(server, receivedParameters.data(), receivedParameters.size()));
      // Each step is sent whatever the client does with it, and each send is still expected to
      // succeed in the cases where the client stops reading early.
      for (const Step& step : script) {
        const TK_RESULT sent = step.framed
                                   ? tkSocketSendWithSizePrefix(server, step.bytes.data(), step.bytes.size())
                                   : tkSocketSend(server, step.bytes.data(), step.bytes.size());
        EXPECT_EQ(TK_RESULT_SUCCESS, sent);
      }
    });
    // The services-query id is routed through tkRpcClientGetServiceInfo rather than a plain call;
    // the version starts at 9.9.9 so a test can tell whether the client wrote it.
    if (serviceId == Rpc::kServicesQueryServiceId) {
      TKApiVersion version = {9, 9, 9};
      // The server thread receives this queried id as the 4 parameter bytes 44 33 22 11, its
      // little-endian form.
      result = tkRpcClientGetServiceInfo(client, 0x11223344, &version);
      m_version = version;
    } else {
      // Plain calls always use version 1.0.0 and function 2, which RequestAndParametersAsSent
      // checks on the server side.
      TKRpcClientCallInfo call = {};
      call.serviceId = serviceId;
      call.serviceVersion = {1, 0, 0};
      call.functionId = 2;
      call.parameterDataSize = parameters.size();
      // Empty parameters are passed as a null pointer, since a pointer with size 0 is rejected as
      // an invalid parameter (see ClientArgumentErrors).
      call.pParameterData = parameters.empty() ? nullptr : parameters.data();
      call.pResponseWriter = writer;
      result = tkRpcClientCall(client, &call);
    }
    // Joined before reading receivedParameters or *request, both of which the server thread
    // writes.
    serverThread.join();
    m_parameters = receivedParameters;
    // The socket is closed and the client destroyed after each call, so no case shares a
    // connection with another.
    tkSocketClose(server);
    tkRpcClientDestroy(client);
    return result;
  }

  RpcBus m_bus;
  TKNetConnection_t m_serverConnection = nullptr;
  TKNetConnection_t m_toolConnection = nullptr;
  TKSocket_t m_listener = nullptr;
  TKApiVersion m_version = {};
  std::vector<uint8_t> m_parameters;
};

TEST_F(ClientStreamTest, ResponseStreamRules) {
  const Step garbage{true, {0x81, 0xa4, 't', 'y', 'p', 'e', 0xff}};
  // withWriter chooses between a RecordingWriter and a null writer; events is the string that
  // writer must have recorded.
  struct Case {
    const char* name;
    Script script;
    bool withWriter;
    TK_RESULT expected;
    const char* events;
  };
  // As the events show, begin gets the announced size or none, and end is recorded only when the
  // stream reaches a terminator, with its result or the client's own size-mismatch or decode
  // error; a stream cut off by a misplaced or invalid part leaves begin without end. A failing
  // terminator result wins over a size mismatch or over data without a writer. The 100000-byte
  // part arrives as 65536 + 34464.
  const Case cases[] = {
      {"terminator only", Terminator(TK_RESULT_COMMON_UNSUPPORTED), true, TK_RESULT_COMMON_UNSUPPORTED, ""},
      {"announced and exact", Join({SizeIndicator(10), Data(4), Data(6), Terminator(TK_RESULT_SUCCESS)}),
       true, TK_RESULT_SUCCESS, "begin(10) write(4) write(6) end(SUCCESS)"},
      {"a part beyond the announced size", Join({SizeIndicator(10), Data(4), DataAnnouncement(7)}), true,
       TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH, "begin(10) write(4)"},
      {"fewer bytes than announced", Join({SizeIndicator(10), Data(4), Terminator(TK_RESULT_SUCCESS)}), true,
       TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH,
       "begin(10) write(4) end(TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH)"},
      {"a failed call need not fill its size",
       Join({SizeIndicator(10), Data(4), Terminator(TK_RESULT_COMMON_UNIMPLEMENTED)}), true,
       TK_RESULT_COMMON_UNIMPLEMENTED, "begin(10) write(4) end(COMMON_UNIMPLEMENTED)"},
      {"data without a size", Join({Data(4), Terminator(TK_RESULT_SUCCESS)}), true, TK_RESULT_SUCCESS,
       "begin() write(4) end(SUCCESS)"},
      {"data without a writer", Join({Data(4), Data(3), Terminator(TK_RESULT_SUCCESS)}), false,
       TK_RESULT_TK_RPC_FUNC_UNEXPECTED_RETURN_DATA, ""},
      {"a failure after data without a writer", Join({Data(4), Terminator(TK_RESULT_COMMON_UNIMPLEMENTED)}),
       false, TK_RESULT_COMMON_UNIMPLEMENTED, ""},
      {"a part larger than the client buffer", Join({Data(100000), Terminator(TK_RESULT_SUCCESS)}), true,
       TK_RESULT_SUCCESS, "begin() write(65536) write(34464) end(SUCCESS)"},
      {"first type unknown", Script{Header(4)}, true, TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE, ""},
      {"first type 0", Script{Header(0)}, true, TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE, ""},
      {"second size indicator", Join({SizeIndicator(4), SizeIndicator(4)}), true,
       TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE, "begin(4)"},
      {"size indicator after data", Join({Data(2), SizeIndicator(4)}), true,
       TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE, "begin() write(2)"},
      {"announced size 0", SizeIndicator(0), true, TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_SIZE, ""},
      {"first data part of 0", DataAnnouncement(0), true, TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_DATA_SIZE,
       ""},
      {"later data part of 0", Join({Data(3), DataAnnouncement(0)}), true,
       TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_DATA_SIZE, "begin() write(3)"},
      {"undecodable header", Script{garbage}, true, TK_RESULT_PARSING_INVALID_MSGPACK, ""},
      {"undecodable terminator", Script{Header(Rpc::ResponseType::kTerminator), garbage}, true,
       TK_RESULT_PARSING_INVALID_MSGPACK, ""},
      {"undecodable terminator after data",
       Join({Data(1), Script{Header(Rpc::ResponseType::kTerminator), garbage}}), true,
       TK_RESULT_PARSING_INVALID_MSGPACK, "begin() write(1) end(PARSING_INVALID_MSGPACK)"},
  };
  // Each case gets a new writer and, through Run, a new connection, so a connection left broken by
  // one case cannot affect the next.
  for (const Case& c : cases) {
    RecordingWriter writer;
    // Results are compared by ShortName so a failing case prints readable names.
    EXPECT_EQ(ShortName(c.expected), ShortName(Run(c.script, c.withWriter ? writer.Get() : nullptr)))
        << c.name;
    EXPECT_EQ(c.events, writer.Events()) << c.name;
  }
}

TEST_F(ClientStreamTest, RequestAndParametersAsSent) {
  RecordingWriter writer;
  Rpc::RpcRequestHeader request;
  // 3000 parameter bytes, far more than the 256-byte header buffer, travel as raw bytes after the
  // header and must arrive unchanged.
  const std::vector<uint8_t> parameters = Pattern(3000, 4);
  ASSERT_EQ(TK_RESULT_SUCCESS, Run(Terminator(TK_RESULT_SUCCESS), writer.Get(), &request, 0x51, parameters));
  // The header fields match Run's fixed call: service 0x51, version 1.0.0, function 2.
  EXPECT_EQ(0x51u, request.service);
  EXPECT_EQ(1u, request.serviceVersion.major);
  EXPECT_EQ(2u, request.function);
  EXPECT_EQ(3000u, request.paramBufferSize);
  EXPECT_TRUE(m_parameters == parameters);
}

TEST_F(ClientStreamTest, ServicesQueryReadsOnlyWhatArrived) {
  Rpc::RpcRequestHeader request;
  // A server that claims success with 8 of the 12 bytes leaves the output alone.
  ASSERT_EQ(
      TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH,
      Run(Join({Data(8), Terminator(TK_RESULT_SUCCESS)}), nullptr, &request, Rpc::kServicesQueryServiceId));
  // Run preset 9.9.9, so major 9 means the client wrote nothing for a response with only 8 of 12
  // bytes.
  EXPECT_EQ(9u, m_version.major);
  EXPECT_EQ(Rpc::kServicesQueryServiceId, request.service);
  // The client's query header names function 0 with version minor 1.
  EXPECT_EQ(0u, request.function);
  EXPECT_EQ(1u, request.serviceVersion.minor);
  // The queried id 0x11223344 in little-endian byte order.
  EXPECT_EQ((std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}), m_parameters);

  // Twelve bytes as three little-endian 32-bit values, 5, 6 and 7, that the client stores as
  // major, minor and patch.
  Script answer = {Header(Rpc::ResponseType::kData),
                   Framed(Rpc::SerializeDataResponse, Rpc::RpcDataResponse{12}),
                   Step{false, {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0}}};
  answer = Join({answer, Terminator(TK_RESULT_SUCCESS)});
  ASSERT_EQ(TK_RESULT_SUCCESS, Run(answer, nullptr, nullptr, Rpc::kServicesQueryServiceId));
  EXPECT_EQ(5u, m_version.major);
  EXPECT_EQ(6u, m_version.minor);
  EXPECT_EQ(7u, m_version.patch);
  // A failed query leaves the output alone too.
  ASSERT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, Run(Terminator(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED),
                                                         nullptr, nullptr, Rpc::kServicesQueryServiceId));
  // Run sets 9.9.9 again for each query, so 9 here shows the failed query wrote nothing, not a
  // leftover 5.
  EXPECT_EQ(9u, m_version.major);
}

}  // namespace
}  // namespace Tarvek::RpcTest
