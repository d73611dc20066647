// The RPC server and client against each other on a live router.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "channel/net_connection.h"
#include "rpc/rpc_protocol.h"
#include "rpc/tk_rpc_client.h"
#include "rpc/tk_rpc_server.h"
#include "rpc/tk_socket.h"
#include "tests/integration/rpc/rpc_bus.h"

namespace Tarvek::RpcTest {
namespace {

constexpr uint32_t kServiceId = 0x54534554;  // "TEST"
// Registered version of the test service and Call's default; calls with major 1 are served
// whatever their minor, other majors are refused.
constexpr TKApiVersion kServiceVersion = {1, 2, 3};

// Function ids registered in SetUp, each bound to a distinct Entry<F> instantiation.
enum Function : uint32_t {
  kNothing = 1,
  kPieces = 2,  // announces 10 bytes, writes 4 then 6
  kSixteenMiB = 3,
  kFailAfterWrite = 4,
  kEcho = 5,         // writes its parameters back
  kStream = 6,       // writes 64 KiB pieces until a write fails
  kCountInside = 7,  // writes 1 MiB while counting callers inside
};

// 16 × 2^20 = 16777216, the total announced in the "begin(16777216)" event.
constexpr size_t kSixteenMiBSize = 16u << 20;

// Shared by all registered functions through their pUserdata; the counters, result and Signals are
// written on server threads and read by the test, hence atomics and mutex-guarded flags.
struct ServiceState {
  // Calls of kCountInside currently running, and the highest such count seen.
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  Signal streamStarted;
  Signal streamEnded;
  // The write result that ended a kStream call, checked after streamEnded.
  std::atomic<TK_RESULT> streamWriteFailure{TK_RESULT_SUCCESS};
  // 16 MiB of pattern bytes with seed 5: the whole kSixteenMiB answer, the 64 KiB written by each
  // kStream step and the 1 MiB written by kCountInside.
  std::vector<uint8_t> big = Pattern(kSixteenMiBSize, 5);
};

// Forwards one write to the call's writer.
TK_RESULT Write(const TKRpcServerCallInfo* call, const void* data, size_t size) {
  return call->pWriter->pfnWriteBytes(call->pWriter->pUserdata, data, size);
}

// One switch serves every id; Function selects the behavior and pUserdata supplies the shared
// ServiceState.
TK_RESULT ServiceFunction(const TKRpcServerCallInfo* call, Function function) {
  auto* state = static_cast<ServiceState*>(call->pUserdata);
  const TKByteWriter* writer = call->pWriter;
  switch (function) {
    case kNothing:
      return TK_RESULT_SUCCESS;
    case kPieces: {
      const size_t total = 10;
      // The total is announced before the two writes; a failed begin returns its result without
      // writing.
      TK_RESULT result = writer->pfnBegin(writer->pUserdata, &total);
      if (result == TK_RESULT_SUCCESS) {
        result = Write(call, "0123", 4);
      }
      return (result == TK_RESULT_SUCCESS) ? Write(call, "456789", 6) : result;
    }
    case kSixteenMiB: {
      const size_t total = state->big.size();
      const TK_RESULT result = writer->pfnBegin(writer->pUserdata, &total);
      return (result == TK_RESULT_SUCCESS) ? Write(call, state->big.data(), state->big.size()) : result;
    }
    case kFailAfterWrite: {
      // Writes without begin, then fails, so the caller records "begin() write(4)
      // end(COMMON_UNSUPPORTED)".
      const TK_RESULT result = Write(call, "oops", 4);
      return (result == TK_RESULT_SUCCESS) ? TK_RESULT_COMMON_UNSUPPORTED : result;
    }
    case kEcho:
      // Empty parameters produce no write, so the response carries no data part.
      return (call->parameterDataSize > 0) ? Write(call, call->pParameterData, call->parameterDataSize)
                                           : TK_RESULT_SUCCESS;
    case kStream: {
      // Set before the first write, so a test can act once the function is running.
      state->streamStarted.Set();
      TK_RESULT result = TK_RESULT_SUCCESS;
      // The loop ends only on a failed write, so the call lasts until its connection closes or the
      // server stops it.
      while (result == TK_RESULT_SUCCESS) {
        result = Write(call, state->big.data(), 65536);
      }
      // Stored before streamEnded is set, so a test that waited on streamEnded reads the final
      // value.
      state->streamWriteFailure = result;
      state->streamEnded.Set();
      return result;
    }
    case kCountInside: {
      // `now` counts this call; the CAS loop raises maxInside to it, since compare_exchange_weak
      // reloads `seen` on each failure and the loop stops once `seen` is already at least `now`.
      const int now = ++state->inside;
      int seen = state->maxInside.load();
      while (now > seen && !state->maxInside.compare_exchange_weak(seen, now)) {
      }
      // The 1 MiB write keeps the call counted inside long enough that overlapping calls would
      // push maxInside above 1.
      const TK_RESULT result = Write(call, state->big.data(), 1u << 20);
      --state->inside;
      return result;
    }
  }
  // Not reached by the ids registered in SetUp.
  return TK_RESULT_UNKNOWN;
}

// Turns each Function value into its own plain function pointer of the server's function type.
template <Function F>
TK_RESULT Entry(const TKRpcServerCallInfo* call) {
  return ServiceFunction(call, F);
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.IsRunning());
    m_serverConnection = m_bus.Connect("rpc server");
    m_toolConnection = m_bus.Connect("rpc tool");
    ASSERT_NE(nullptr, m_serverConnection);
    ASSERT_NE(nullptr, m_toolConnection);
    // Server on the server connection with protocol field 0, as NewClient uses for clients.
    const TKRpcServerCreateInfo info = {m_serverConnection, 0};
    ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerCreate(&info, &m_server));
    const TKRpcServerRegisterServiceInfo service = {kServiceId, kServiceVersion, "Test", "Test service"};
    ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterService(m_server, &service));
    const std::pair<Function, PFN_tkRpcServerFunction> functions[] = {
        {kNothing, &Entry<kNothing>},
        {kPieces, &Entry<kPieces>},
        {kSixteenMiB, &Entry<kSixteenMiB>},
        {kFailAfterWrite, &Entry<kFailAfterWrite>},
        {kEcho, &Entry<kEcho>},
        {kStream, &Entry<kStream>},
        {kCountInside, &Entry<kCountInside>},
    };
    for (const auto& [id, entry] : functions) {
      // Every function gets &m_state as userdata, so all calls share one ServiceState.
      const TKRpcServerRegisterFunctionInfo function = {kServiceId, id, "f", "d", &m_state, entry};
      ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcServerRegisterFunction(m_server, &function));
    }
  }

  // Clients are destroyed before the server they talk to.
  void TearDown() override {
    for (TKRpcClient_t client : m_clients) {
      tkRpcClientDestroy(client);
    }
    tkRpcServerDestroy(m_server);
  }

  // `from` defaults to the tool connection; each created client is kept for TearDown.
  TKRpcClient_t NewClient(TKNetConnection_t from = nullptr) {
    const TKRpcClientCreateInfo info = {(from != nullptr) ? from : m_toolConnection, 0,
                                        tkNetQueryClientId(m_serverConnection), 2000};
    TKRpcClient_t client = nullptr;
    EXPECT_EQ(TK_RESULT_SUCCESS, tkRpcClientCreate(&info, &client));
    if (client != nullptr) {
      m_clients.push_back(client);
    }
    return client;
  }

  // Timeout 0; empty parameters go out as a null pointer because a pointer without size, or a size
  // without pointer, is rejected.
  static TK_RESULT Call(TKRpcClient_t client, uint32_t function, const TKByteWriter* writer,
                        const std::vector<uint8_t>& parameters = {}, TKApiVersion version = kServiceVersion,
                        uint32_t service = kServiceId) {
    TKRpcClientCallInfo info = {};
    info.serviceId = service;
    info.serviceVersion = version;
    info.functionId = function;
    info.parameterDataSize = parameters.size();
    info.pParameterData = parameters.empty() ? nullptr : parameters.data();
    info.pResponseWriter = writer;
    info.timeoutInMs = 0;
    return tkRpcClientCall(client, &info);
  }

  // A raw stream socket to the server, for tools that do not follow the protocol.
  TKSocket_t RawConnect(TKNetConnection_t from) {
    TKSocketConnectInfo info = {
        from, tkNetQueryClientId(m_serverConnection), Rpc::kDefaultRpcProtocol, 2000, 0, 0};
    TKSocket_t socket = nullptr;
    EXPECT_EQ(TK_RESULT_SUCCESS, tkSocketConnect(&info, &socket));
    return socket;
  }

  // Sends only the size-prefixed header; the paramBufferSize bytes it announces are left for the
  // caller to send or to withhold.
  static TK_RESULT SendRequest(TKSocket_t socket, uint32_t function, uint64_t paramBufferSize) {
    Rpc::RpcRequestHeader header;
    header.service = kServiceId;
    header.serviceVersion = kServiceVersion;
    header.function = function;
    header.paramBufferSize = paramBufferSize;
    uint8_t buffer[256];
    size_t size = 0;
    TK_RESULT result = Rpc::SerializeRequestHeader(header, buffer, sizeof(buffer), &size);
    return (result == TK_RESULT_SUCCESS) ? tkSocketSendWithSizePrefix(socket, buffer, size) : result;
  }

  RpcBus m_bus;
  TKNetConnection_t m_serverConnection = nullptr;
  TKNetConnection_t m_toolConnection = nullptr;
  TKRpcServer_t m_server = nullptr;
  ServiceState m_state;
  std::vector<TKRpcClient_t> m_clients;
};

