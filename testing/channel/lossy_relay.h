#pragma once
// A UDP relay for tests that stands between one bus client and the router and damages the
// traffic on purpose: it drops, duplicates and reorders datagrams with set probabilities,
// drawn from a generator with a fixed seed. Point the client at Port(); the router sees the
// relay as the client. One thread; stops in the destructor.

#include <atomic>
#include <cstdint>
#include <thread>

namespace Tarvek::Testing {

class LossyRelay {
 public:
  struct Options {
    double dropProbability = 0.0;
    double duplicateProbability = 0.0;
    // A datagram is held back behind up to reorderWindow - 1 later ones (1: no reordering).
    uint32_t reorderWindow = 1;
    uint32_t seed = 1;
  };
  struct Stats {
    uint64_t received;
    uint64_t dropped;
    uint64_t duplicated;
    uint64_t delayed;
  };

  // Relays to the router's UDP port on 127.0.0.1.
  LossyRelay(uint16_t routerPort, const Options& options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // 0 if the relay could not start.
  uint16_t Port() const { return m_port; }
  Stats GetStats() const;

 private:
  void Run();

  Options m_options;
  int m_clientSide = -1;
  int m_routerSide = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_received{0};
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<uint64_t> m_duplicated{0};
  std::atomic<uint64_t> m_delayed{0};
  std::thread m_thread;
};

}  // namespace Tarvek::Testing
