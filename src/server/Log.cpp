#include "server/Log.h"

#include <chrono>
#include <ctime>
#include <string>
#include <unistd.h>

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
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string line(stamp, length);
  line += '.';
  line += static_cast<char>('0' + millis / 100);
  line += static_cast<char>('0' + millis / 10 % 10);
  line += static_cast<char>('0' + millis % 10);
  line += "Z ";
  line += AText;
  line += '\n';
  // One write per line, so that lines of concurrent connections never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace

TLog::TLog(TSink ASink) : FSink(ASink ? std::move(ASink) : TSink(ToStderr)) {}

void TLog::Line(std::string_view AText) {
  std::string cut;
  if (AText.size() > CMaxLogLineLength) {
    cut.assign(AText.substr(0, CMaxLogLineLength - 3));
    cut += "...";
    AText = cut;
  }
  const std::lock_guard lock(FMutex);
  FSink(AText);
}

} // namespace ostrell::server
