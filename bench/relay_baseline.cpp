/*
 * Implements the raw relay baseline and the measurements that every bus benchmark shares. A
 * RawRelay binds one non-blocking socket, either UDP on loopback or an abstract local socket, and
 * runs a thread that learns its two peers from their first datagrams and then forwards each later
 * datagram to the other peer. Connect creates SocketEndpoints that announce themselves with a
 * one-byte hello, which the relay never forwards. The measurement functions accept any
 * DatagramEndpoint pair. The round-trip one echoes on its own thread and stamps each payload with
 * a sequence number; the one-way one counts arrivals on a receiver thread while the caller's
 * thread sends.
 */
#include "bench/relay_baseline.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Tarvek::Bench {
namespace {

using Clock = std::chrono::steady_clock;

// Largest datagram the buffers are sized for; each receive buffer is one byte larger.
constexpr size_t kMaxDatagram = 1408;
// Requests 8 MiB send and receive buffers; the results of setsockopt are not checked.
constexpr int kBufferSize = 8 * 1024 * 1024;
constexpr int kPollIntervalMs = 25;

// A peer address, compared by its first length bytes only.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool operator==(const Address& other) const {
    return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
  }
};

// Opens a non-blocking datagram socket, UDP for Udp and AF_UNIX otherwise, and returns the
// descriptor or a negative value.
int OpenSocket(RelayTransport transport) {
  const int fd = ::socket(transport == RelayTransport::Udp ? AF_INET : AF_UNIX,
                          SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferSize, sizeof(kBufferSize));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferSize, sizeof(kBufferSize));
  }
  return fd;
}

class SocketEndpoint final : public DatagramEndpoint {
 public:
  explicit SocketEndpoint(int fd) : m_fd(fd) {}
  ~SocketEndpoint() override { ::close(m_fd); }
  // Retries on EAGAIN or ENOBUFS, waiting up to 5 ms for room each time, and fails after 2 s or on
  // any other error.
  bool Send(const void* data, size_t size) override {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (::send(m_fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) return true;
      if ((errno != EAGAIN && errno != ENOBUFS) || Clock::now() > deadline) return false;
      pollfd p{m_fd, POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
  }
  bool Receive(void* buffer, size_t capacity, size_t* outSize, int timeoutInMs) override {
    pollfd p{m_fd, POLLIN, 0};
    // A time-out and a poll error both return false.
    if (::poll(&p, 1, timeoutInMs) <= 0) return false;
    const ssize_t n = ::recv(m_fd, buffer, capacity, 0);
    if (n < 0) return false;
    *outSize = static_cast<size_t>(n);
    return true;
  }

 private:
  int m_fd;
};

// Picks the index fraction * (n - 1), rounded to nearest; e.g. 200 sorted samples at 0.99 give
// 197.01 + 0.5, so index 197. An empty vector gives 0.
double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * (sorted.size() - 1) + 0.5));
  return sorted[index];
}

}  // namespace

const char* RelayTransportName(RelayTransport transport) {
  return transport == RelayTransport::Udp ? "UDP" : "local";
}

RawRelay::RawRelay(RelayTransport transport) : m_transport(transport) {
  m_fd = OpenSocket(transport);
  if (m_fd < 0) return;
  bool bound = false;
  if (transport == RelayTransport::Udp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binds port 0 on loopback so the system chooses a port, and getsockname reads it back for
    // Connect.
    bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    m_port = ntohs(address.sin_port);
  } else {
    static std::atomic<int> counter{0};
    // The name combines the process id with a per-process counter, so relays in one process or in
    // concurrent runs differ.
    m_localName = "QuillRelayBaseline-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying to sun_path + 1 leaves the first byte zero, which on Linux puts the name in the
    // abstract namespace; binding with the whole sockaddr_un length makes the trailing zeros part
    // of the name, so Connect must use the same length.
    std::memcpy(address.sun_path + 1, m_localName.data(), m_localName.size());
    bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (!bound) {
    ::close(m_fd);
    m_fd = -1;
    return;
  }
  // The relay thread starts only once the socket is bound; a failed constructor leaves IsRunning
  // false.
  m_running.store(true);
  m_thread = std::thread([this] { Run(); });
}

RawRelay::~RawRelay() {
  // The thread sees the flag at its next poll, within 25 ms, before the socket is closed.
  m_running.store(false);
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<DatagramEndpoint> RawRelay::Connect() {
  const int fd = OpenSocket(m_transport);
  if (fd < 0) return nullptr;
  int rc;
  if (m_transport == RelayTransport::Udp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    // Binding with only the family length makes Linux autobind a unique abstract address, so the
    // relay's recvfrom sees a distinct sender for each endpoint.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t));  // autobind
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, m_localName.data(), m_localName.size());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (rc != 0) {
    ::close(fd);
    return nullptr;
  }
  auto endpoint = std::make_unique<SocketEndpoint>(fd);
  const char hello = 0;
  // The one-byte hello lets the relay learn this endpoint's address; Run never forwards datagrams
  // of one byte or less.
  endpoint->Send(&hello, 1);
  return endpoint;
}

void RawRelay::Run() {
  struct Pending {
    std::vector<uint8_t> bytes;
    bool toA;
  };
  Address a, b;
  std::vector<Pending> retry, nextRetry;
  std::vector<Pending> batch;
  uint8_t buffer[kMaxDatagram + 1];
  // Returns false only when the socket is full (EAGAIN or ENOBUFS); other errors count as handled
  // and the datagram is dropped.
  auto sendTo = [&](const Pending& p) {
    const Address& to = p.toA ? a : b;
    const ssize_t n = ::sendto(m_fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    return n >= 0 || (errno != EAGAIN && errno != ENOBUFS);
  };
  while (m_running.load(std::memory_order_relaxed)) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, kPollIntervalMs) > 0) {
      for (;;) {
        Address from;
        from.length = sizeof(from.storage);
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) break;
        // The first sender becomes A and the next different sender becomes B; their hellos are
        // consumed here.
        if (a.length == 0) {
          a = from;
        } else if (b.length == 0 && !(from == a)) {
          b = from;
        } else if (n > 1 && (from == a || from == b)) {
          // toA is true for datagrams from B, so each datagram goes to the other peer.
          batch.push_back({std::vector<uint8_t>(buffer, buffer + n), from == b});
        }
      }
    }
    for (const Pending& pending : retry) sendTo(pending);  // second and last try
    retry.clear();
    // A datagram that meets a full socket is kept for one retry in the next pass, after that
    // pass's earlier retries.
    for (Pending& pending : batch) {
      if (!sendTo(pending)) retry.push_back(std::move(pending));
    }
    batch.clear();
  }
}

