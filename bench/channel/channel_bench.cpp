// Sessions through a live router beside the raw relay baseline: message round trip (one Data
// each way between two channels), one-way stream goodput with full 1384-byte messages against
// a raw relay carrying 1408-byte datagrams under the same 128-message window, and the share
// of messages the sessions had to resend. Prints the figures and their ratios.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/relay_baseline.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"

namespace Tarvek::Bench {
namespace {

using Clock = std::chrono::steady_clock;

// Protocol id that the server channel's collector accepts sessions for and that the client channel
// opens them with.
constexpr uint8_t kBenchProtocol = 203;
constexpr int kRoundTrips = 10000;
constexpr int kRounds = 3;
constexpr double kStreamSeconds = 2.0;
// Most datagrams the windowed raw baseline lets be sent but not yet acknowledged.
constexpr uint64_t kWindow = 128;
// The windowed baseline's receiver acknowledges after every this many datagrams.
constexpr size_t kAckEvery = 16;

// One end of a session seen as a datagram path.
class SessionEndpoint final : public DatagramEndpoint {
 public:
  explicit SessionEndpoint(SharedPointer<ISession> session) : m_session(std::move(session)) {}
  // Retries while the session answers NotReady, up to 50 times, each with a time-out of 100; any
  // other failure gives up at once. Only successful sends are counted, and that count is the
  // denominator of the resend share in Run.
  bool Send(const void* data, size_t size) override {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const Result result = m_session->Send(static_cast<uint32_t>(size), data, 100);
      if (result == Result::Success) {
        ++m_sent;
        return true;
      }
      if (result != Result::NotReady) return false;
    }
    return false;
  }
  // Hands the session the caller's capacity and reports the size the session wrote; a failed or
  // timed-out receive leaves outSize untouched.
  bool Receive(void* buffer, size_t capacity, size_t* outSize, int timeoutInMs) override {
    uint32_t size = 0;
    if (m_session->Receive(static_cast<uint32_t>(capacity), buffer, &size,
                           static_cast<uint32_t>(timeoutInMs)) != Result::Success) {
      return false;
    }
    *outSize = size;
    return true;
  }
  uint64_t Sent() const { return m_sent; }

 private:
  SharedPointer<ISession> m_session;
  uint64_t m_sent = 0;
};

// Raw baseline with flow control like a session's: at most kWindow datagrams in flight, the
// receiver acknowledging every kAckEvery. An acknowledgement that does not come within 20 ms
// counts as lost, so drops cannot stall the sender.
double MeasureWindowedRate(DatagramEndpoint& sender, DatagramEndpoint& receiver, size_t datagramSize,
                           double seconds) {
  std::atomic<bool> sending{true};
  uint64_t received = 0;
  Clock::time_point first, last;
  // The receiver counts arrivals on its own thread and reports progress back over the same path:
  // after 16, 32, ... datagrams it sends the running total as an 8-byte value.
  std::thread counter([&] {
    std::vector<uint8_t> buffer(2048);
    size_t size = 0;
    // Keeps going while datagrams come or the sender is still busy, so after the sender stops it
    // drains until 200 ms pass with nothing.
    while (receiver.Receive(buffer.data(), buffer.size(), &size, 200) || sending.load()) {
      // size is reset after each counted datagram, so zero here means the last receive timed out.
      if (size == 0) continue;
      size = 0;
      last = Clock::now();
      if (received++ == 0) first = last;
      if (received % kAckEvery == 0) receiver.Send(&received, sizeof(received));
    }
  });
  std::vector<uint8_t> datagram(datagramSize, 0xC3);
  uint64_t sent = 0;
  uint64_t acknowledged = 0;
  uint8_t ack[2048];
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    // Blocks while a full window is outstanding; e.g. with 128 sent and 0 acknowledged, the sender
    // waits for an acknowledgement before sending the 129th.
    while (sent - acknowledged >= kWindow) {
      size_t size = 0;
      // Only an 8-byte datagram counts as an acknowledgement; std::max keeps a late, smaller total
      // from shrinking what is already acknowledged.
      if (sender.Receive(ack, sizeof(ack), &size, 20) && size == sizeof(uint64_t)) {
        uint64_t value = 0;
        std::memcpy(&value, ack, sizeof(value));
        acknowledged = std::max(acknowledged, value);
      } else {
        // Nothing usable came within 20 ms: everything sent is treated as acknowledged, which
        // reopens the whole window.
        acknowledged = sent;
      }
    }
    if (!sender.Send(datagram.data(), datagram.size())) break;
    ++sent;
  }
  sending.store(false);
  counter.join();
  // The rate counts intervals between the first and last arrival, so it is (received - 1) over
  // that span; e.g. 2001 datagrams over 0.5 s give 4000 per second.
  const double elapsed = std::chrono::duration<double>(last - first).count();
  return elapsed > 0 ? static_cast<double>(received - 1) / elapsed : 0;
}

