/*
 * Reads the monotonic clock as millisecond times and nanosecond timestamps, and sleeps with
 * nanosleep, restarting with the unslept remainder after each signal interruption.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace Tarvek {
namespace Platform {

uint64_t GetCurrentTimeInMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t QueryTimestamp() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t QueryTimestampFrequency() { return 1000000000; }

void Sleep(uint32_t timeInMs) {
  // Splits the milliseconds into whole seconds and a nanosecond part; 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec remaining{static_cast<time_t>(timeInMs / 1000), static_cast<long>(timeInMs % 1000) * 1000000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace Platform
}  // namespace Tarvek
