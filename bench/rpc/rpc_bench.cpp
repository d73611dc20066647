// RPC cost beside the raw relay baseline (bench/relay_baseline.h), everything over UDP on
// loopback. The baseline is our own plain sendto/recvfrom relay, not the router: its round trip
// of a datagram the size of an 8-byte bus message and its one-way throughput of full 1408-byte
// datagrams in bytes/s. Through one live router then come an 8-byte stream socket round trip,
// an empty RPC call (round trip), a call returning 64 KiB and one returning 64 MiB
// (throughput). Round trips are medians; throughputs the best of a few rounds.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/relay_baseline.h"
#include "bus/message.h"
#include "platform/clock.h"
#include "rpc/tk_rpc_client.h"
#include "rpc/tk_rpc_server.h"
#include "rpc/tk_socket.h"
#include "testing/bus_client/test_router.h"

namespace Tarvek {
namespace {

// The service id and version are used both when registering the service and in every TimedCall, so
// the two must change together.
constexpr uint32_t kServiceId = 0xBE5C;
constexpr TKApiVersion kVersion = {1, 0, 0};
// Function ids choose which handler answers. They appear in the registration table in main and in
// the TimedCall loops.
constexpr uint32_t kEmpty = 1;
constexpr uint32_t kSmall = 2;
constexpr uint32_t kLarge = 3;
// kSmallSize is 65536 bytes and kLargeSize is 67108864. g_payload is kLargeSize long, so both
// responses send a prefix of it.
constexpr size_t kSmallSize = 64u << 10;
constexpr size_t kLargeSize = 64u << 20;
// kRoundTrips is the number of samples kept. MeasureSocketRoundTrip runs 100 more as warm-up and
// reports 0 unless exactly this many were taken.
constexpr int kRoundTrips = 2000;
// Number of empty calls sampled, after 50 warm-up calls that are discarded.
constexpr int kEmptyCalls = 1000;
constexpr int kSmallCalls = 200;
// The raw throughput and the 64 MiB call are each measured this many times, and the best result is
// kept.
constexpr int kRounds = 3;
// What a routed round trip puts on the wire for 8 bytes: the payload behind a message header.
constexpr size_t kRawPingSize = kMessageHeaderSize + 8;
// Seconds per round passed to MeasureOneWayByteRate.
constexpr double kRawSeconds = 1.0;

double MiBPerSecond(uint64_t bytes, uint64_t nanoseconds) {
  // A zero duration gives 0 instead of dividing by zero. For example, 67108864 bytes in 500000000
  // ns gives 64 / 0.5 = 128 MiB/s.
  return nanoseconds == 0 ? 0.0 : (bytes / 1048576.0) / (nanoseconds / 1e9);
}

// The vector is taken by value, so sorting leaves the caller's samples untouched.
double MedianMicroseconds(std::vector<uint64_t> nanoseconds) {
  if (nanoseconds.empty()) return 0;
  std::sort(nanoseconds.begin(), nanoseconds.end());
  // For an even count this takes the upper middle: 2000 samples give index 1000. The nanoseconds
  // are converted to microseconds.
  return nanoseconds[nanoseconds.size() / 2] / 1000.0;
}

// 8 bytes over a stream socket and back, without the RPC layer: what sessions alone cost.
double MeasureSocketRoundTrip(TKNetConnection_t serverConnection, TKNetConnection_t toolConnection) {
  constexpr uint8_t kProtocol = 90;
  // The listener and the connect below name the same protocol number, so changing one means
  // changing the other.
  const TKSocketListenInfo listenInfo = {serverConnection, kProtocol, 0, 0, 0};
  const TKSocketConnectInfo connectInfo = {
      toolConnection, tkNetQueryClientId(serverConnection), kProtocol, 2000, 0, 0};
  TKSocket_t listener = nullptr;
  TKSocket_t server = nullptr;
  TKSocket_t tool = nullptr;
  std::vector<uint64_t> samples;
  // If any step fails, no samples are taken and 0 is returned. Handles that were never created are
  // still nullptr when closed below.
  if (tkSocketListen(&listenInfo, &listener) == TK_RESULT_SUCCESS &&
      tkSocketConnect(&connectInfo, &tool) == TK_RESULT_SUCCESS &&
      tkSocketAccept(listener, 2000, &server) == TK_RESULT_SUCCESS) {
    // The echo thread runs the same kRoundTrips + 100 iterations as the timing loop, so each ping
    // gets one echo and both sides stop together.
    std::thread echo([&] {
      uint8_t bytes[8];
      for (int i = 0; i < kRoundTrips + 100; ++i) {
        if (tkSocketReceive(server, bytes, sizeof(bytes)) != TK_RESULT_SUCCESS ||
            tkSocketSend(server, bytes, sizeof(bytes)) != TK_RESULT_SUCCESS) {
          break;
        }
      }
    });
    uint8_t bytes[8] = {};
    // The first 100 round trips warm up unsampled. Each sample covers one send plus its matching
    // receive.
    for (int i = 0; i < kRoundTrips + 100; ++i) {
      const uint64_t start = Platform::QueryTimestamp();
      if (tkSocketSend(tool, bytes, sizeof(bytes)) != TK_RESULT_SUCCESS ||
          tkSocketReceive(tool, bytes, sizeof(bytes)) != TK_RESULT_SUCCESS) {
        break;
      }
      if (i >= 100) samples.push_back(Platform::QueryTimestamp() - start);
    }
    // The thread is joined before the sockets it uses are closed.
    echo.join();
  }
  tkSocketClose(tool);
  tkSocketClose(server);
  tkSocketClose(listener);
  // A loop that broke early leaves fewer than kRoundTrips samples and reports 0 rather than the
  // median of a partial run.
  return samples.size() == kRoundTrips ? MedianMicroseconds(samples) : 0;
}

std::vector<uint8_t> g_payload(kLargeSize, 0x3C);

TK_RESULT Respond(const TKRpcServerCallInfo* call, size_t size) {
  const TKByteWriter* writer = call->pWriter;
  // pfnBegin gets the size by address, and whatever value it leaves there is the byte count
  // written next. A Begin error is returned without writing.
  TK_RESULT result = writer->pfnBegin(writer->pUserdata, &size);
  return (result == TK_RESULT_SUCCESS) ? writer->pfnWriteBytes(writer->pUserdata, g_payload.data(), size)
                                       : result;
}

// Writes nothing, so the client's counter stays at 0, which is the expected byte count for this
// call.
TK_RESULT Empty(const TKRpcServerCallInfo*) { return TK_RESULT_SUCCESS; }
TK_RESULT Small(const TKRpcServerCallInfo* call) { return Respond(call, kSmallSize); }
TK_RESULT Large(const TKRpcServerCallInfo* call) { return Respond(call, kLargeSize); }

// Counts what a call returns without keeping it.
struct CountingWriter {
  // Userdata points at this object's own bytes field, so a CountingWriter must stay in place while
  // a call writes to it. Only the byte-writing callback changes state.
  TKByteWriter writer = {[](void*, const size_t*) { return TK_RESULT_SUCCESS; },
                         [](void* userdata, const void*, size_t size) {
                           *static_cast<uint64_t*>(userdata) += size;
                           return TK_RESULT_SUCCESS;
                         },
                         [](void*, TK_RESULT) {}, &bytes};
  uint64_t bytes = 0;
};

// Nanoseconds of one call, or 0 when it failed or returned the wrong amount.
uint64_t TimedCall(TKRpcClient_t client, uint32_t function, uint64_t expectedBytes) {
  CountingWriter counter;
  TKRpcClientCallInfo call = {kServiceId, kVersion, function, 0, nullptr, &counter.writer, 0};
  // Only tkRpcClientCall is inside the timed span.
  const uint64_t start = Platform::QueryTimestamp();
  const TK_RESULT result = tkRpcClientCall(client, &call);
  const uint64_t elapsed = Platform::QueryTimestamp() - start;
  // A successful call is reported as at least 1 ns, so 0 can mean failure even when the clock does
  // not advance.
  return (result == TK_RESULT_SUCCESS && counter.bytes == expectedBytes) ? std::max<uint64_t>(elapsed, 1) : 0;
}

TKNetConnection_t ConnectUdp(uint16_t port, const char* description) {
  TKNetConnectionInfo info = {TK_NET_CLIENT_TYPE_TOOL, description, "localhost", port, 2000};
  TKNetConnection_t connection = nullptr;
  // nullptr on failure; main checks both connections before creating anything on them.
  return (tkNetCreateConnection(&info, &connection) == TK_RESULT_SUCCESS) ? connection : nullptr;
}

}  // namespace
}  // namespace Tarvek

