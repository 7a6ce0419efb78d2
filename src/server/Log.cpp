/*
 * Writes log lines for many threads at once, either directly or rationed and summed up for
 * connections that have not logged in. A direct line passes the level check, is cut to length and
 * reaches the sink under TLog's mutex. TQuietLog guards its line ration and its counts with a
 * mutex of its own and releases it before it calls TLog, so the two locks are not held together.
 * No timer runs here: counts leave only through Flush, which must be called again and again, and
 * with AAll at the end, or the last ones stay unwritten.
 */
#include "server/Log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace ostrell::server {

namespace {

void ToStderr(std::string_view AText) {
  // Wall time on purpose: a log line is read next to other logs, not used for durations.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[40];
  // 19 characters here, then the dot, three digits, "Z " and the line end make the 26 bytes of
  // CLogLineOverhead; a change of the stamp must change that constant too.
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string line(stamp, length);
  line += '.';
  // Digit by digit, to keep leading zeros: 47 ms becomes "047".
  line += static_cast<char>('0' + millis / 100);
  line += static_cast<char>('0' + millis / 10 % 10);
  line += static_cast<char>('0' + millis % 10);
  line += "Z ";
  line += AText;
  line += '\n';
  // One write per line, so that lines of concurrent connections never interleave.
  std::string_view rest = line;
  // A short write goes on with the rest; on an error the rest of the line is dropped and the
  // caller is not told.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace

// The match is exact and case-sensitive, and "notice" is no level one can ask for.
std::optional<TLogLevel> LogLevelOf(std::string_view AWord) {
  if (AWord == "error") {
    return TLogLevel::Error;
  }
  if (AWord == "info") {
    return TLogLevel::Info;
  }
  if (AWord == "debug") {
    return TLogLevel::Debug;
  }
  return std::nullopt;
}

TLog::TLog(TSink ASink, TLogLevel ALevel)
    : FSink(ASink ? std::move(ASink) : TSink(ToStderr)), FLevel(ALevel) {}

void TLog::Line(TLogLevel ALevel, std::string_view AText) {
  if (!Writes(ALevel)) {
    return;
  }
  // Lives outside the block below because AText may view it until the sink returns.
  std::string cut;
  if (AText.size() > CMaxLogLineLength) {
    cut.assign(AText.substr(0, CMaxLogLineLength - 3));
    cut += "...";
    AText = cut;
  }
  // The sink runs with the mutex held, so it must not write to this same log.
  const std::lock_guard lock(FMutex);
  FSink(AText);
}

// ---- TQuietLog -----------------------------------------------------------------------------

namespace {

// The addresses a window remembers; the events of others still count.
constexpr size_t CMaxCountedHosts = 1024;

} // namespace

TQuietLog::TQuietLog(TLog& ALog, TClock::duration AWindow, int ALinesPerWindow)
    : FLog(ALog), FWindow(AWindow), FLinesPerWindow(ALinesPerWindow) {}

bool TQuietLog::Line(const std::string& ALine, int64_t& ABudget, TClock::time_point ANow) {
  if (!FLog.Writes(TLogLevel::Debug)) {
    return false;
  }
  // Charged as it will be written, after the cut: a line of 400 bytes costs 300 + 26 = 326.
  const auto cost =
      static_cast<int64_t>(std::min(ALine.size(), CMaxLogLineLength) + CLogLineOverhead);
  {
    const std::lock_guard lock(FMutex);
    if (ANow - FLinesSince >= FWindow) {
      FLinesSince = ANow;
      FLines = 0;
    }
    if (cost > ABudget || FLines >= FLinesPerWindow) {
      return false;
    }
    // The place is taken under the lock, so two threads cannot both get the last one. A line
    // refused for its cost takes none.
    ++FLines;
  }
  // Changed outside the lock: threads must not share one budget.
  ABudget -= cost;
  FLog.Line(TLogLevel::Debug, ALine);
  return true;
}

void TQuietLog::Count(TEvent AEvent, const std::string& AHost, TClock::time_point ANow,
                      std::string_view AUser) {
  const std::lock_guard lock(FMutex);
  bool any = false;
  for (const int count : FCounts) {
    any = any || count > 0;
  }
  // The window opens with its first event, so quiet time before it is not reported as part of it.
  if (!any) {
    FCountsSince = ANow;
  }
  // TEvent is the index, so FCounts needs a place for each of its values.
  ++FCounts[static_cast<int>(AEvent)];
  if (AEvent == TEvent::RefusedLogin) {
    if (FRefusalsByHost.size() < CMaxCountedHosts || FRefusalsByHost.contains(AHost)) {
      TRefusals& refusals = FRefusalsByHost[AHost];
      ++refusals.Count;
      refusals.LastUser = AUser;
    } else {
      ++FRefusalsUnnamed;
    }
    // Refused logins stay out of FByHost, so "most from" in the summary speaks of the other events
    // only.
    return;
  }
  if (FByHost.size() < CMaxCountedHosts || FByHost.contains(AHost)) {
    ++FByHost[AHost];
  }
}

void TQuietLog::Flush(TClock::time_point ANow, bool AAll) {
  std::string line;
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(FMutex);
    bool any = false;
    for (const int count : FCounts) {
      any = any || count > 0;
    }
    if (!any || (!AAll && ANow - FCountsSince < FWindow)) {
      return;
    }
    // Both texts read the counts and FCountsSince, so they are made before the reset and under the
    // same lock.
    line = Summary(ANow);
    const std::string window = WindowText(ANow);
    for (const auto& [host, refusals] : FRefusalsByHost) {
      lines.push_back(host + ": " + std::to_string(refusals.Count) +
                      (refusals.Count == 1 ? " refused login" : " refused logins") + " in the " +
                      window + ", the last for UserName=" + refusals.LastUser);
    }
    std::fill(std::begin(FCounts), std::end(FCounts), 0);
    FByHost.clear();
    FRefusalsByHost.clear();
    FRefusalsUnnamed = 0;
  }
  // Empty when the window held nothing but refusals counted by address. Writing without the lock
  // keeps a slow sink from holding up Count.
  if (!line.empty()) {
    FLog.Line(TLogLevel::Info, line);
  }
  for (const std::string& refusals : lines) {
    FLog.Line(TLogLevel::Info, refusals);
  }
}

// With a window of one minute, a flush after 63 s says "last minute", and one forced after 12.3 s
// says "last 13 s".
std::string TQuietLog::WindowText(TClock::time_point ANow) const {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(ANow - FCountsSince).count();
  return FWindow == std::chrono::minutes(1) && ANow - FCountsSince >= FWindow
             ? std::string("last minute")
             : "last " + std::to_string(std::max<int64_t>(1, seconds)) + " s";
}

// The caller holds FMutex. A line that still ends in ':' has no part yet; this picks the separator
// and, at the end, tells that there is nothing to say.
std::string TQuietLog::Summary(TClock::time_point ANow) const {
  const auto count = [this](TEvent AEvent) { return FCounts[static_cast<int>(AEvent)]; };
  std::string line = "in the " + WindowText(ANow) + ":";
  const auto part = [&line](int ACount, const char* AOne, const char* AMany,
                            const std::string& AAfter) {
    if (ACount > 0) {
      line += (line.back() == ':' ? " " : ", ") + std::to_string(ACount) + " " +
              (ACount == 1 ? AOne : AMany) + AAfter;
    }
  };
  const int madeRoom = count(TEvent::MadeRoom);
  // Connections that made room are part of the total: 5 closed and 2 that made room give "7
  // connections closed before login (2 made room for newer ones)".
  part(count(TEvent::ClosedBeforeLogin) + madeRoom, "connection", "connections",
       " closed before login" +
           (madeRoom > 0 ? " (" + std::to_string(madeRoom) + " made room for newer ones)"
                         : std::string()));
  // Refused logins have lines of their own, per address; those of addresses beyond the ones
  // counted by name are summed up here.
  part(FRefusalsUnnamed, "refused login", "refused logins", " from further addresses");
  part(count(TEvent::TurnedAway), "turned away", "turned away", {});
  if (line.back() == ':') {
    return {};
  }
  const auto most =
      std::max_element(FByHost.begin(), FByHost.end(),
                       [](const auto& A, const auto& B) { return A.second < B.second; });
  if (most != FByHost.end()) {
    line += "; most from " + most->first + " (" + std::to_string(most->second) + ")";
  }
  return line;
}

} // namespace ostrell::server
