#pragma once

#include "ostrell/platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::server {

// Longer lines are cut to this many bytes: a client decides how long its names are, not how
// large the log grows.
inline constexpr size_t CMaxLogLineLength = 300;
// What a line costs beside its text: the time stamp, its space and the line end.
inline constexpr size_t CLogLineOverhead = 26;

// What a line of the log is about, and so which logs write it (--log-level): Notice lines (the
// start, reloads, the stop) go into every log; Error lines (what failed: a transfer broken
// off, a connection that ended on a time-out or a broken rule, what the server could not
// do) from the level "error" on; Info lines (successful logins, completed transfers, the
// summaries of refused logins and connections that did not log in) from "info", the
// default; Debug lines (every request, a connection's normal end, each refused login a
// connection paid for) only at "debug".
enum class TLogLevel { Notice, Error, Info, Debug };

// "error", "info" or "debug"; nothing for another word.
std::optional<TLogLevel> LogLevelOf(std::string_view AWord);

// The server's log. Lines from many connection threads reach the sink one at a time and
// whole.
class TLog {
public:
  using TSink = std::function<void(std::string_view)>;

  // Without a sink each line goes to stderr behind a UTC time stamp. ALevel: the most
  // detailed lines it writes.
  explicit TLog(TSink ASink = {}, TLogLevel ALevel = TLogLevel::Info);

  // Writes AText if the log writes lines of ALevel.
  void Line(TLogLevel ALevel, std::string_view AText);
  bool Writes(TLogLevel ALevel) const { return ALevel <= FLevel; }

private:
  TSink FSink;
  const TLogLevel FLevel;
  std::mutex FMutex;
};

// What connections leave in the log before they log in. Such a connection is nobody, and a
// flood of them must not become a flood of lines: its line (a refused login, how it ended) is
// a Debug line, written only when the bytes the connection sent pay for the line, and only
// LinesPerWindow such lines go out in a window. What is not written is counted, and the counts
// go out once a window as Info lines: one of the connections ("in the last minute: 312
// connections closed before login, ..."), and one per address with refused logins
// ("192.0.2.7: 14 refused logins in the last minute, the last for UserName="root""). So the
// log grows by no more than the connections sent plus those lines, and an address's refused
// logins cost one line a window, however many they were.
class TQuietLog {
public:
  enum class TEvent { ClosedBeforeLogin, MadeRoom, RefusedLogin, TurnedAway };

  explicit TQuietLog(TLog& ALog, TClock::duration AWindow = std::chrono::minutes(1),
                     int ALinesPerWindow = 10);

  // Writes ALine when ABudget, the bytes the connection sent that its lines have not used
  // yet, pays for it and the window has room; then takes its cost off ABudget. False when it
  // was not written.
  bool Line(const std::string& ALine, int64_t& ABudget, TClock::time_point ANow);
  // An event of AHost that has no line of its own; AUser: the name a refused login gave.
  void Count(TEvent AEvent, const std::string& AHost, TClock::time_point ANow,
             std::string_view AUser = {});
  // Writes the counts once their window has passed, or at once when AAll (the server stops).
  void Flush(TClock::time_point ANow, bool AAll = false);

  TClock::duration Window() const { return FWindow; }

private:
  struct TRefusals {
    int Count = 0;
    std::string LastUser; // as the log shows it, cut short
  };

  std::string Summary(TClock::time_point ANow) const;
  std::string WindowText(TClock::time_point ANow) const;

  TLog& FLog;
  const TClock::duration FWindow;
  const int FLinesPerWindow;
  std::mutex FMutex;
  TClock::time_point FLinesSince{};
  int FLines = 0;
  TClock::time_point FCountsSince{};
  int FCounts[4] = {};
  std::map<std::string, int> FByHost;               // the addresses of the counted events
  std::map<std::string, TRefusals> FRefusalsByHost; // of the refused logins
  int FRefusalsUnnamed = 0; // refused logins of addresses beyond those FRefusalsByHost holds
};

} // namespace ostrell::server
