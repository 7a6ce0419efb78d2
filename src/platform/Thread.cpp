#include "ostrell/platform/Thread.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/MainThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// How long a thread waits for the next body before it ends. A queue of many small files
// starts a body per file: a thread that stays a moment spares each of them a thread's birth
// and death (a clone, a stack mapped and unmapped), which a busy queue pays one after the
// other on its scheduler.
constexpr auto CWorkerLinger = std::chrono::seconds(5);

// One thread of the process that runs TThread bodies one after the other.
struct TWorker {
  explicit TWorker(size_t AStackSize) : StackSize(AStackSize) {}
  const size_t StackSize;
  std::mutex Mutex;
  std::condition_variable Handed;
  TThread* Body = nullptr; // handed, not yet taken
};

} // namespace

// The threads that wait for a body. Never destroyed: a thread that outlives main's return
// still finds it.
class TThreadWorkers {
public:
  static TThreadWorkers& Instance() {
    static TThreadWorkers* workers = new TThreadWorkers;
    return *workers;
  }

  // Hands ABody to a waiting thread of the stack size; false when none waits.
  bool Hand(TThread* ABody, size_t AStackSize) {
    TWorker* worker = nullptr;
    {
      std::lock_guard lock(FMutex);
      const auto found = std::find_if(FWaiting.rbegin(), FWaiting.rend(), [&](TWorker* AWorker) {
        return AWorker->StackSize == AStackSize;
      });
      if (found == FWaiting.rend()) {
        return false;
      }
      worker = *found;
      FWaiting.erase(std::next(found).base());
    }
    // Told under its lock: once the lock is let go the worker may run the body, wait, give
    // up waiting and end, all before this thread would have come to tell it.
    std::lock_guard lock(worker->Mutex);
    worker->Body = ABody;
    worker->Handed.notify_one();
    return true;
  }

  // A thread with ABody to run first; raises Exception when the system makes none.
  void Spawn(TThread* ABody, size_t AStackSize) {
    auto worker = std::make_unique<TWorker>(AStackSize);
    worker->Body = ABody;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && AStackSize != 0) {
      rc = pthread_attr_setstacksize(&attr, AStackSize);
    }
    pthread_t id{};
    if (rc == 0) {
      rc = pthread_create(&id, &attr, &TThreadWorkers::Main, worker.get());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      throw Exception("Thread creation error: " + std::string(std::strerror(rc)));
    }
    worker.release(); // the thread's own now
  }

private:
  static void* Main(void* AWorker) {
    auto* worker = static_cast<TWorker*>(AWorker);
    for (;;) {
      TThread* body = nullptr;
      {
        std::unique_lock lock(worker->Mutex);
        body = std::exchange(worker->Body, nullptr);
      }
      if (body != nullptr) {
        TThread::Run(body);
      }
      if (!Instance().WaitForBody(*worker)) {
        delete worker;
        return nullptr;
      }
    }
  }

  // Waits until a body is handed to AWorker; false when none came in time and the thread
  // may end (no one can hand it one any more).
  bool WaitForBody(TWorker& AWorker) {
    {
      std::lock_guard lock(FMutex);
      FWaiting.push_back(&AWorker);
    }
    std::unique_lock lock(AWorker.Mutex);
    if (AWorker.Handed.wait_for(lock, CWorkerLinger, [&] { return AWorker.Body != nullptr; })) {
      return true;
    }
    lock.unlock();
    {
      std::lock_guard poolLock(FMutex);
      const auto found = std::find(FWaiting.begin(), FWaiting.end(), &AWorker);
      if (found != FWaiting.end()) {
        FWaiting.erase(found);
        return false;
      }
    }
    // Taken off the list just as the wait ran out: the body is on its way.
    lock.lock();
    AWorker.Handed.wait(lock, [&] { return AWorker.Body != nullptr; });
    return true;
  }

  std::mutex FMutex;
  std::vector<TWorker*> FWaiting;
};

TThread::TThread(size_t AStackSize) : FStackSize(AStackSize) {}

TThread::~TThread() {
  // The body's thread lets go of this object with its last step, the end event.
  if (FStarted) {
    FFinishedEvent.WaitFor(-1);
  }
}

void TThread::Start() {
  if (FStarted) {
    return;
  }
  if (!TThreadWorkers::Instance().Hand(this, FStackSize)) {
    TThreadWorkers::Instance().Spawn(this, FStackSize);
  }
  FStarted = true;
}

void TThread::Run(TThread* ASelf) {
  try {
    ASelf->Execute();
  } catch (...) {
    // An exception must not leave a thread; Execute reports its own failures.
  }
  ASelf->FFinished.store(true);
  // The last touch of the object: whoever waits for the event may destroy it at once.
  ASelf->FFinishedEvent.SetEvent();
  MainThread::Wake();
}

void TThread::WaitFor() {
  if (!FStarted) {
    return;
  }
  if (MainThread::IsMainThread()) {
    while (!FFinished.load()) {
      MainThread::ProcessPendingEvents();
      if (!FFinished.load()) {
        MainThread::WaitForEvents(50);
      }
    }
  }
  FFinishedEvent.WaitFor(-1);
}

void TThread::Terminate() {
  FTerminated.store(true);
  FTerminateEvent.SetEvent();
}

bool TThread::SleepUnlessTerminated(int AMilliseconds) {
  return FTerminateEvent.WaitFor(AMilliseconds) == TWaitResult::wrTimeout;
}

void TThread::Synchronize(const std::function<void()>& AFn) {
  MainThread::Synchronize(AFn);
}

} // namespace ostrell
