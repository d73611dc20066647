// Round trip and one-way throughput through a live router, against the raw relay baseline,
// over UDP and over the local socket. Prints both and their ratios.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/relay_baseline.h"
#include "testing/bus_client/bus_test_client.h"
#include "testing/bus_client/test_router.h"

namespace Tarvek::Bench {
namespace {

constexpr uint8_t kBenchProtocol = 42;
constexpr int kRoundTrips = 20000;
constexpr double kThroughputSeconds = 2.0;

// A registered bus client that sends every payload to one peer as a bus message.
class RouterEndpoint final : public DatagramEndpoint {
 public:
  RouterEndpoint(HostType type, uint16_t port) : m_client(type, port, "bench") {
    m_client.SetKeepHistory(false);
  }
  bool Register() { return m_client.Register() == Result::Success; }
  ClientId Id() const { return m_client.Id(); }
  void SetPeer(ClientId peer) { m_peer = peer; }

  bool Send(const void* data, size_t size) override {
    return m_client.SendTo(m_peer, kBenchProtocol, 1, data, static_cast<uint32_t>(size)) == Result::Success;
  }
  bool Receive(void* buffer, size_t capacity, size_t* outSize, int timeoutInMs) override {
    for (;;) {
      auto message = m_client.Receive(static_cast<uint32_t>(timeoutInMs));
      if (!message) return false;
      if (message->header.protocolId != kBenchProtocol) continue;
      *outSize = std::min<size_t>(capacity, message->header.payloadSize);
      std::memcpy(buffer, message->payload, *outSize);
      return true;
    }
  }

 private:
  Testing::BusTestClient m_client;
  ClientId m_peer = 0;
};

struct Pair {
  std::unique_ptr<DatagramEndpoint> client;
  std::unique_ptr<DatagramEndpoint> server;
};

Pair RouterPair(HostType type, uint16_t port) {
  auto client = std::make_unique<RouterEndpoint>(type, port);
  auto server = std::make_unique<RouterEndpoint>(type, port);
  if (!client->Register() || !server->Register()) return {};
  client->SetPeer(server->Id());
  server->SetPeer(client->Id());
  return {std::move(client), std::move(server)};
}

// The machine is shared, so raw and routed runs alternate in short rounds and the rounds are
// pooled: a burst of outside load then hits both sides alike.
constexpr int kRounds = 10;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int Run() {
  // Endpoints idle while the other side is measured; they must not be dropped for it.
  Testing::TestRouter router(
      Testing::TestRouter::Options{1000000, kPresencePeriodInMs, TK_ROUTER_FLAG_REMOTE_LOCALHOST});
  if (!router.IsRunning()) {
    std::fprintf(stderr, "cannot start a router\n");
    return 1;
  }
  std::printf("%-6s %-8s %-24s %-24s %s\n", "path", "payload", "raw relay", "router", "router / raw");
  for (RelayTransport transport : {RelayTransport::Udp, RelayTransport::Local}) {
    RawRelay relay(transport);
    Pair raw{relay.Connect(), nullptr};
    raw.server = relay.Connect();
    Pair routed =
        RouterPair(transport == RelayTransport::Udp ? HostType::Remote : HostType::Local, router.Port());
    if (!relay.IsRunning() || !raw.client || !raw.server || !routed.client) {
      std::fprintf(stderr, "cannot set up the %s paths\n", RelayTransportName(transport));
      return 1;
    }
    const char* name = RelayTransportName(transport);
    for (size_t payload : {size_t{64}, kMaxPayloadSize}) {
      // The raw relay carries the same number of bytes per datagram as the bus does.
      const size_t wire = payload + kMessageHeaderSize;
      std::vector<double> rawSamples, busSamples, rawRates, busRates;
      for (int round = 0; round < kRounds; ++round) {
        auto r = MeasureRoundTripSamples(*raw.client, *raw.server, wire, kRoundTrips / kRounds);
        auto b = MeasureRoundTripSamples(*routed.client, *routed.server, payload, kRoundTrips / kRounds);
        rawSamples.insert(rawSamples.end(), r.begin(), r.end());
        busSamples.insert(busSamples.end(), b.begin(), b.end());
        rawRates.push_back(MeasureOneWayRate(*raw.client, *raw.server, wire, kThroughputSeconds / kRounds));
        busRates.push_back(
            MeasureOneWayRate(*routed.client, *routed.server, payload, kThroughputSeconds / kRounds));
      }
      const LatencyStats rawStats = Summarize(rawSamples);
      const LatencyStats busStats = Summarize(busSamples);
      const double rawRate = Median(rawRates);
      const double busRate = Median(busRates);
      std::printf("%-6s %-8zu rtt median %8.1f us   rtt median %8.1f us   %.2f\n", name, payload,
                  rawStats.medianUs, busStats.medianUs, busStats.medianUs / rawStats.medianUs);
      std::printf("%-6s %-8zu rtt p99    %8.1f us   rtt p99    %8.1f us   %.2f\n", name, payload,
                  rawStats.p99Us, busStats.p99Us, busStats.p99Us / rawStats.p99Us);
      std::printf("%-6s %-8zu one-way %11.0f/s   one-way %11.0f/s   %.2f\n", name, payload, rawRate, busRate,
                  busRate / rawRate);
      std::fflush(stdout);
    }
  }
  std::printf(
      "goals: round trip through the router at most 1.3 x the raw relay's; one-way at least 0.80 x\n");
  return 0;
}

}  // namespace
}  // namespace Tarvek::Bench

int main() { return Tarvek::Bench::Run(); }
