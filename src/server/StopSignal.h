#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ostrell::server {

// Raised once when a connection must end from outside: the server stops, or a newer
// connection takes its place. A session waiting on purpose (the delay before a refused login
// is answered, its turn to have a login checked) does not hold the end up, and the session
// tells why it ended.
class TStopSignal {
public:
  // The first reason stays: a connection ends for one of them.
  void Raise(const std::string& AWhy = "the server stopped") {
    {
      const std::lock_guard lock(FMutex);
      if (FRaised) {
        return;
      }
      FRaised = true;
      FWhy = AWhy;
    }
    FRaisedEvent.notify_all();
  }

  bool Raised() const {
    const std::lock_guard lock(FMutex);
    return FRaised;
  }

  std::string Why() const {
    const std::lock_guard lock(FMutex);
    return FWhy;
  }

  // Waits AMilliseconds; false when the signal was raised before they passed.
  bool Sleep(int64_t AMilliseconds) const {
    std::unique_lock lock(FMutex);
    return !FRaisedEvent.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                                  [this] { return FRaised; });
  }

private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FRaisedEvent;
  bool FRaised = false;
  std::string FWhy;
};

} // namespace ostrell::server
