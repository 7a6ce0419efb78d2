#pragma once

#include "ostrell/platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrell::server {

// Longer lines are cut to this many bytes: a client decides how long its names are, not how
// large the log grows.
inline constexpr size_t CMaxLogLineLength = 300;
// What a line costs beside its text: the time stamp, its space and the line end.
inline constexpr size_t CLogLineOverhead = 26;

// The server's log: one line per request and per connection event. Lines from many
// connection threads reach the sink one at a time and whole.
class TLog {
public:
  using TSink = std::function<void(std::string_view)>;

  // Without a sink each line goes to stderr behind a UTC time stamp.
  explicit TLog(TSink ASink = {});

  void Line(std::string_view AText);

private:
  TSink FSink;
  std::mutex FMutex;
};

// What connections leave in the log before they log in. Such a connection is nobody, and a
// flood of them must not become a flood of lines: its line (a refused login, how it ended) is
// written only when the bytes the connection sent pay for the line, and only LinesPerWindow
// such lines go out in a window. What is not written is counted, and the counts go out in one
// line a window ("in the last minute: 312 connections closed before login, ..."), so the log
// grows by no more than the connections sent plus that line.
class TQuietLog {
public:
  enum class TEvent { ClosedBeforeLogin, MadeRoom, RefusedLogin, TurnedAway };

  explicit TQuietLog(TLog& ALog, TClock::duration AWindow = std::chrono::minutes(1),
                     int ALinesPerWindow = 10);

  // Writes ALine when ABudget, the bytes the connection sent that its lines have not used
  // yet, pays for it and the window has room; then takes its cost off ABudget. False when it
  // was not written.
  bool Line(const std::string& ALine, int64_t& ABudget, TClock::time_point ANow);
  // An event of AHost that has no line of its own.
  void Count(TEvent AEvent, const std::string& AHost, TClock::time_point ANow);
  // Writes the counts once their window has passed, or at once when AAll (the server stops).
  void Flush(TClock::time_point ANow, bool AAll = false);

  TClock::duration Window() const { return FWindow; }

private:
  std::string Summary(TClock::time_point ANow) const;

  TLog& FLog;
  const TClock::duration FWindow;
  const int FLinesPerWindow;
  std::mutex FMutex;
  TClock::time_point FLinesSince{};
  int FLines = 0;
  TClock::time_point FCountsSince{};
  int FCounts[4] = {};
  std::map<std::string, int> FByHost; // the addresses of the counted events
};

} // namespace ostrell::server