using namespace Tarvek;

int main() {
  Testing::TestRouter router;
  if (!router.IsRunning()) {
    std::fprintf(stderr, "router did not start\n");
    return 1;
  }
  TKNetConnection_t serverConnection = ConnectUdp(router.Port(), "rpc bench server");
  TKNetConnection_t toolConnection = ConnectUdp(router.Port(), "rpc bench tool");
  TKRpcServer_t server = nullptr;
  TKRpcClient_t client = nullptr;
  const TKRpcServerCreateInfo serverInfo = {serverConnection, 0};
  const TKRpcServerRegisterServiceInfo service = {kServiceId, kVersion, "bench", "bench"};
  const TKRpcServerRegisterFunctionInfo functions[] = {{kServiceId, kEmpty, "empty", "", nullptr, &Empty},
                                                       {kServiceId, kSmall, "64 KiB", "", nullptr, &Small},
                                                       {kServiceId, kLarge, "64 MiB", "", nullptr, &Large}};
  // The && chain short-circuits, so once a step fails the later creations are skipped.
  bool ready = serverConnection != nullptr && toolConnection != nullptr &&
               tkRpcServerCreate(&serverInfo, &server) == TK_RESULT_SUCCESS &&
               tkRpcServerRegisterService(server, &service) == TK_RESULT_SUCCESS;
  for (const auto& function : functions) {
    ready = ready && tkRpcServerRegisterFunction(server, &function) == TK_RESULT_SUCCESS;
  }
  const TKRpcClientCreateInfo clientInfo = {toolConnection, 0, tkNetQueryClientId(serverConnection), 2000};
  ready = ready && tkRpcClientCreate(&clientInfo, &client) == TK_RESULT_SUCCESS;

  Bench::RawRelay relay(Bench::RelayTransport::Udp);
  std::unique_ptr<Bench::DatagramEndpoint> rawClient = relay.Connect();
  std::unique_ptr<Bench::DatagramEndpoint> rawServer = relay.Connect();
  // A relay failure clears ready without returning, so the RPC objects created above are still
  // destroyed below.
  if (!relay.IsRunning() || !rawClient || !rawServer) {
    std::fprintf(stderr, "raw relay did not start\n");
    ready = false;
  }

  // status becomes 1 on the first failed call, which ends that loop and skips the later ones.
  int status = ready ? 0 : 1;
  double rawRoundTrip = 0;
  double rawThroughput = 0;
  double socketRoundTrip = 0;
  double emptyCall = 0;
  double smallCall = 0;
  double largeThroughput = 0;
  if (ready) {
    const Bench::LatencyStats raw =
        Bench::MeasureRoundTrip(*rawClient, *rawServer, kRawPingSize, kRoundTrips);
    // The raw round trip is kept only if every sample arrived. Otherwise it is 0, which fails the
    // run at the final check.
    rawRoundTrip = raw.samples == static_cast<size_t>(kRoundTrips) ? raw.medianUs : 0;
    // A 0 from the socket measurement does not fail the run; it is simply printed.
    socketRoundTrip = MeasureSocketRoundTrip(serverConnection, toolConnection);
    for (int round = 0; round < kRounds; ++round) {
      const double bytesPerSecond =
          Bench::MeasureOneWayByteRate(*rawClient, *rawServer, kMaxMessageSize, kRawSeconds);
      // bytes/s is converted to MiB/s, and the best of kRounds is kept.
      rawThroughput = std::max(rawThroughput, bytesPerSecond / 1048576.0);
    }
    std::vector<uint64_t> empty;
    std::vector<uint64_t> small;
    // The first 50 calls are warm-up; ns == 0 marks a failed call.
    for (int i = 0; i < kEmptyCalls + 50 && status == 0; ++i) {
      const uint64_t ns = TimedCall(client, kEmpty, 0);
      status = ns == 0;
      if (i >= 50) empty.push_back(ns);
    }
    // The 64 KiB calls have no warm-up of their own; they follow the empty calls.
    for (int i = 0; i < kSmallCalls && status == 0; ++i) {
      const uint64_t ns = TimedCall(client, kSmall, kSmallSize);
      status = ns == 0;
      small.push_back(ns);
    }
    for (int round = 0; round < kRounds && status == 0; ++round) {
      const uint64_t ns = TimedCall(client, kLarge, kLargeSize);
      status = ns == 0;
      // Each round is a single 64 MiB call, so its throughput is kLargeSize over that one call's
      // duration.
      largeThroughput = std::max(largeThroughput, MiBPerSecond(kLargeSize, ns));
    }
    // Medians are taken only here; a run with a failed call never prints them.
    emptyCall = MedianMicroseconds(empty);
    smallCall = MedianMicroseconds(small);
  }
  // Objects are destroyed in reverse order of creation: client, server, then the connections they
  // use.
  tkRpcClientDestroy(client);
  tkRpcServerDestroy(server);
  tkNetDestroyConnection(toolConnection);
  tkNetDestroyConnection(serverConnection);
  if (status != 0 || rawRoundTrip == 0 || rawThroughput == 0) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  std::printf("raw relay round trip (median):       %8.1f us\n", rawRoundTrip);
  std::printf("raw relay one-way throughput (best): %8.1f MiB/s\n", rawThroughput);
  std::printf("stream socket round trip (median):   %8.1f us  ratio to raw round trip: %.2f\n",
              socketRoundTrip, socketRoundTrip / rawRoundTrip);
  std::printf("empty RPC call (median):             %8.1f us  ratio to raw round trip: %.2f (goal <= 3)\n",
              emptyCall, emptyCall / rawRoundTrip);
  std::printf("64 KiB RPC call (median):            %8.1f us  (%.1f MiB/s)\n", smallCall,
              MiBPerSecond(kSmallSize, static_cast<uint64_t>(smallCall * 1000)));
  std::printf("64 MiB RPC call throughput (best):   %8.1f MiB/s  ratio to raw one-way: %.2f (goal >= 0.40)\n",
              largeThroughput, largeThroughput / rawThroughput);
  return 0;
}