std::vector<double> MeasureRoundTripSamples(DatagramEndpoint& client, DatagramEndpoint& server,
                                            size_t payloadSize, int iterations) {
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buffer[kMaxDatagram + 1];
    size_t size = 0;
    while (!stop.load()) {
      if (server.Receive(buffer, sizeof(buffer), &size, 20)) server.Send(buffer, size);
    }
  });
  // At least the size of an int, since the first bytes carry the sequence number that matches a
  // reply to its send.
  std::vector<uint8_t> payload(std::max(payloadSize, sizeof(int)), 0x5A);
  uint8_t reply[kMaxDatagram + 1];
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(iterations));
  // Warm-up round trips are not recorded; e.g. 10000 iterations give 500 of them, and 1000
  // iterations give 100.
  const int warmUp = std::max(100, iterations / 20);
  int lostInARow = 0;
  for (int i = 0; i < warmUp + iterations && lostInARow < 20; ++i) {
    std::memcpy(payload.data(), &i, sizeof(i));
    const auto start = Clock::now();
    if (!client.Send(payload.data(), payload.size())) {
      ++lostInARow;
      continue;
    }
    size_t size = 0;
    int got = -1;
    // Skip stale replies of earlier, timed-out rounds.
    while (client.Receive(reply, sizeof(reply), &size, 500)) {
      std::memcpy(&got, reply, sizeof(got));
      if (got == i) break;
    }
    if (got != i) {
      ++lostInARow;
      continue;
    }
    lostInARow = 0;
    if (i >= warmUp)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop.store(true);
  echo.join();
  return samples;
}

// Sorts the copy and reads the median and the 99th percentile from it.
LatencyStats Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return LatencyStats{Percentile(samples, 0.5), Percentile(samples, 0.99), samples.size()};
}

LatencyStats MeasureRoundTrip(DatagramEndpoint& client, DatagramEndpoint& server, size_t payloadSize,
                              int iterations) {
  return Summarize(MeasureRoundTripSamples(client, server, payloadSize, iterations));
}

double MeasureOneWayRate(DatagramEndpoint& sender, DatagramEndpoint& receiver, size_t payloadSize,
                         double seconds) {
  std::atomic<bool> sending{true};
  size_t received = 0;
  Clock::time_point first, last;
  std::thread counter([&] {
    uint8_t buffer[kMaxDatagram + 1];
    size_t size = 0;
    // Counts until the sender is done and nothing came for 200 ms.
    while (receiver.Receive(buffer, sizeof(buffer), &size, 200) || sending.load()) {
      if (size == 0) continue;
      last = Clock::now();
      if (received++ == 0) first = last;
      size = 0;
    }
  });
  std::vector<uint8_t> payload(payloadSize, 0xA5);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!sender.Send(payload.data(), payload.size())) break;
  }
  sending.store(false);
  counter.join();
  const double elapsed = std::chrono::duration<double>(last - first).count();
  // Counts intervals between the first and last arrival; e.g. 1001 datagrams over 0.25 s give 4000
  // per second, and fewer than two arrivals give 0.
  return received > 1 && elapsed > 0 ? static_cast<double>(received - 1) / elapsed : 0;
}

double MeasureOneWayByteRate(DatagramEndpoint& sender, DatagramEndpoint& receiver, size_t payloadSize,
                             double seconds) {
  // The datagram rate multiplied by payloadSize.
  return MeasureOneWayRate(sender, receiver, payloadSize, seconds) * static_cast<double>(payloadSize);
}

}  // namespace Tarvek::Bench
