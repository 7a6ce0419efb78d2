#pragma once

#include <chrono>
#include <cstdint>

namespace ostrell {

// Every duration in Ostrell is measured on the monotonic clock, never on wall time.
using TClock = std::chrono::steady_clock;

inline int64_t MilliSecondsBetween(TClock::time_point AFrom, TClock::time_point ATo) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

inline int64_t MilliSecondsSince(TClock::time_point AFrom) {
  return MilliSecondsBetween(AFrom, TClock::now());
}

} // namespace ostrell
