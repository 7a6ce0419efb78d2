#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrell::server {

// Longer lines are cut to this many bytes: a client decides how long its names are, not how
// large the log grows.
inline constexpr size_t CMaxLogLineLength = 300;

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

} // namespace ostrell::server
