#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrell {

enum class TWaitResult { wrSignaled, wrTimeout, wrError };

// A manual-reset event: once set it stays set until ResetEvent.
class TEvent {
public:
  explicit TEvent(bool AInitialState = false) : FSignaled(AInitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits at most AMilliseconds (negative: without limit).
  TWaitResult WaitFor(int AMilliseconds);

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSignaled;
};

// A body of work that runs on a thread of its own, with a chosen stack size, once Start is
// called. The thread may have run other bodies before and run others after: one that ends
// waits a moment for the next Start, so that many short bodies in a row do not each cost a
// thread's creation. A derived class must call WaitFor (or let ~TThread's caller do it)
// before its own members are destroyed: ~TThread waits too, but by then the derived part is
// gone.
class TThread {
public:
  // AStackSize 0 takes the system default.
  explicit TThread(size_t AStackSize = 0);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts Execute on the new thread; raises Exception when the thread cannot be created.
  void Start();
  // Sets the termination flag (it stays set) and ends a SleepUnlessTerminated at once.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  // Waits for Execute to return and the thread to let go of this object. On the main thread
  // it keeps running queued main-thread calls meanwhile, so a thread blocked in Synchronize
  // can finish.
  void WaitFor();

protected:
  virtual void Execute() = 0;
  // Runs AFn on the main thread and waits for it.
  static void Synchronize(const std::function<void()>& AFn);
  // Sleeps AMilliseconds unless the thread is asked to terminate first; false then.
  bool SleepUnlessTerminated(int AMilliseconds);
  // Signalled by Terminate, for waits of the thread's own that must end with it.
  TEvent& TerminateEvent() { return FTerminateEvent; }

private:
  // The threads that carry the bodies (Thread.cpp).
  friend class TThreadWorkers;
  // Runs Execute and marks the body finished, on the thread that carries it.
  static void Run(TThread* ABody);

  size_t FStackSize;
  bool FStarted = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  TEvent FFinishedEvent;
  TEvent FTerminateEvent;
};

} // namespace ostrell