TEST_F(RpcServerTest, CallsAndTheirResponseStreams) {
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  struct Case {
    const char* name;
    uint32_t service;
    TKApiVersion version;
    uint32_t function;
    TK_RESULT expected;
    const char* events;
  };
  // A version is served when its major is 1 whatever the minor, so {1, 9, 0} and {1, 0, 0} both
  // pass; majors 2 and 0 are refused, as are unknown function and service ids.
  const Case cases[] = {
      {"returns nothing", kServiceId, kServiceVersion, kNothing, TK_RESULT_SUCCESS, ""},
      {"announces and writes in pieces", kServiceId, kServiceVersion, kPieces, TK_RESULT_SUCCESS,
       "begin(10) write(4) write(6) end(SUCCESS)"},
      {"fails after writing", kServiceId, kServiceVersion, kFailAfterWrite, TK_RESULT_COMMON_UNSUPPORTED,
       "begin() write(4) end(COMMON_UNSUPPORTED)"},
      {"newer minor is served",
       kServiceId,
       {1, 9, 0},
       kPieces,
       TK_RESULT_SUCCESS,
       "begin(10) write(4) write(6) end(SUCCESS)"},
      {"older minor is served", kServiceId, {1, 0, 0}, kNothing, TK_RESULT_SUCCESS, ""},
      {"major mismatch", kServiceId, {2, 0, 0}, kNothing, TK_RESULT_COMMON_VERSION_MISMATCH, ""},
      {"major 0 against 1", kServiceId, {0, 1, 0}, kNothing, TK_RESULT_COMMON_VERSION_MISMATCH, ""},
      {"unknown function", kServiceId, kServiceVersion, 99, TK_RESULT_TK_RPC_FUNC_NOT_REGISTERED, ""},
      {"unknown service", 0x1234, kServiceVersion, kNothing, TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, ""},
  };
  // One connection serves every call in turn, failures included.
  for (const Case& c : cases) {
    RecordingWriter writer;
    EXPECT_EQ(ShortName(c.expected),
              ShortName(Call(client, c.function, writer.Get(), {}, c.version, c.service)))
        << c.name;
    EXPECT_EQ(c.events, writer.Events()) << c.name;
  }
  RecordingWriter pieces;
  ASSERT_EQ(TK_RESULT_SUCCESS, Call(client, kPieces, pieces.Get()));
  // The two writes of kPieces arrive in order as one byte string.
  EXPECT_EQ("0123456789", std::string(pieces.Bytes().begin(), pieces.Bytes().end()));
  // Data for a caller without a writer is read and dropped; the connection stays usable.
  EXPECT_EQ(TK_RESULT_TK_RPC_FUNC_UNEXPECTED_RETURN_DATA, Call(client, kPieces, nullptr));
  // Succeeding here shows the dropped data was read off the connection, so the next response is
  // not confused with it.
  EXPECT_EQ(TK_RESULT_SUCCESS, Call(client, kNothing, nullptr));
}

