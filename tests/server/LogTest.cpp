// The levels of the log, and the quiet log of connections that have not logged in: a line only
// when its connection paid for it (and the log writes debug lines), a few a window, and the
// summaries a window of the rest, on a clock the test moves.

#include "server/Log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerLog, EachLevelWritesItsLinesAndThoseAboveThem) {
  const struct {
    const char* Word;
    std::vector<std::string> Written; // of the lines notice, error, info, debug
  } cases[] = {
      {"error", {"notice", "error"}},
      {"info", {"notice", "error", "info"}},
      {"debug", {"notice", "error", "info", "debug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    const auto level = LogLevelOf(c.Word);
    ASSERT_TRUE(level);
    std::vector<std::string> lines;
    TLog log([&](std::string_view ALine) { lines.emplace_back(ALine); }, *level);
    log.Line(TLogLevel::Notice, "notice");
    log.Line(TLogLevel::Error, "error");
    log.Line(TLogLevel::Info, "info");
    log.Line(TLogLevel::Debug, "debug");
    EXPECT_EQ(lines, c.Written);
  }
  EXPECT_FALSE(LogLevelOf("notice")) << "every log writes its notices";
  EXPECT_FALSE(LogLevelOf("INFO"));
  EXPECT_FALSE(LogLevelOf(""));
}

class ServerQuietLog : public ::testing::Test {
protected:
  std::vector<std::string> FLines;
  TLog FLog{[this](std::string_view ALine) { FLines.emplace_back(ALine); }};
  TLog FDebugLog{[this](std::string_view ALine) { FLines.emplace_back(ALine); }, TLogLevel::Debug};
  TClock::time_point FNow = TClock::time_point() + std::chrono::hours(1000);
};

TEST_F(ServerQuietLog, ALineIsWrittenOnlyWhenItsConnectionSentTheBytesForIt) {
  int64_t plenty = 1'000'000;
  TQuietLog info(FLog);
  EXPECT_FALSE(info.Line("a line of its own", plenty, FNow)) << "only a debug log writes them";
  EXPECT_EQ(plenty, 1'000'000);
  TQuietLog quiet(FDebugLog, std::chrono::minutes(1), 3);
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
  quiet.Count(TQuietLog::TEvent::RefusedLogin, "127.0.0.4", FNow, "\"root\"");
  for (int i = 0; i < 7; ++i) {
    quiet.Count(TQuietLog::TEvent::RefusedLogin, "127.0.0.5", FNow,
                "\"guess " + std::to_string(i) + "\"");
  }
  for (int i = 0; i < 20; ++i) {
    quiet.Count(TQuietLog::TEvent::TurnedAway, "127.0.0.2", FNow);
  }
  quiet.Flush(FNow + seconds(59));
  EXPECT_TRUE(FLines.empty()) << "the window has not passed";
  quiet.Flush(FNow + seconds(60));
  // One line of the connections, and one per address of its refused logins.
  ASSERT_EQ(FLines.size(), 3u);
  EXPECT_EQ(FLines[0], "in the last minute: 312 connections closed before login (12 made room "
                       "for newer ones), 20 turned away; most from 127.0.0.2 (320)");
  EXPECT_EQ(FLines[1], "127.0.0.4: 1 refused login in the last minute, the last for "
                       "UserName=\"root\"");
  EXPECT_EQ(FLines[2], "127.0.0.5: 7 refused logins in the last minute, the last for "
                       "UserName=\"guess 6\"");
  EXPECT_LE(FLines[0].size() + CLogLineOverhead, 200u);
  quiet.Flush(FNow + seconds(200));
  EXPECT_EQ(FLines.size(), 3u) << "nothing new, nothing written";
  // A stop writes what was counted so far.
  quiet.Count(TQuietLog::TEvent::ClosedBeforeLogin, "::1", FNow + seconds(300));
  quiet.Flush(FNow + seconds(302), true);
  ASSERT_EQ(FLines.size(), 4u);
  EXPECT_EQ(FLines[3], "in the last 2 s: 1 connection closed before login; most from ::1 (1)");
  // Refused logins alone make no line of the connections.
  quiet.Count(TQuietLog::TEvent::RefusedLogin, "::1", FNow + seconds(400), "\"x\"");
  quiet.Flush(FNow + seconds(460));
  ASSERT_EQ(FLines.size(), 5u);
  EXPECT_EQ(FLines[4], "::1: 1 refused login in the last minute, the last for UserName=\"x\"");
}

TEST_F(ServerQuietLog, RefusedLoginsOfMoreAddressesThanItNamesAreSummedUp) {
  TQuietLog quiet(FLog);
  for (int i = 0; i < 1030; ++i) {
    quiet.Count(TQuietLog::TEvent::RefusedLogin,
                "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), FNow,
                "\"root\"");
  }
  quiet.Flush(FNow + seconds(60));
  ASSERT_EQ(FLines.size(), 1025u);
  EXPECT_EQ(FLines[0], "in the last minute: 6 refused logins from further addresses");
}

} // namespace
} // namespace ostrell::server
