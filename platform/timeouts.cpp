/*
 * Holds the process-wide time-out defaults in milliseconds and lets a caller replace some of them,
 * where a zero field keeps the current value. For example, {0, 75, 0} changes only the
 * communication time-out.
 */
#include "platform/timeouts.h"

namespace Tarvek {

TimeoutConstants g_timeoutConstants = {1000, 50, 5000};

void TimeoutConstantsInitialize(const TimeoutConstants& constants) {
  if (constants.connectTimeoutInMs != 0) {
    g_timeoutConstants.connectTimeoutInMs = constants.connectTimeoutInMs;
  }
  if (constants.communicationTimeoutInMs != 0) {
    g_timeoutConstants.communicationTimeoutInMs = constants.communicationTimeoutInMs;
  }
  if (constants.retryTimeoutInMs != 0) {
    g_timeoutConstants.retryTimeoutInMs = constants.retryTimeoutInMs;
  }
}

}  // namespace Tarvek
