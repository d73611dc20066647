// Feeds arbitrary bytes to a live RPC server's request reader: each input goes to the server
// over a fresh stream socket, then a valid request on another connection must still be
// answered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rpc/tk_rpc_client.h"
#include "rpc/tk_rpc_server.h"
#include "rpc/tk_socket.h"
#include "testing/bus_client/test_router.h"

namespace {

constexpr uint32_t kServiceId = 0x5A5A;

TK_RESULT Echo(const TKRpcServerCallInfo* call) {
  return (call->parameterDataSize == 0)
             ? TK_RESULT_SUCCESS
             : call->pWriter->pfnWriteBytes(call->pWriter->pUserdata, call->pParameterData,
                                            call->parameterDataSize);
}

TKNetConnection_t Connect(uint16_t port, const char* description) {
  TKNetConnectionInfo info = {};
  info.type = TK_NET_CLIENT_TYPE_TOOL;
  info.pDescription = description;
  info.port = port;
  info.timeoutInMs = 2000;
  TKNetConnection_t connection = nullptr;
  return (tkNetCreateConnection(&info, &connection) == TK_RESULT_SUCCESS) ? connection : nullptr;
}

// Built once; the process ends when the fuzzer does.
struct LiveServer {
  LiveServer() {
    if (!router.IsRunning()) {
      std::abort();
    }
    serverConnection = Connect(router.Port(), "fuzzed server");
    toolConnection = Connect(router.Port(), "fuzzing tool");
    const TKRpcServerCreateInfo createInfo = {serverConnection, 0};
    if (serverConnection == nullptr || toolConnection == nullptr ||
        tkRpcServerCreate(&createInfo, &server) != TK_RESULT_SUCCESS) {
      std::abort();
    }
    const TKRpcServerRegisterServiceInfo service = {kServiceId, {1, 0, 0}, "fuzz", "fuzz"};
    const TKRpcServerRegisterFunctionInfo function = {kServiceId, 1, "echo", "echo", nullptr, &Echo};
    const TKRpcClientCreateInfo clientInfo = {toolConnection, 0, tkNetQueryClientId(serverConnection), 2000};
    if (tkRpcServerRegisterService(server, &service) != TK_RESULT_SUCCESS ||
        tkRpcServerRegisterFunction(server, &function) != TK_RESULT_SUCCESS ||
        tkRpcClientCreate(&clientInfo, &client) != TK_RESULT_SUCCESS) {
      std::abort();
    }
  }

  ~LiveServer() {
    tkRpcClientDestroy(client);
    tkRpcServerDestroy(server);
    tkNetDestroyConnection(toolConnection);
    tkNetDestroyConnection(serverConnection);
  }

  Tarvek::Testing::TestRouter router;
  TKNetConnection_t serverConnection = nullptr;
  TKNetConnection_t toolConnection = nullptr;
  TKRpcServer_t server = nullptr;
  TKRpcClient_t client = nullptr;
};

// Under load a single connect or call may time out; a server that stopped serving fails every
// attempt.
constexpr int kAttempts = 3;

TKSocket_t ConnectRaw(const LiveServer& live) {
  TKSocketConnectInfo info = {live.toolConnection, tkNetQueryClientId(live.serverConnection), 65, 2000, 0, 0};
  TK_RESULT result = TK_RESULT_UNKNOWN;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TKSocket_t socket = nullptr;
    result = tkSocketConnect(&info, &socket);
    if (result == TK_RESULT_SUCCESS) {
      return socket;
    }
  }
  std::fprintf(stderr, "the server stopped accepting: %s\n", tkApiResultToString(result));
  std::abort();
}

void ExpectAnswer(LiveServer* live) {
  const uint8_t parameters[3] = {1, 2, 3};
  const TKRpcClientCallInfo call = {kServiceId, {1, 0, 0}, 1, sizeof(parameters), parameters, nullptr, 0};
  TK_RESULT result = TK_RESULT_UNKNOWN;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    result = tkRpcClientCall(live->client, &call);
    if (result == TK_RESULT_TK_RPC_FUNC_UNEXPECTED_RETURN_DATA) {
      return;
    }
    // A failed call leaves the connection out of step; start over on a new one.
    tkRpcClientDestroy(live->client);
    live->client = nullptr;
    const TKRpcClientCreateInfo info = {live->toolConnection, 0, tkNetQueryClientId(live->serverConnection),
                                        2000};
    (void)tkRpcClientCreate(&info, &live->client);
  }
  std::fprintf(stderr, "the server stopped answering: %s\n", tkApiResultToString(result));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LiveServer live;
  TKSocket_t socket = ConnectRaw(live);
  (void)tkSocketSend(socket, data, size);
  uint8_t answer[64];
  size_t received = 0;
  (void)tkSocketReceiveRaw(socket, answer, sizeof(answer), 0, &received);
  tkSocketClose(socket);
  // Whatever that connection did, the server still answers others.
  ExpectAnswer(&live);
  return 0;
}
