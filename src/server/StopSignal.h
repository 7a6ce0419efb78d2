#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrell::server {

// Raised once when the server stops, so that a session waiting on purpose (the delay before
// a refused login is answered) does not hold the stop up.
class TStopSignal {
public:
  void Raise() {
    {
      const std::lock_guard lock(FMutex);
      FRaised = true;
    }
    FRaisedEvent.notify_all();
  }

  // Waits AMilliseconds; false when the signal was raised before they passed.
  bool Sleep(int AMilliseconds) const {
    std::unique_lock lock(FMutex);
    return !FRaisedEvent.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                                  [this] { return FRaised; });
  }

private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FRaisedEvent;
  bool FRaised = false;
};

} // namespace ostrell::server