TEST_F(RpcServerTest, LargeResponsesAndParameters) {
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  RecordingWriter big;
  ASSERT_EQ(TK_RESULT_SUCCESS, Call(client, kSixteenMiB, big.Get()));
  EXPECT_TRUE(big.Bytes() == m_state.big);
  // The 16 MiB arrive after a begin with the full size, in writes of 65536 bytes.
  EXPECT_TRUE(big.Events().starts_with("begin(16777216) write(65536) write(65536)"));

  // 1 MiB of parameters with seed 9 must come back unchanged.
  const std::vector<uint8_t> parameters = Pattern(1u << 20, 9);
  RecordingWriter echo;
  ASSERT_EQ(TK_RESULT_SUCCESS, Call(client, kEcho, echo.Get(), parameters));
  EXPECT_TRUE(echo.Bytes() == parameters);
}

TEST_F(RpcServerTest, ServicesQuery) {
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  // Preset to 7.7.7 so the check below shows a failed query leaves the output alone.
  TKApiVersion version = {7, 7, 7};
  ASSERT_EQ(TK_RESULT_SUCCESS, tkRpcClientGetServiceInfo(client, kServiceId, &version));
  EXPECT_EQ(1u, version.major);
  EXPECT_EQ(2u, version.minor);
  EXPECT_EQ(3u, version.patch);
  version = {7, 7, 7};
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, tkRpcClientGetServiceInfo(client, 0x1234, &version));
  EXPECT_EQ(7u, version.major);

  // The raw answer, and the query's own version and parameter rules.
  RecordingWriter raw;
  // kServiceId in little-endian byte order, the form the services query takes as its parameter.
  const std::vector<uint8_t> id = {0x54, 0x45, 0x53, 0x54};
  // Service id 0xFFFFFFFF reaches the services query through a plain call; the raw answer is three
  // little-endian 32-bit values, 1, 2 and 3, which is kServiceVersion.
  ASSERT_EQ(TK_RESULT_SUCCESS, Call(client, 5, raw.Get(), id, Rpc::RpcServicesQueryVersion, 0xFFFFFFFF));
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), raw.Bytes());
  // The query itself refuses version 0.2.0, and with 0.1.0 a 2-byte id is rejected as parameters.
  EXPECT_EQ(TK_RESULT_COMMON_VERSION_MISMATCH, Call(client, 1, nullptr, id, {0, 2, 0}, 0xFFFFFFFF));
  EXPECT_EQ(TK_RESULT_TK_RPC_FUNC_PARAM_REJECTED,
            Call(client, 1, nullptr, {0x54, 0x45}, {0, 1, 0}, 0xFFFFFFFF));

  EXPECT_EQ(TK_RESULT_SUCCESS, tkRpcServerIsServiceRegistered(m_server, kServiceId));
  // Unregistering the service makes the registry check, the services query and calls to its
  // functions all answer NOT_REGISTERED.
  tkRpcServerUnregisterService(m_server, kServiceId);
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, tkRpcServerIsServiceRegistered(m_server, kServiceId));
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, tkRpcClientGetServiceInfo(client, kServiceId, &version));
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, Call(client, kNothing, nullptr));
}

