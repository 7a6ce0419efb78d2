// The one meter behind every speed and ETA.

#include "ostrell/jobs/RateMeter.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

TEST(RateMeter, PaceOfTheLastMomentsOnly) {
  TRateMeter window(2000);
  window.Add(0, 0);
  window.Add(100, 100000);
  EXPECT_LT(window.BytesPerSecond(), 0) << "100 ms say nothing yet";
  // 1 MB/s for 3 s, then 10 MB/s for 2 s: the window sees the new pace alone.
  for (int64_t ms = 200; ms <= 3000; ms += 100) {
    window.Add(ms, ms * 1000);
  }
  EXPECT_DOUBLE_EQ(window.BytesPerSecond(), 1000000.0);
  for (int64_t ms = 3100; ms <= 5000; ms += 100) {
    window.Add(ms, 3000000 + (ms - 3000) * 10000);
  }
  EXPECT_DOUBLE_EQ(window.BytesPerSecond(), 10000000.0);
  EXPECT_EQ(window.SpanMS(), 2000);
  EXPECT_EQ(window.EtaSeconds(20000000), 2);
  EXPECT_EQ(window.EtaSeconds(20000001), 3); // rounded up: never says "done" too early
  // A new attempt that continues from less starts the window over.
  window.Add(5100, 1000);
  EXPECT_LT(window.BytesPerSecond(), 0);
  EXPECT_EQ(window.Bytes(), 0);
  EXPECT_FALSE(window.EtaSeconds(1).has_value());
}

TEST(RateMeter, ManyQuickSamplesKeepTheNewestOnly) {
  // More samples than it keeps: the window then spans what it holds, and the pace is right.
  TRateMeter window(60000);
  for (int64_t ms = 0; ms <= 1000; ms += 10) {
    window.Add(ms, ms * 500);
  }
  EXPECT_DOUBLE_EQ(window.BytesPerSecond(), 500000.0);
  EXPECT_LT(window.SpanMS(), 1000);
}

} // namespace
} // namespace ostrell
