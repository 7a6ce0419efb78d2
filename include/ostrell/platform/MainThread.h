#pragma once

#include <functional>

namespace ostrell {

// The process-wide main-thread dispatcher. Code on any thread hands short pieces of work
// to the main thread and waits for them; the main thread runs them while it pumps.
//
// The built-in dispatcher is a queue that the main thread drains in CheckSynchronize();
// the command-line tool and the tests pump it. A GUI program installs its toolkit's
// dispatcher instead, before it starts any thread that may synchronize.
class IMainThreadDispatcher {
public:
  virtual ~IMainThreadDispatcher() = default;
  // Runs AFn on the main thread and returns when it has run (inline on the main thread).
  // An exception that leaves AFn is raised again in the caller.
  virtual void Synchronize(const std::function<void()>& AFn) = 0;
  // Runs what is waiting for the main thread; called on the main thread only.
  virtual void ProcessPendingEvents() = 0;
  // Blocks the main thread for at most AMaxMS or until new work or a Wake() arrives.
  virtual void WaitForEvents(int AMaxMS) = 0;
  // Ends a WaitForEvents early; callable from any thread.
  virtual void Wake() = 0;
  virtual bool IsMainThread() const = 0;
};

namespace MainThread {

void Synchronize(const std::function<void()>& AFn);
void ProcessPendingEvents();
void WaitForEvents(int AMaxMS);
void Wake();
bool IsMainThread();

// Drains the built-in queue: runs every queued call, returning whether any ran. With
// ATimeoutMS > 0 it first waits that long for work or a Wake when the queue is empty.
bool CheckSynchronize(int ATimeoutMS = 0);

// Replaces the dispatcher (nullptr restores the built-in one). Not owned; it must outlive
// every thread that may synchronize.
void Install(IMainThreadDispatcher* ADispatcher);

// Names the calling thread as the main thread of the built-in dispatcher. By default it is
// the thread that first touched the dispatcher, normally main().
void SetMainThreadToCurrent();

} // namespace MainThread

} // namespace ostrell