TEST_F(RpcServerTest, RegistrationRules) {
  const auto service = [](uint32_t id, TKApiVersion version, const char* name = "n") {
    return TKRpcServerRegisterServiceInfo{id, version, name, "d"};
  };
  const auto function = [](uint32_t serviceId, uint32_t id,
                           PFN_tkRpcServerFunction entry = &Entry<kNothing>) {
    return TKRpcServerRegisterFunctionInfo{serviceId, id, "n", "d", nullptr, entry};
  };
  // In order: an id already registered, id 0, version 0.0.0, a null name, then a valid service 9
  // at 0.1.0 for the functions below.
  const TKRpcServerRegisterServiceInfo services[] = {service(kServiceId, {1, 0, 0}), service(0, {1, 0, 0}),
                                                     service(9, {0, 0, 0}), service(9, {1, 0, 0}, nullptr),
                                                     service(9, {0, 1, 0})};
  const TK_RESULT serviceResults[] = {TK_RESULT_COMMON_ALREADY_EXISTS, TK_RESULT_COMMON_INVALID_PARAMETER,
                                      TK_RESULT_COMMON_INVALID_PARAMETER, TK_RESULT_COMMON_INVALID_PARAMETER,
                                      TK_RESULT_SUCCESS};
  for (size_t i = 0; i < std::size(services); ++i) {
    EXPECT_EQ(ShortName(serviceResults[i]), ShortName(tkRpcServerRegisterService(m_server, &services[i])))
        << i;
  }
  // In order: an unregistered service, a function already registered, function id 0, a null entry,
  // then a valid function 1 on service 9.
  const TKRpcServerRegisterFunctionInfo functions[] = {function(0x1234, 1), function(kServiceId, kNothing),
                                                       function(9, 0), function(9, 1, nullptr),
                                                       function(9, 1)};
  const TK_RESULT functionResults[] = {TK_RESULT_COMMON_DOES_NOT_EXIST, TK_RESULT_TK_GENERIC_ENTRY_EXISTS,
                                       TK_RESULT_COMMON_INVALID_PARAMETER, TK_RESULT_COMMON_INVALID_PARAMETER,
                                       TK_RESULT_SUCCESS};
  for (size_t i = 0; i < std::size(functions); ++i) {
    EXPECT_EQ(ShortName(functionResults[i]), ShortName(tkRpcServerRegisterFunction(m_server, &functions[i])))
        << i;
  }
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcServerRegisterService(nullptr, &services[4]));
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcServerRegisterFunction(m_server, nullptr));
  EXPECT_EQ(TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED, tkRpcServerIsServiceRegistered(nullptr, kServiceId));
  EXPECT_EQ(tkNetQueryClientId(m_serverConnection), tkRpcServerQueryClientId(m_server));
  // A null server reports client id 0.
  EXPECT_EQ(0, tkRpcServerQueryClientId(nullptr));

  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  // Removing one function leaves the rest of the service in place.
  tkRpcServerUnregisterFunction(m_server, kServiceId, kNothing);
  EXPECT_EQ(TK_RESULT_TK_RPC_FUNC_NOT_REGISTERED, Call(client, kNothing, nullptr));
  // Service 9 registered above at 0.1.0 is served with the same version and runs its kNothing
  // entry.
  EXPECT_EQ(TK_RESULT_SUCCESS, Call(client, 1, nullptr, {}, {0, 1, 0}, 9));
}

