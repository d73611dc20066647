#pragma once
// 48-bit linear congruential generator. Not for secrets.

#include <cstdint>

namespace Tarvek {
namespace Platform {

class Random {
 public:
  // Seeded from the monotonic clock.
  Random();
  explicit Random(uint64_t seed) { Reseed(seed); }

  void Reseed(uint64_t seed) { m_state = seed & kMask; }
  // A 31-bit value.
  uint32_t Generate();

 private:
  static constexpr uint64_t kMask = 0xFFFFFFFFFFFFull;
  uint64_t m_state;
};

}  // namespace Platform
}  // namespace Tarvek
