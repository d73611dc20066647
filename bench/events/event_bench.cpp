// Events per second and MiB/s delivered to a subscribed tool through a live router, for
// 32-byte and 1 KiB events, beside the raw relay baseline (bench/relay_baseline.h): the one-way
// byte throughput of full 1408-byte datagrams through our own plain sendto/recvfrom relay, not
// the router, measured in the same run. Everything goes over local sockets. Raw and event
// figures alternate over a few rounds and each is the best of them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/relay_baseline.h"
#include "bus/message.h"
#include "platform/clock.h"
#include "protocols/tk_event_server.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "testing/events/event_tool.h"

namespace Tarvek {
namespace {

// Rounds of alternating raw and event measurements; main keeps the best figure of each.
constexpr int kRounds = 3;
// Length of each raw relay measurement, in seconds.
constexpr double kRawSeconds = 1.0;
// Provider id that main creates and that each measurement subscribes to.
constexpr uint32_t kProviderId = 0xBE4C;

// Zero elapsed gives 0 instead of a division by zero; e.g. 2097152 bytes in 1e9 give 2.0.
double MiBPerSecond(uint64_t bytes, uint64_t nanoseconds) {
  return nanoseconds == 0 ? 0.0 : (bytes / 1048576.0) / (nanoseconds / 1e9);
}

// eventsPerSecond and payloadMiBPerSecond count only event data, while streamMiBPerSecond counts
// every byte the parser saw, framing included. All zeros means the run failed.
struct EventFigure {
  double eventsPerSecond;
  double payloadMiBPerSecond;
  double streamMiBPerSecond;
};

// One writer emits count events of size bytes; the tool reassembles the stream. The clock runs
// from the first emit to the arrival of the last event.
EventFigure MeasureEvents(NetMessageChannel& tool, ClientId server, TKEventProvider_t provider, size_t size,
                          uint64_t count) {
  // Event client over the tool's channel, addressed to the server's client id.
  Testing::EventTool client(tool, server);
  uint64_t events = 0;
  uint64_t payloadBytes = 0;
  bool broken = false;
  // Counts only Data tokens; a token whose payload is not exactly size bytes marks the run broken,
  // which ends the wait below.
  Testing::EventStreamParser parser([&](const EventProtocol::DecodedToken& token) {
    if (token.type != EventProtocol::EventTokenType::Data) return;
    if (token.payload.size() != size) broken = true;
    ++events;
    payloadBytes += token.payload.size();
  });
  client.SetStreamParser(&parser);
  if (client.Open(5000) != Result::Success) {
    std::fprintf(stderr, "event session did not open\n");
    return {0, 0, 0};
  }
  Result answer = Result::Error;
  // Both the call and the server's answer must succeed; answer starts as Error, so a missing reply
  // never reads as success.
  if (client.Subscribe(kProviderId, &answer, 5000) != Result::Success) return {0, 0, 0};
  if (answer != Result::Success) {
    std::fprintf(stderr, "subscription refused: %s\n", ResultToString(answer));
    return {0, 0, 0};
  }
  std::vector<uint8_t> data(size, 0xE7);
  const uint64_t start = Platform::QueryTimestamp();
  // Emits on a separate thread so that the tool's pumping below runs alongside; the writer stops
  // at the first failed emit.
  std::thread writer([&] {
    for (uint64_t i = 0; i < count; ++i) {
      if (tkEventServerEmit(provider, 0, data.size(), data.data()) != TK_RESULT_SUCCESS) return;
    }
  });
  // Gives up after 120 s so that lost events cannot hang the run.
  const uint64_t deadline = Platform::GetCurrentTimeInMs() + 120000;
  while (events < count && !broken && !parser.IsBroken() && Platform::GetCurrentTimeInMs() < deadline) {
    const Result result = client.Pump(100);
    // NotReady only means nothing arrived within 100; any other failure ends the wait.
    if (result != Result::Success && result != Result::NotReady) break;
  }
  // Taken before the join, so the elapsed time ends when the last event arrives or the wait ends.
  const uint64_t elapsed = Platform::QueryTimestamp() - start;
  writer.join();
  // The next round needs the provider free, which the unsubscription makes it.
  if (client.Unsubscribe() == Result::Success) {
    const uint64_t until = Platform::GetCurrentTimeInMs() + 5000;
    // Waits up to 5 s, yielding, until a test emit on the provider no longer succeeds.
    while (tkEventServerTestEmit(provider, 0) == TK_RESULT_SUCCESS &&
           Platform::GetCurrentTimeInMs() < until) {
      std::this_thread::yield();
    }
  }
  if (events < count || broken) {
    std::fprintf(stderr, "%zu-byte events: %llu of %llu arrived%s\n", size,
                 static_cast<unsigned long long>(events), static_cast<unsigned long long>(count),
                 broken || parser.IsBroken() ? ", stream broken" : "");
    return {0, 0, 0};
  }
  // Timestamps are treated as nanoseconds; e.g. 1000000 events in 2e9 give 500000 events per
  // second.
  return {events / (elapsed / 1e9), MiBPerSecond(payloadBytes, elapsed),
          MiBPerSecond(parser.BytesSeen(), elapsed)};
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
  TKNetConnectionInfo info = {};
  info.type = TK_NET_CLIENT_TYPE_SERVER;
  info.pDescription = "event bench server";
  info.port = router.Port();
  TKNetConnection_t connection = nullptr;
  TKEventServer_t server = nullptr;
  TKEventProvider_t provider = nullptr;
  TKEventServerCreateInfo serverInfo = {};
  TKEventProviderCreateInfo providerInfo = {};
  if (tkNetCreateConnection(&info, &connection) != TK_RESULT_SUCCESS) {
    std::fprintf(stderr, "server connection failed\n");
    return 1;
  }
  serverInfo.hConnection = connection;
  providerInfo.providerId = kProviderId;
  providerInfo.numEvents = 1;
  std::strcpy(providerInfo.name, "bench");
  // The comma operator sets hServer only once the server exists, and the short-circuit skips
  // provider creation if the server failed.
  if (tkEventServerCreate(&serverInfo, &server) != TK_RESULT_SUCCESS ||
      (providerInfo.hServer = server,
       tkEventServerCreateProvider(&providerInfo, &provider) != TK_RESULT_SUCCESS)) {
    std::fprintf(stderr, "event server or provider failed\n");
    return 1;
  }
  Testing::ChannelOptions options;
  options.port = router.Port();
  options.description = "event bench tool";
  Testing::ChannelPtr tool = Testing::CreateRegisteredChannel(options);
  if (!tool) {
    std::fprintf(stderr, "tool did not register\n");
    return 1;
  }

  Bench::RawRelay relay(Bench::RelayTransport::Local);
  std::unique_ptr<Bench::DatagramEndpoint> rawSender = relay.Connect();
  std::unique_ptr<Bench::DatagramEndpoint> rawReceiver = relay.Connect();
  if (!relay.IsRunning() || !rawSender || !rawReceiver) {
    std::fprintf(stderr, "raw relay did not start\n");
    return 1;
  }

  struct Case {
    size_t size;
    uint64_t count;
    EventFigure best;
  };
  // 32-byte events are sent a million per run and 1 KiB events a hundred thousand per run, and
  // each case keeps its best figure.
  Case cases[] = {{32, 1'000'000, {}}, {1024, 100'000, {}}};
  double bestRaw = 0;
  int status = 0;
  // A failed case sets status to 1, which stops further rounds and becomes the exit status.
  for (int round = 0; round < kRounds && status == 0; ++round) {
    // Byte rate of full-size datagrams, converted to MiB/s.
    const double raw =
        Bench::MeasureOneWayByteRate(*rawSender, *rawReceiver, kMaxMessageSize, kRawSeconds) / 1048576.0;
    std::printf("round %d: raw relay one-way %.1f MiB/s\n", round + 1, raw);
    bestRaw = std::max(bestRaw, raw);
    for (Case& c : cases) {
      const EventFigure figure =
          MeasureEvents(*tool, tkNetQueryClientId(connection), provider, c.size, c.count);
      std::printf("round %d: %zu-byte events: %.0f events/s, %.1f MiB/s payload, %.1f MiB/s stream\n",
                  round + 1, c.size, figure.eventsPerSecond, figure.payloadMiBPerSecond,
                  figure.streamMiBPerSecond);
      if (figure.eventsPerSecond == 0) status = 1;
      // Best means the highest payload rate; the other two figures come from that same run.
      if (figure.payloadMiBPerSecond > c.best.payloadMiBPerSecond) c.best = figure;
    }
  }
  std::printf("raw relay one-way: %.1f MiB/s\n", bestRaw);
  for (const Case& c : cases) {
    std::printf("%zu-byte events: %.0f events/s, %.1f MiB/s payload (%.1f MiB/s stream); payload/raw %.2f\n",
                c.size, c.best.eventsPerSecond, c.best.payloadMiBPerSecond, c.best.streamMiBPerSecond,
                bestRaw > 0 ? c.best.payloadMiBPerSecond / bestRaw : 0.0);
  }
  std::printf("goal for 1 KiB events: payload/raw >= 0.40\n");
  // Teardown runs in this order: provider, server, tool channel, and the server connection last.
  tkEventServerDestroyProvider(provider);
  tkEventServerDestroy(server);
  tool.reset();
  tkNetDestroyConnection(connection);
  return status;
}