TEST_F(RpcServerTest, ClientArgumentErrors) {
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  // Copies the callbacks of a RecordingWriter and then drops pfnEnd, so the call is refused for an
  // incomplete writer.
  TKByteWriter partial = *RecordingWriter().Get();
  partial.pfnEnd = nullptr;
  const uint8_t byte = 0;
  struct Case {
    const char* name;
    TKRpcClientCallInfo info;
  };
  // Each case breaks one rule of the call info, and every one is refused before a request is sent.
  const Case cases[] = {
      {"service 0", {0, kServiceVersion, kNothing, 0, nullptr, nullptr, 0}},
      {"function 0", {kServiceId, kServiceVersion, 0, 0, nullptr, nullptr, 0}},
      {"version 0.0.0", {kServiceId, {0, 0, 0}, kNothing, 0, nullptr, nullptr, 0}},
      {"size without bytes", {kServiceId, kServiceVersion, kNothing, 1, nullptr, nullptr, 0}},
      {"bytes without size", {kServiceId, kServiceVersion, kNothing, 0, &byte, nullptr, 0}},
      {"writer without end", {kServiceId, kServiceVersion, kNothing, 0, nullptr, &partial, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcClientCall(client, &c.info)) << c.name;
  }
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcClientCall(nullptr, &cases[0].info));
  TKApiVersion version;
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcClientGetServiceInfo(nullptr, kServiceId, &version));
  TKRpcClient_t none = nullptr;
  // Peer client id 0 is refused as an invalid parameter.
  const TKRpcClientCreateInfo noPeer = {m_toolConnection, 0, 0, 100};
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcClientCreate(&noPeer, &none));
  EXPECT_EQ(TK_RESULT_COMMON_INVALID_PARAMETER, tkRpcClientCreate(nullptr, &none));
  // Nobody listens on protocol 66 there: the socket layer's time-out comes back unchanged.
  const TKRpcClientCreateInfo otherProtocol = {m_toolConnection, 66, tkNetQueryClientId(m_serverConnection),
                                               200};
  // The 200 ms create fails with NOT_READY and leaves the output handle null.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkRpcClientCreate(&otherProtocol, &none));
  EXPECT_EQ(nullptr, none);
  tkRpcClientDestroy(nullptr);
}

