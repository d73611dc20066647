/*
 * Seeds the generator from monotonic nanoseconds and advances it by a multiply-add masked to 48
 * bits, returning bits 17 to 47.
 */
#include "platform/random.h"

#include <ctime>

namespace Tarvek {
namespace Platform {

Random::Random() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  m_state = static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

uint32_t Random::Generate() {
  m_state = (m_state * 0x5DEECE66Dull + 11) & kMask;
  return static_cast<uint32_t>(m_state >> 17);
}

}  // namespace Platform
}  // namespace Tarvek
