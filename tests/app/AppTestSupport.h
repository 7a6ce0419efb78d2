#pragma once

#include "ostrell/platform/MainThread.h"

#include <QElapsedTimer>
#include <functional>

namespace ostrell::test {

// Lets the GUI thread run its events until APredicate holds or AMilliseconds pass.
inline bool RunEventsUntil(const std::function<bool()>& APredicate, int AMilliseconds = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!APredicate()) {
    if (clock.elapsed() > AMilliseconds) {
      return false;
    }
    MainThread::ProcessPendingEvents();
    MainThread::WaitForEvents(10);
  }
  return true;
}

} // namespace ostrell::test