TEST_F(RpcServerTest, TwoToolsAtOnceAreServedOneAfterTheOther) {
  TKNetConnection_t secondTool = m_bus.Connect("rpc tool 2");
  ASSERT_NE(nullptr, secondTool);
  // The second client talks over a different bus connection, so the two calls arrive on separate
  // connections.
  TKRpcClient_t clients[2] = {NewClient(), NewClient(secondTool)};
  ASSERT_NE(nullptr, clients[0]);
  ASSERT_NE(nullptr, clients[1]);
  // Each thread writes only its own row, read after both joins.
  TK_RESULT results[2][4] = {};
  bool correct[2][4] = {};
  std::thread tools[2];
  for (int t = 0; t < 2; ++t) {
    tools[t] = std::thread([&, t] {
      for (int call = 0; call < 4; ++call) {
        RecordingWriter writer;
        results[t][call] = Call(clients[t], kCountInside, writer.Get());
        // A call is correct only if it got exactly 1 MiB equal to the start of big.
        correct[t][call] = std::equal(writer.Bytes().begin(), writer.Bytes().end(), m_state.big.begin()) &&
                           writer.Bytes().size() == (1u << 20);
      }
    });
  }
  tools[0].join();
  tools[1].join();
  for (int t = 0; t < 2; ++t) {
    for (int call = 0; call < 4; ++call) {
      EXPECT_EQ(TK_RESULT_SUCCESS, results[t][call]) << t << "/" << call;
      EXPECT_TRUE(correct[t][call]) << t << "/" << call;
    }
  }
  // Eight concurrent calls from two tools never had two inside the function at once.
  EXPECT_EQ(1, m_state.maxInside.load());
}

TEST_F(RpcServerTest, AToolThatLeavesMidCallDoesNotStopTheServer) {
  TKNetConnection_t leaving = m_bus.Connect("leaving tool");
  ASSERT_NE(nullptr, leaving);
  TKSocket_t socket = RawConnect(leaving);
  ASSERT_NE(nullptr, socket);
  // A zero-parameter request starts kStream, whose writes continue until they fail.
  ASSERT_EQ(TK_RESULT_SUCCESS, SendRequest(socket, kStream, 0));
  ASSERT_TRUE(m_state.streamStarted.WaitFor());
  // Closing the socket and destroying the tool's connection are what make the function's next
  // writes fail.
  tkSocketClose(socket);
  m_bus.Disconnect(leaving);
  ASSERT_TRUE(m_state.streamEnded.WaitFor());
  // The failed write, not a success, ended the stream.
  EXPECT_NE(TK_RESULT_SUCCESS, m_state.streamWriteFailure.load());

  // A new client is served afterward, so the server went on after the tool left.
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  RecordingWriter writer;
  EXPECT_EQ(TK_RESULT_SUCCESS, Call(client, kPieces, writer.Get()));
}

TEST_F(RpcServerTest, DestroyingTheServerDuringACall) {
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  TK_RESULT callResult = TK_RESULT_SUCCESS;
  std::thread tool([&] {
    RecordingWriter writer;
    // Only sizes are kept, since the stream writes until the server is destroyed.
    writer.DropBytes();
    callResult = Call(client, kStream, writer.Get());
  });
  ASSERT_TRUE(m_state.streamStarted.WaitFor());
  tkRpcServerDestroy(m_server);
  // Nulled after the destroy here, before TearDown runs.
  m_server = nullptr;
  // The function was stopped before its socket went away.
  EXPECT_TRUE(m_state.streamEnded.IsSet());
  EXPECT_NE(TK_RESULT_SUCCESS, m_state.streamWriteFailure.load());
  tool.join();
  // The tool's call ends with a failure, not a success.
  EXPECT_NE(TK_RESULT_SUCCESS, callResult);
}

