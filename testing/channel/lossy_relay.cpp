/*
 * Runs the relay's single worker thread. The constructor opens two UDP sockets, binds the
 * client-facing one to a free loopback port and connects the router-facing one to the router, and
 * only then starts Run. Run polls both sockets and remembers the last client address seen so
 * router traffic can go back to it. It passes each datagram through relay, which counts it, ages
 * that direction's held queue, then drops, duplicates or delays it. Held datagrams leave once
 * enough later ones have passed or when the poll goes idle, and the counters are atomics so
 * GetStats can read them from another thread.
 */
#include "testing/channel/lossy_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

namespace Tarvek::Testing {
namespace {

// Large kernel buffers on both sockets let bursts queue while the thread is busy, which cuts
// losses the relay did not choose.
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// Held datagrams go out when nothing arrived for this long, so the last ones of a burst are
// delayed, not lost.
constexpr int kIdleFlushMs = 2;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Failed setsockopt calls are ignored; only a failed socket() shows, as a negative descriptor.
int OpenUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
  }
  return fd;
}

// A delayed datagram, sent when remaining has counted down to zero over later datagrams in the
// same direction.
struct Held {
  std::vector<uint8_t> bytes;
  uint32_t remaining;  // later datagrams to let pass first
};

// One direction of the relay: its delay line and where it sends.
struct Direction {
  int fd;
  // Picks sendto with the remembered client address rather than send on the connected router
  // socket.
  bool toClient;
  std::vector<Held> held;
};

}  // namespace

LossyRelay::LossyRelay(uint16_t routerPort, const Options& options) : m_options(options) {
  m_clientSide = OpenUdp();
  m_routerSide = OpenUdp();
  // On any failure m_port stays 0 and no thread starts, which is how Port() signals that the relay
  // did not start.
  if (m_clientSide < 0 || m_routerSide < 0) return;
  sockaddr_in any = Loopback(0);
  sockaddr_in router = Loopback(routerPort);
  socklen_t length = sizeof(any);
  // Binding to port 0 lets the system choose a free port, and getsockname reads it back for
  // Port().
  if (::bind(m_clientSide, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
      ::getsockname(m_clientSide, reinterpret_cast<sockaddr*>(&any), &length) != 0 ||
      ::connect(m_routerSide, reinterpret_cast<sockaddr*>(&router), sizeof(router)) != 0) {
    return;
  }
  m_port = ntohs(any.sin_port);
  m_running = true;
  m_thread = std::thread([this] { Run(); });
}

// Run checks m_running on every loop and each poll waits at most kIdleFlushMs, so the join does
// not wait long; sockets close only once the thread is gone.
LossyRelay::~LossyRelay() {
  m_running = false;
  if (m_thread.joinable()) m_thread.join();
  if (m_clientSide >= 0) ::close(m_clientSide);
  if (m_routerSide >= 0) ::close(m_routerSide);
}

LossyRelay::Stats LossyRelay::GetStats() const {
  return {m_received.load(), m_dropped.load(), m_duplicated.load(), m_delayed.load()};
}

void LossyRelay::Run() {
  std::mt19937 random(m_options.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  sockaddr_in client{};
  socklen_t clientLength = 0;
  // up carries client datagrams to the router and down carries router datagrams to the client;
  // each has its own held queue.
  Direction up{m_routerSide, false, {}};
  Direction down{m_clientSide, true, {}};

  auto send = [&](const Direction& direction, const std::vector<uint8_t>& bytes) {
    if (direction.toClient) {
      // Until some client has sent a datagram there is no address to reply to, so datagrams toward
      // the client are discarded.
      if (clientLength == 0) return;
      ::sendto(direction.fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client),
               clientLength);
    } else {
      ::send(direction.fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    }
  };
  auto flush = [&](Direction& direction) {
    for (const Held& h : direction.held) send(direction, h.bytes);
    direction.held.clear();
  };
  auto relay = [&](Direction& direction, std::vector<uint8_t> bytes) {
    ++m_received;
    // Everything held counts this datagram as one that overtook it.
    for (size_t i = 0; i < direction.held.size();) {
      // Aging runs before the new datagram is handled, so a released one goes out first. Example:
      // held with delay 2, it drops to 1 on the next datagram and is sent on the one after.
      if (--direction.held[i].remaining == 0) {
        send(direction, direction.held[i].bytes);
        direction.held.erase(direction.held.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // The drop is decided after aging, so a dropped datagram still counts as overtaking the held
    // ones.
    if (chance(random) < m_options.dropProbability) {
      ++m_dropped;
      return;
    }
    const int copies = chance(random) < m_options.duplicateProbability ? 2 : 1;
    if (copies == 2) ++m_duplicated;
    for (int c = 0; c < copies; ++c) {
      // Each copy draws its own delay, so duplicates can end up apart. Example: with a window of
      // 4, a delay of 0 sends at once and 3 waits behind three later datagrams.
      const uint32_t delay = m_options.reorderWindow > 1 ? random() % m_options.reorderWindow : 0;
      if (delay == 0) {
        send(direction, bytes);
      } else {
        ++m_delayed;
        direction.held.push_back({bytes, delay});
      }
    }
  };

  std::vector<uint8_t> buffer(65536);
  while (m_running) {
    pollfd fds[2] = {{m_clientSide, POLLIN, 0}, {m_routerSide, POLLIN, 0}};
    // The poll timeout doubles as the idle timer: a quiet spell, or a poll error, flushes both
    // delay lines in their held order.
    const int ready = ::poll(fds, 2, kIdleFlushMs);
    if (ready <= 0) {
      flush(up);
      flush(down);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t n = ::recvfrom(m_clientSide, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n >= 0) {
        // The latest sender becomes the destination for router traffic, so only the most recent
        // client gets replies.
        client = from;
        clientLength = fromLength;
        relay(up, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(m_routerSide, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) relay(down, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
    }
  }
}

}  // namespace Tarvek::Testing
