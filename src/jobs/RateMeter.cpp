/*
 * Keeps recent pairs of time and running byte total in a ring, and derives speed and time left
 * from the difference between the newest pair and the one First() picks.
 */
#include "ostrell/jobs/RateMeter.h"

#include <algorithm>
#include <cmath>

namespace ostrell {

void TRateMeter::Add(int64_t ANowMS, int64_t ABytes) {
  // A total below the last one starts the measurement over, since older samples would make the
  // difference negative.
  if (FCount > 0 && ABytes < Last().Bytes) {
    FCount = 0;
  }
  FSamples[FNext] = {ANowMS, ABytes};
  FNext = (FNext + 1) % FSamples.size();
  FCount = std::min(FCount + 1, FSamples.size());
}

const TRateMeter::TSample& TRateMeter::First() const {
  // One sample at or before the window's start stays in it, so that the window spans all
  // of its time.
  const int64_t start = Last().MS - FWindowMS;
  size_t first = 0;
  // With a 5000 ms window and samples at 0, 1000, 6000 and 7000, start is 2000 and the sample at
  // 1000 is picked.
  while (first + 2 < FCount && At(first + 1).MS <= start) {
    ++first;
  }
  return At(first);
}

int64_t TRateMeter::Bytes() const {
  return FCount == 0 ? 0 : Last().Bytes - First().Bytes;
}

int64_t TRateMeter::SpanMS() const {
  return FCount == 0 ? 0 : Last().MS - First().MS;
}

double TRateMeter::BytesPerSecond() const {
  const int64_t span = SpanMS();
  // -1 means not known yet, while 0 is a measured standstill.
  if (FCount < 2 || span < FMinSpanMS) {
    return -1.0;
  }
  return static_cast<double>(Bytes()) * 1000.0 / static_cast<double>(span);
}

std::optional<int64_t> TRateMeter::EtaSeconds(int64_t ARemainingBytes) const {
  if (ARemainingBytes <= 0) {
    return 0;
  }
  const int64_t bytes = Bytes();
  const int64_t span = SpanMS();
  if (bytes <= 0 || span <= 0) {
    return std::nullopt;
  }
  // Floating point keeps the product from overflowing; 1600 bytes left at 1000 per 2000 ms give
  // 3.2, rounded up to 4.
  const long double seconds = static_cast<long double>(ARemainingBytes) *
                              static_cast<long double>(span) / static_cast<long double>(bytes) /
                              1000.0L;
  return static_cast<int64_t>(std::ceil(seconds));
}

} // namespace ostrell
