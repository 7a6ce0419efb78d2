#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrell {

// The pace of a growing byte count over the last moments, and the time the rest takes at
// that pace: the one meter behind every speed and ETA a front end shows (a single job, the
// queue and each of its items, the command line and the windows). It is fed samples of the
// count with the time they were taken, in milliseconds on any monotonic scale; it keeps no
// more than a fixed number of them and allocates nothing.
class TRateMeter {
public:
  explicit TRateMeter(int64_t AWindowMS, int64_t AMinSpanMS = 200)
      : FWindowMS(AWindowMS), FMinSpanMS(AMinSpanMS) {}

  // A count below the last one starts over: a new attempt continues from less.
  void Add(int64_t ANowMS, int64_t ABytes);
  void Clear() { FCount = 0; }
  // Bytes per second over the window; negative while the samples span too short a time.
  double BytesPerSecond() const;
  // Whole seconds (rounded up) until ARemainingBytes are moved at the window's pace: 0 when
  // nothing remains, nothing while nothing moved in the window.
  std::optional<int64_t> EtaSeconds(int64_t ARemainingBytes) const;
  // What the window spans: bytes moved and milliseconds.
  int64_t Bytes() const;
  int64_t SpanMS() const;

private:
  struct TSample {
    int64_t MS = 0;
    int64_t Bytes = 0;
  };
  // The oldest sample that the window reaches back to.
  const TSample& First() const;
  const TSample& Last() const { return At(FCount - 1); }
  // AIndex 0 is the oldest sample kept.
  const TSample& At(size_t AIndex) const {
    return FSamples[(FNext + FSamples.size() - FCount + AIndex) % FSamples.size()];
  }

  int64_t FWindowMS;
  int64_t FMinSpanMS;
  std::array<TSample, 64> FSamples{};
  size_t FNext = 0;
  size_t FCount = 0;
};

} // namespace ostrell
