#pragma once

#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Thread.h"

namespace ostrell {

// Where a transfer job takes the time and its pauses from. The real clock is the default;
// a test passes its own, so that a countdown of many seconds runs in no time.
class IJobClock {
public:
  virtual ~IJobClock() = default;
  virtual TClock::time_point Now() = 0;
  // Waits AMilliseconds unless AInterrupt is signalled first; false then.
  virtual bool Sleep(int AMilliseconds, TEvent& AInterrupt) = 0;
};

// The monotonic clock and real waits; shared by every job that is given no other.
IJobClock& SystemJobClock();

} // namespace ostrell