// Holds both channels, the collector that accepts the incoming session, and one SessionEndpoint on
// each side.
struct SessionPair {
  Testing::ChannelPtr clientChannel;
  Testing::ChannelPtr serverChannel;
  std::unique_ptr<Testing::SessionCollector> collector;
  std::unique_ptr<SessionEndpoint> client;
  std::unique_ptr<SessionEndpoint> server;

  // Resends of both sides together, read as running totals; Run takes differences around each
  // stream run.
  uint64_t Resends() const {
    return clientChannel->GetSessionManager().GetResendCount() +
           serverChannel->GetSessionManager().GetResendCount();
  }
  // The endpoints, which hold the sessions, are released before the collector is unregistered from
  // the server channel.
  ~SessionPair() {
    client.reset();
    server.reset();
    if (serverChannel && collector)
      TK_UNHANDLED_RESULT(serverChannel->UnregisterProtocolServer(collector.get()));
  }
};

// Sets up two registered channels on the router and registers the collector on the server channel
// before the client opens a session to it, then waits up to 5000 for the accepted side. Any failed
// step returns nullptr.
std::unique_ptr<SessionPair> OpenSessionPair(HostType type, uint16_t port) {
  auto pair = std::make_unique<SessionPair>();
  Testing::ChannelOptions options;
  options.hostType = type;
  options.port = port;
  pair->clientChannel = Testing::CreateRegisteredChannel(options);
  pair->serverChannel = Testing::CreateRegisteredChannel(options);
  if (!pair->clientChannel || !pair->serverChannel) return nullptr;
  pair->collector =
      std::make_unique<Testing::SessionCollector>(pair->serverChannel.get(), kBenchProtocol, 1, 1);
  if (pair->serverChannel->RegisterProtocolServer(pair->collector.get()) != Result::Success) return nullptr;
  auto session = Testing::OpenSession(*pair->clientChannel, pair->serverChannel->GetClientId(),
                                      kBenchProtocol, 1, 1, 5000);
  auto accepted = pair->collector->WaitForSession(5000);
  if (!session || !accepted) return nullptr;
  pair->client = std::make_unique<SessionEndpoint>(session);
  pair->server = std::make_unique<SessionEndpoint>(accepted);
  return pair;
}

