// The quiet log of connections that have not logged in: a line only when its connection paid
// for it, a few a window, and one summary a window of the rest, on a clock the test moves.

#include "server/Log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ServerQuietLog : public ::testing::Test {
protected:
  std::vector<std::string> FLines;
  TLog FLog{[this](std::string_view ALine) { FLines.emplace_back(ALine); }};
  TClock::time_point FNow = TClock::time_point() + std::chrono::hours(1000);
};

TEST_F(ServerQuietLog, ALineIsWrittenOnlyWhenItsConnectionSentTheBytesForIt) {
  TQuietLog quiet(FLog, std::chrono::minutes(1), 3);
  const std::string line(40, 'x'); // costs 40 + CLogLineOverhead = 66 bytes
  int64_t budget = 65;
  EXPECT_FALSE(quiet.Line(line, budget, FNow));
  EXPECT_EQ(budget, 65) << "an unwritten line costs nothing";
  budget = 140;
  EXPECT_TRUE(quiet.Line(line, budget, FNow));
  EXPECT_EQ(budget, 140 - 66);
  EXPECT_TRUE(quiet.Line(line, budget, FNow));
  EXPECT_FALSE(quiet.Line(line, budget, FNow)) << "8 bytes are left";
  // However much a connection sent, a window has room for 3 lines.
  int64_t rich = 1'000'000;
  EXPECT_TRUE(quiet.Line(line, rich, FNow));
  EXPECT_FALSE(quiet.Line(line, rich, FNow + seconds(59)));
  EXPECT_TRUE(quiet.Line(line, rich, FNow + seconds(60)));
  EXPECT_EQ(FLines.size(), 4u);
  // A line is cut to its length in the log, and costs no more than that.
  const std::string huge(10000, 'y');
  int64_t paid = static_cast<int64_t>(CMaxLogLineLength + CLogLineOverhead);
  EXPECT_TRUE(quiet.Line(huge, paid, FNow + seconds(60)));
  EXPECT_EQ(paid, 0);
}

TEST_F(ServerQuietLog, WhatIsNotWrittenIsSummedUpOnceAWindow) {
  TQuietLog quiet(FLog);
  for (int i = 0; i < 300; ++i) {
    quiet.Count(TQuietLog::TEvent::ClosedBeforeLogin, "127.0.0.2", FNow + milliseconds(i));
  }
  for (int i = 0; i < 12; ++i) {
    quiet.Count(TQuietLog::TEvent::MadeRoom, "127.0.0.3", FNow);
  }
  quiet.Count(TQuietLog::TEvent::RefusedLogin, "127.0.0.4", FNow);
  for (int i = 0; i < 20; ++i) {
    quiet.Count(TQuietLog::TEvent::TurnedAway, "127.0.0.2", FNow);
  }
  quiet.Flush(FNow + seconds(59));
  EXPECT_TRUE(FLines.empty()) << "the window has not passed";
  quiet.Flush(FNow + seconds(60));
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0], "in the last minute: 312 connections closed before login (12 made room "
                       "for newer ones), 1 refused login, 20 turned away; most from 127.0.0.2 "
                       "(320)");
  EXPECT_LE(FLines[0].size() + CLogLineOverhead, 200u);
  quiet.Flush(FNow + seconds(200));
  EXPECT_EQ(FLines.size(), 1u) << "nothing new, nothing written";
  // A stop writes what was counted so far.
  quiet.Count(TQuietLog::TEvent::ClosedBeforeLogin, "::1", FNow + seconds(300));
  quiet.Flush(FNow + seconds(302), true);
  ASSERT_EQ(FLines.size(), 2u);
  EXPECT_EQ(FLines[1], "in the last 2 s: 1 connection closed before login; most from ::1 (1)");
}

} // namespace
} // namespace ostrell::server
