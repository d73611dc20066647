#pragma once
// Clocks and sleeping. All times come from the monotonic clock.

#include <cstdint>

namespace Tarvek {
namespace Platform {

uint64_t GetCurrentTimeInMs();
// Nanoseconds; 0 if the clock cannot be read.
uint64_t QueryTimestamp();
// Ticks per second of QueryTimestamp.
uint64_t QueryTimestampFrequency();
// Sleeps the full time, resuming after signals.
void Sleep(uint32_t timeInMs);

}  // namespace Platform
}  // namespace Tarvek
