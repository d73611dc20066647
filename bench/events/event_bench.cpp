// Events per second and MiB/s delivered to a subscribed tool through a live router, for
// 32-byte and 1 KiB events, beside the router's raw one-way datagram throughput between two
// plain clients measured in the same run. Everything goes over the local socket. Each figure
// is the best of a few rounds.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/socket_msg_transport.h"
#include "platform/clock.h"
#include "protocols/tk_event_server.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "testing/events/event_tool.h"

namespace Tarvek {
namespace {

constexpr int kRounds = 3;
constexpr uint64_t kRawBytes = 64u << 20;
// Any protocol the router relays without looking at it.
constexpr uint8_t kRawProtocol = 201;
constexpr uint32_t kProviderId = 0xBE4C;

double MiBPerSecond(uint64_t bytes, uint64_t nanoseconds) {
  return nanoseconds == 0 ? 0.0 : (bytes / 1048576.0) / (nanoseconds / 1e9);
}

// A client registered on a bare transport, for traffic the router only relays.
struct RawClient {
  explicit RawClient(uint16_t port) : transport(HostInfo{HostType::Local, port, nullptr}) {
    if (transport.Connect(nullptr, 1000) != Result::Success) return;
    MessageBuffer request;
    ClientManagementProtocol::InitOutOfBandMessage(
        &request, ClientManagementProtocol::ClientManagementMessage::ConnectRequest);
    ClientManagementProtocol::EncodeConnectRequest(&request, {0, static_cast<uint8_t>(ClientType::Tool)});
    for (int attempt = 0; attempt < 100 && id == 0; ++attempt) {
      (void)transport.WriteMessage(request);
      MessageBuffer response;
      ClientManagementProtocol::ConnectResponsePayload payload;
      if (transport.ReadMessage(&response, 50) == Result::Success &&
          ClientManagementProtocol::DecodeConnectResponse(response, &payload) == Result::Success &&
          payload.result == Result::Success) {
        id = payload.clientId;
      }
    }
  }
  ~RawClient() { (void)transport.Disconnect(); }

  SocketMsgTransport transport;
  ClientId id = 0;
};

// Full datagrams from one client to another as fast as the sockets take them; the rate is
// the payload that arrived between the first and the last arrival.
double MeasureRawRelay(uint16_t port) {
  RawClient sender(port);
  RawClient receiver(port);
  if (sender.id == 0 || receiver.id == 0) return 0;
  const uint64_t count = kRawBytes / kMaxPayloadSize;
  std::atomic<bool> sending{true};
  uint64_t received = 0, firstNs = 0, lastNs = 0;
  std::thread reader([&] {
    MessageBuffer message;
    uint64_t idleSince = Platform::QueryTimestamp();
    while (received < count) {
      const uint64_t now = Platform::QueryTimestamp();
      if (receiver.transport.ReadMessage(&message, 20) == Result::Success) {
        if (message.header.protocolId != kRawProtocol) continue;
        if (received++ == 0) firstNs = now;
        lastNs = idleSince = now;
      } else if (!sending && now - idleSince > 500'000'000ull) {
        break;  // the rest was dropped on the way
      }
    }
  });
  MessageBuffer message;
  InitMessage(&message, sender.id, receiver.id, kRawProtocol, 0);
  message.header.payloadSize = kMaxPayloadSize;
  std::memset(message.payload, 0x5A, kMaxPayloadSize);
  for (uint64_t sent = 0; sent < count; ++sent) {
    Result result;
    while ((result = sender.transport.WriteMessage(message)) == Result::NotReady) std::this_thread::yield();
    if (result != Result::Success) break;
  }
  sending = false;
  reader.join();
  return received < 2 ? 0.0 : MiBPerSecond((received - 1) * kMaxPayloadSize, lastNs - firstNs);
}

struct EventFigure {
  double eventsPerSecond;
  double payloadMiBPerSecond;
  double streamMiBPerSecond;
};

// One writer emits count events of size bytes; the tool reassembles the stream. The clock runs
// from the first emit to the arrival of the last event.
EventFigure MeasureEvents(NetMessageChannel& tool, ClientId server, TKEventProvider_t provider, size_t size,
                          uint64_t count) {
  Testing::EventTool client(tool, server);
  uint64_t events = 0;
  uint64_t payloadBytes = 0;
  bool broken = false;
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
  if (client.Subscribe(kProviderId, &answer, 5000) != Result::Success) return {0, 0, 0};
  if (answer != Result::Success) {
    std::fprintf(stderr, "subscription refused: %s\n", ResultToString(answer));
    return {0, 0, 0};
  }
  std::vector<uint8_t> data(size, 0xE7);
  const uint64_t start = Platform::QueryTimestamp();
  std::thread writer([&] {
    for (uint64_t i = 0; i < count; ++i) {
      if (tkEventServerEmit(provider, 0, data.size(), data.data()) != TK_RESULT_SUCCESS) return;
    }
  });
  const uint64_t deadline = Platform::GetCurrentTimeInMs() + 120000;
  while (events < count && !broken && !parser.IsBroken() && Platform::GetCurrentTimeInMs() < deadline) {
    const Result result = client.Pump(100);
    if (result != Result::Success && result != Result::NotReady) break;
  }
  const uint64_t elapsed = Platform::QueryTimestamp() - start;
  writer.join();
  // The next round needs the provider free, which the unsubscription makes it.
  if (client.Unsubscribe() == Result::Success) {
    const uint64_t until = Platform::GetCurrentTimeInMs() + 5000;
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

  struct Case {
    size_t size;
    uint64_t count;
    EventFigure best;
  };
  Case cases[] = {{32, 1'000'000, {}}, {1024, 100'000, {}}};
  double bestRaw = 0;
  int status = 0;
  for (int round = 0; round < kRounds && status == 0; ++round) {
    const double raw = MeasureRawRelay(router.Port());
    std::printf("round %d: raw relay one-way %.1f MiB/s\n", round + 1, raw);
    bestRaw = std::max(bestRaw, raw);
    for (Case& c : cases) {
      const EventFigure figure =
          MeasureEvents(*tool, tkNetQueryClientId(connection), provider, c.size, c.count);
      std::printf("round %d: %zu-byte events: %.0f events/s, %.1f MiB/s payload, %.1f MiB/s stream\n",
                  round + 1, c.size, figure.eventsPerSecond, figure.payloadMiBPerSecond,
                  figure.streamMiBPerSecond);
      if (figure.eventsPerSecond == 0) status = 1;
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
  tkEventServerDestroyProvider(provider);
  tkEventServerDestroy(server);
  tool.reset();
  tkNetDestroyConnection(connection);
  return status;
}
