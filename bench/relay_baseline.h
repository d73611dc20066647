#pragma once
// The baseline that bus benchmarks compare against: a raw datagram relay of our own (client →
// relay → server and back, plain sendto/recvfrom on UDP or an abstract local socket), and the
// round-trip and one-way measurements that run the same way over the relay or over anything
// else that carries datagrams (a live router, sessions, ...).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Tarvek::Bench {

enum class RelayTransport { Udp, Local };

const char* RelayTransportName(RelayTransport transport);

// One side of a datagram path. Payloads are opaque bytes of at most 1408.
class DatagramEndpoint {
 public:
  virtual ~DatagramEndpoint() = default;
  // Blocks (bounded, seconds) while the path is full; false on failure.
  virtual bool Send(const void* data, size_t size) = 0;
  // One payload within the time-out; false if none came.
  virtual bool Receive(void* buffer, size_t capacity, size_t* outSize, int timeoutInMs) = 0;
};

// A relay thread with exactly two peers: the first address that sends becomes peer A, the
// second peer B; after that every datagram from one is sent to the other. Like a router's
// receive thread it drains its socket after each 25 ms poll and gives a datagram that meets
// a full socket one more try in the next pass.
class RawRelay {
 public:
  explicit RawRelay(RelayTransport transport);
  ~RawRelay();
  RawRelay(const RawRelay&) = delete;
  RawRelay& operator=(const RawRelay&) = delete;

  bool IsRunning() const { return m_fd >= 0; }
  // Connects a new endpoint and introduces it to the relay; call once for A, then for B.
  std::unique_ptr<DatagramEndpoint> Connect();

 private:
  void Run();

  RelayTransport m_transport;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::string m_localName;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

struct LatencyStats {
  double medianUs = 0;
  double p99Us = 0;
  size_t samples = 0;
};

// The server echoes every payload back on its own thread while the client sends one payload
// at a time and waits for it. Returns the round trips in microseconds; lost replies are left
// out, and the run stops early once 20 replies in a row are lost.
std::vector<double> MeasureRoundTripSamples(DatagramEndpoint& client, DatagramEndpoint& server,
                                            size_t payloadSize, int iterations);
LatencyStats Summarize(std::vector<double> samples);
LatencyStats MeasureRoundTrip(DatagramEndpoint& client, DatagramEndpoint& server, size_t payloadSize,
                              int iterations);

// The sender sends as fast as the path takes for `seconds`; the result is what the receiver got
// per second.
double MeasureOneWayRate(DatagramEndpoint& sender, DatagramEndpoint& receiver, size_t payloadSize,
                         double seconds);
// The same, in payload bytes per second, for benchmarks whose routed figures are byte rates.
double MeasureOneWayByteRate(DatagramEndpoint& sender, DatagramEndpoint& receiver, size_t payloadSize,
                             double seconds);

}  // namespace Tarvek::Bench
