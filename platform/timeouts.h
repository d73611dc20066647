#pragma once
// Time-outs of protocol clients, in milliseconds.

#include <cstdint>

namespace Tarvek {

struct TimeoutConstants {
  uint32_t connectTimeoutInMs;        // connecting a protocol client session
  uint32_t communicationTimeoutInMs;  // one send or receive attempt
  uint32_t retryTimeoutInMs;          // total retrying of attempts that return NotReady
};

extern TimeoutConstants g_timeoutConstants;

// Replaces each value that is non-zero in constants.
void TimeoutConstantsInitialize(const TimeoutConstants& constants);

}  // namespace Tarvek