TEST_F(RpcServerTest, MalformedRequestsCloseOnlyTheirConnection) {
  struct BadTool {
    const char* name;
    TKNetConnection_t connection = nullptr;
    TKSocket_t socket = nullptr;
  };
  // Three tools, each on its own bus connection and raw socket, so a broken connection can be told
  // apart from the others.
  BadTool tools[] = {
      {"header of 300 bytes"}, {"paramBufferSize of 268435457"}, {"random bytes after a request"}};
  for (BadTool& tool : tools) {
    tool.connection = m_bus.Connect(tool.name);
    ASSERT_NE(nullptr, tool.connection);
    tool.socket = RawConnect(tool.connection);
    ASSERT_NE(nullptr, tool.socket);
  }
  // A size-prefixed header of 300 bytes, for which the test expects no answer.
  const std::vector<uint8_t> header300 = Pattern(300);
  ASSERT_EQ(TK_RESULT_SUCCESS,
            tkSocketSendWithSizePrefix(tools[0].socket, header300.data(), header300.size()));
  // A valid header announcing one byte more than kMaxParamBufferSize.
  ASSERT_EQ(TK_RESULT_SUCCESS, SendRequest(tools[1].socket, kEcho, Rpc::kMaxParamBufferSize + 1));
  ASSERT_EQ(TK_RESULT_SUCCESS, SendRequest(tools[2].socket, kNothing, 0));
  // Fixed seed, so the noise is the same in every run.
  std::mt19937 random(1234);
  std::vector<uint8_t> noise(200);
  for (uint8_t& byte : noise) {
    byte = static_cast<uint8_t>(random());
  }
  // Noise sent after a complete request with no parameters: the request is answered and the
  // connection is broken after it.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(tools[2].socket, noise.data(), noise.size()));

  // Meanwhile a well-behaved tool is served.
  TKRpcClient_t client = NewClient();
  ASSERT_NE(nullptr, client);
  RecordingWriter writer;
  EXPECT_EQ(TK_RESULT_SUCCESS, Call(client, kPieces, writer.Get()));

  // The first two get nothing back; the third gets the answer to its valid request only.
  uint8_t buffer[256];
  size_t size = 0;
  // No answer arrives before the socket time-out, reported as NOT_READY.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY,
            tkSocketReceiveWithSizePrefix(tools[0].socket, buffer, sizeof(buffer), &size));
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY,
            tkSocketReceiveWithSizePrefix(tools[1].socket, buffer, sizeof(buffer), &size));
  // The valid request is answered by two documents, header and terminator; after the loop the
  // buffer holds the terminator.
  for (int document = 0; document < 2; ++document) {
    ASSERT_EQ(TK_RESULT_SUCCESS,
              tkSocketReceiveWithSizePrefix(tools[2].socket, buffer, sizeof(buffer), &size));
  }
  Rpc::RpcTerminatorResponse terminator;
  ASSERT_EQ(TK_RESULT_SUCCESS, Rpc::DeserializeTerminatorResponse(&terminator, buffer, size));
  EXPECT_EQ(TK_RESULT_SUCCESS, terminator.result);
  // Valid requests on the broken connections are not answered either.
  ASSERT_EQ(TK_RESULT_SUCCESS, SendRequest(tools[2].socket, kNothing, 0));
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY,
            tkSocketReceiveWithSizePrefix(tools[2].socket, buffer, sizeof(buffer), &size));

  for (BadTool& tool : tools) {
    tkSocketClose(tool.socket);
  }
  // After the bad tools close their sockets the well-behaved client is still served with the full
  // response.
  RecordingWriter again;
  EXPECT_EQ(TK_RESULT_SUCCESS, Call(client, kPieces, again.Get()));
  EXPECT_EQ("begin(10) write(4) write(6) end(SUCCESS)", again.Events());
}

TEST_F(RpcServerTest, ClosedMalformedConnectionsLeaveNoSessionBehind) {
  // The session manager of the server's connection, whose session count shows whether per-socket
  // state is left over.
  SessionManager& sessions =
      static_cast<NetMessageChannel*>(ToMsgChannel(m_serverConnection))->GetSessionManager();
  for (int i = 0; i < 4; ++i) {
    TKSocket_t socket = RawConnect(m_toolConnection);
    ASSERT_NE(nullptr, socket);
    // An oversized header, and a valid one whose parameters never come.
    const std::vector<uint8_t> header300 = Pattern(300);
    // Even rounds send the 300-byte header; odd rounds send a valid kEcho header announcing 1 MiB
    // of parameters and then only 5000 bytes.
    ASSERT_EQ(TK_RESULT_SUCCESS, (i % 2 == 0)
                                     ? tkSocketSendWithSizePrefix(socket, header300.data(), header300.size())
                                     : SendRequest(socket, kEcho, 1u << 20));
    // More than the handler ever reads, in several session messages.
    const std::vector<uint8_t> rest = Pattern(5000);
    ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(socket, rest.data(), rest.size()));
    tkSocketClose(socket);
  }
  // Polls every 20 ms until no session remains or kWaitLimit has passed.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (sessions.GetSessionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0u, sessions.GetSessionCount());
}

}  // namespace
}  // namespace Tarvek::RpcTest
