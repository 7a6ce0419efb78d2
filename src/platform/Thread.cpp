/*
 * Runs Execute on a POSIX thread and lets others wait for its end or ask it to stop. Start creates
 * the thread, Entry runs in it and marks the end, and WaitFor waits for that mark before it joins.
 * Terminate only raises a flag and an event, which the running code has to notice, for instance
 * through SleepUnlessTerminated.
 */
#include "ostrell/platform/Thread.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/MainThread.h"

#include <chrono>
#include <cstring>
#include <pthread.h>
#include <string>

namespace ostrell {

void TEvent::SetEvent() {
  std::lock_guard lock(FMutex);
  FSignaled = true;
  FCond.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard lock(FMutex);
  FSignaled = false;
}

// A negative time waits without limit, and 0 only looks at the state. A wait that succeeds leaves
// the event signaled, so later waiters pass too until ResetEvent.
TWaitResult TEvent::WaitFor(int AMilliseconds) {
  std::unique_lock lock(FMutex);
  if (AMilliseconds < 0) {
    FCond.wait(lock, [&] { return FSignaled; });
    return TWaitResult::wrSignaled;
  }
  const bool signaled =
      FCond.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] { return FSignaled; });
  return signaled ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

struct TThread::THandle {
  pthread_t Id{};
};

TThread::TThread(size_t AStackSize) : FStackSize(AStackSize) {}

TThread::~TThread() {
  if (FStarted && !FJoined) {
    pthread_join(FHandle->Id, nullptr);
  }
}

void TThread::Start() {
  if (FStarted) {
    return;
  }
  if (!FHandle) {
    FHandle = std::make_unique<THandle>();
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = 0;
  if (FStackSize != 0) {
    rc = pthread_attr_setstacksize(&attr, FStackSize);
  }
  if (rc == 0) {
    rc = pthread_create(&FHandle->Id, &attr, &TThread::Entry, this);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw Exception("Thread creation error: " + std::string(std::strerror(rc)));
  }
  // Set only after success: WaitFor and the destructor join on the strength of this flag, and a
  // failed Start may be tried again.
  FStarted = true;
}

void* TThread::Entry(void* ASelf) {
  auto* self = static_cast<TThread*>(ASelf);
  try {
    self->Execute();
  } catch (...) {
    // An exception must not leave a thread; Execute reports its own failures.
  }
  // The flag comes before the wake, so that a main thread roused in WaitFor finds it set and does
  // not wait another round.
  self->FFinished.store(true);
  self->FFinishedEvent.SetEvent();
  MainThread::Wake();
  return nullptr;
}

void TThread::WaitFor() {
  if (!FStarted || FJoined) {
    return;
  }
  if (MainThread::IsMainThread()) {
    while (!FFinished.load()) {
      MainThread::ProcessPendingEvents();
      if (!FFinished.load()) {
        MainThread::WaitForEvents(50);
      }
    }
  } else {
    FFinishedEvent.WaitFor(-1);
  }
  pthread_join(FHandle->Id, nullptr);
  FJoined = true;
}

void TThread::Terminate() {
  FTerminated.store(true);
  FTerminateEvent.SetEvent();
}

// True when the whole time has passed, false as soon as Terminate has been called, even before the
// sleep began.
bool TThread::SleepUnlessTerminated(int AMilliseconds) {
  return FTerminateEvent.WaitFor(AMilliseconds) == TWaitResult::wrTimeout;
}

void TThread::Synchronize(const std::function<void()>& AFn) {
  MainThread::Synchronize(AFn);
}

} // namespace ostrell
