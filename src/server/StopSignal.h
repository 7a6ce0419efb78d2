#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ostrell::server {

// Why a connection ends when the server stops.
inline constexpr const char* CSServerStopped = "the server stopped";

// Raised once when a connection must end from outside: the server stops, or a newer
// connection takes its place. A session waiting on purpose (the delay before a refused login
// is answered, its turn to have a login checked) does not hold the end up, and the session
// tells why it ended.
class TStopSignal {
public:
  // The first reason stays: a connection ends for one of them.
  void Raise(const std::string& AWhy = CSServerStopped) {
    std::mutex* waitMutex = nullptr;
    std::condition_variable* waitCondition = nullptr;
    {
      const std::lock_guard lock(FMutex);
      if (FRaised) {
        return;
      }
      FRaised = true;
      FWhy = AWhy;
      waitMutex = FWaitMutex;
      waitCondition = FWaitCondition;
    }
    FRaisedEvent.notify_all();
    if (waitCondition != nullptr) {
      // Taking the waiter's mutex orders this wake-up after its last look at the signal, so it
      // cannot be lost between that look and its wait.
      { const std::lock_guard lock(*waitMutex); }
      waitCondition->notify_all();
    }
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

  // Waits on ACondition, whose mutex ALock holds, until APredicate holds (true), ADeadline
  // passes or the signal is raised (false). The raise wakes the wait: AMutex and ACondition
  // must outlive every raise of this signal (they belong to something the server owns).
  template <typename TPredicate>
  bool WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACondition,
                 std::chrono::steady_clock::time_point ADeadline, TPredicate APredicate) const {
    {
      const std::lock_guard lock(FMutex);
      FWaitMutex = ALock.mutex();
      FWaitCondition = &ACondition;
    }
    const bool done =
        ACondition.wait_until(ALock, ADeadline, [&] { return Raised() || APredicate(); });
    {
      const std::lock_guard lock(FMutex);
      FWaitMutex = nullptr;
      FWaitCondition = nullptr;
    }
    return done && !Raised();
  }

private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FRaisedEvent;
  bool FRaised = false;
  std::string FWhy;
  mutable std::mutex* FWaitMutex = nullptr; // of the wait in WaitUntil, if one runs
  mutable std::condition_variable* FWaitCondition = nullptr;
};

} // namespace ostrell::server