// Sorts a copy and takes the element at size / 2: the middle of an odd count, the upper of the two
// middle values of an even count, and zero when there are none.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Raw and session figures alternate over several rounds so that load from elsewhere on the
// machine falls on both alike; the ratios reported are the medians of the rounds.
int Run() {
  Testing::TestRouter router;
  if (!router.IsRunning()) {
    std::fprintf(stderr, "cannot start a router\n");
    return 1;
  }
  bool goalsMet = true;
  for (RelayTransport transport : {RelayTransport::Udp, RelayTransport::Local}) {
    const char* name = RelayTransportName(transport);
    RawRelay relay(transport);
    auto rawClient = relay.Connect();
    auto rawServer = relay.Connect();
    auto sessions =
        OpenSessionPair(transport == RelayTransport::Udp ? HostType::Remote : HostType::Local, router.Port());
    if (!relay.IsRunning() || !rawClient || !rawServer || !sessions) {
      std::fprintf(stderr, "cannot set up the %s paths\n", name);
      return 1;
    }
    std::printf("== %s\n", name);
    // Index 0 collects the 64-byte ratios and index 1 the ratios at kMaxPayloadSize, in the order
    // of the payload loop below.
    std::vector<double> rttRatios[2];
    std::vector<double> goodputRatios;
    uint64_t sent = 0;
    uint64_t resends = 0;
    for (int round = 0; round < kRounds; ++round) {
      int index = 0;
      for (size_t payload : {size_t{64}, kMaxPayloadSize}) {
        // The raw datagram adds the message header, so both paths carry the same number of bytes
        // per message.
        const LatencyStats raw =
            MeasureRoundTrip(*rawClient, *rawServer, payload + kMessageHeaderSize, kRoundTrips);
        const LatencyStats session =
            MeasureRoundTrip(*sessions->client, *sessions->server, payload, kRoundTrips);
        rttRatios[index++].push_back(session.medianUs / raw.medianUs);
        std::printf(
            "round %d, %4zu-byte payload: raw relay rtt median %6.1f us p99 %7.1f us | session rtt median "
            "%6.1f us p99 %7.1f us | %.2f\n",
            round + 1, payload, raw.medianUs, raw.p99Us, session.medianUs, session.p99Us,
            session.medianUs / raw.medianUs);
      }
      // The baseline sends full message-size datagrams under the same window the sessions keep.
      const double windowedRate =
          MeasureWindowedRate(*rawClient, *rawServer, kMaxMessageSize, kStreamSeconds);
      // The resend and sent counters are running totals, so each round adds only its own
      // difference.
      const uint64_t resendsBefore = sessions->Resends();
      const uint64_t sentBefore = sessions->client->Sent();
      const double sessionRate =
          MeasureOneWayRate(*sessions->client, *sessions->server, kMaxPayloadSize, kStreamSeconds);
      sent += sessions->client->Sent() - sentBefore;
      resends += sessions->Resends() - resendsBefore;
      goodputRatios.push_back(sessionRate / windowedRate);
      std::printf(
          "round %d stream: raw relay, 128 window %8.0f datagrams/s (%.1f MB/s) | session %8.0f messages/s "
          "(%.1f MB/s goodput) | %.2f\n",
          round + 1, windowedRate, windowedRate * kMaxMessageSize / 1e6, sessionRate,
          sessionRate * kMaxPayloadSize / 1e6, sessionRate / windowedRate);
      std::fflush(stdout);
    }
    // Measured once after the rounds, for reference only; it does not enter any ratio or goal.
    const double unwindowed = MeasureOneWayRate(*rawClient, *rawServer, kMaxMessageSize, kStreamSeconds);
    // Percent of sent messages that were resent; e.g. 15 resends of 30000 sent give 0.050 %.
    const double resendShare =
        sent > 0 ? 100.0 * static_cast<double>(resends) / static_cast<double>(sent) : 0;
    std::printf("raw relay one-way without a window: %.0f datagrams/s of %zu bytes\n", unwindowed,
                kMaxMessageSize);
    std::printf(
        "%s medians: rtt session / raw %.2f (64 B) and %.2f (1384 B), goal <= 1.5; goodput session / "
        "windowed raw %.2f, goal >= 0.60; resent %llu of %llu messages = %.3f %%, goal <= 0.1 %%\n",
        name, Median(rttRatios[0]), Median(rttRatios[1]), Median(goodputRatios),
        static_cast<unsigned long long>(resends), static_cast<unsigned long long>(sent), resendShare);
    // Goals are checked on the medians of the rounds for each transport, and they must hold on
    // both transports.
    goalsMet = goalsMet && Median(rttRatios[0]) <= 1.5 && Median(rttRatios[1]) <= 1.5 &&
               Median(goodputRatios) >= 0.6 && resendShare <= 0.1;
    std::fflush(stdout);
  }
  std::printf("goals %s\n", goalsMet ? "met" : "NOT met");
  // The exit status is 0 whether or not the goals were met; only setup failures return 1.
  return 0;
}

}  // namespace
}  // namespace Tarvek::Bench

int main() { return Tarvek::Bench::Run(); }
