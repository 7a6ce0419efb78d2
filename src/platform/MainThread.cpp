/*
 * Lets other threads run a function on the main thread and wait for it to finish. The caller
 * queues a pointer to a record on its own stack and sleeps on FDone until Drain has run the
 * function and marked the record, which also carries back an exception. One mutex guards the queue
 * and the wake flag. Calls go to the installed dispatcher or else the built-in one, but
 * CheckSynchronize and SetMainThreadToCurrent always use the built-in.
 */
#include "ostrell/platform/MainThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace ostrell {

namespace {

class TQueueDispatcher final : public IMainThreadDispatcher {
public:
  void Synchronize(const std::function<void()>& AFn) override {
    // Queueing here would block the main thread on a queue it is itself meant to drain.
    if (IsMainThread()) {
      AFn();
      return;
    }
    TCall call{&AFn, nullptr, false};
    {
      std::unique_lock lock(FMutex);
      FQueue.push_back(&call);
      FWork.notify_all();
      FDone.wait(lock, [&] { return call.Done; });
    }
    if (call.Error) {
      std::rethrow_exception(call.Error);
    }
  }

  void ProcessPendingEvents() override { Drain(0); }

  void WaitForEvents(int AMaxMS) override {
    std::unique_lock lock(FMutex);
    FWork.wait_for(lock, std::chrono::milliseconds(AMaxMS),
                   [&] { return !FQueue.empty() || FWoken; });
    FWoken = false;
  }

  void Wake() override {
    std::lock_guard lock(FMutex);
    FWoken = true;
    FWork.notify_all();
  }

  bool IsMainThread() const override { return std::this_thread::get_id() == MainId(); }

  bool Drain(int ATimeoutMS) {
    std::unique_lock lock(FMutex);
    if (ATimeoutMS > 0) {
      // A Wake (a thread ended, say) ends the wait too: the pumping loop has news to look at.
      FWork.wait_for(lock, std::chrono::milliseconds(ATimeoutMS),
                     [&] { return !FQueue.empty() || FWoken; });
      FWoken = false;
    }
    bool ran = false;
    while (!FQueue.empty()) {
      TCall* call = FQueue.front();
      FQueue.pop_front();
      // Unlocked during the call, so that the function may use Wake and other threads may queue
      // more, which this loop then runs too.
      lock.unlock();
      try {
        (*call->Fn)();
      } catch (...) {
        call->Error = std::current_exception();
      }
      lock.lock();
      // Set under the lock and after Error: once the waiter sees Done, Synchronize may return and
      // the record is gone.
      call->Done = true;
      FDone.notify_all();
      ran = true;
    }
    return ran;
  }

  void SetMain(std::thread::id AId) { FMainId.store(AId); }

private:
  struct TCall {
    const std::function<void()>* Fn;
    std::exception_ptr Error;
    bool Done = false;
  };

  std::thread::id MainId() const { return FMainId.load(); }

  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDone;
  std::deque<TCall*> FQueue;
  // Stays set until a timed wait clears it, so a Wake that comes before the wait is not lost.
  bool FWoken = false;
  std::atomic<std::thread::id> FMainId{std::this_thread::get_id()};
};

TQueueDispatcher& BuiltIn() {
  static TQueueDispatcher dispatcher;
  return dispatcher;
}

std::atomic<IMainThreadDispatcher*> GInstalled{nullptr};

// Static initialisation runs on the thread that runs main(): that thread is the main thread
// unless SetMainThreadToCurrent says otherwise.
[[maybe_unused]] const bool GBuiltInReady = (BuiltIn(), true);

IMainThreadDispatcher& Current() {
  IMainThreadDispatcher* installed = GInstalled.load(std::memory_order_acquire);
  return installed ? *installed : BuiltIn();
}

} // namespace

namespace MainThread {

void Synchronize(const std::function<void()>& AFn) {
  Current().Synchronize(AFn);
}
void ProcessPendingEvents() {
  Current().ProcessPendingEvents();
}
void WaitForEvents(int AMaxMS) {
  Current().WaitForEvents(AMaxMS);
}
void Wake() {
  Current().Wake();
}
bool IsMainThread() {
  return Current().IsMainThread();
}
bool CheckSynchronize(int ATimeoutMS) {
  return BuiltIn().Drain(ATimeoutMS);
}
// The pointer is not owned; null brings back the built-in dispatcher. Release pairs with the
// acquire in Current, making the dispatcher's earlier setup visible.
void Install(IMainThreadDispatcher* ADispatcher) {
  GInstalled.store(ADispatcher, std::memory_order_release);
}
void SetMainThreadToCurrent() {
  BuiltIn().SetMain(std::this_thread::get_id());
}

} // namespace MainThread

} // namespace ostrell
