#include "ostrell/platform/Thread.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/MainThread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
  pthread_t Id{};
  std::mutex Mutex;
  std::condition_variable Handed;
  TThread* Body = nullptr; // handed, not yet taken
  bool Quit = false;       // the program ends: no body will come
};

} // namespace

// The threads that wait for a body. Never destroyed: a thread that outlives main's return
// still finds it. When the program ends, those that wait are ended and joined, so that it
// leaves no thread behind that it could have ended.
class TThreadWorkers {
public:
  static TThreadWorkers& Instance() {
    static TThreadWorkers* workers = [] {
      auto* made = new TThreadWorkers;
      std::atexit([] { Instance().EndWaiting(); });
      return made;
    }();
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
    int rc = AStackSize != 0 ? pthread_attr_setstacksize(&attr, AStackSize) : 0;
    if (rc == 0) {
      // Under the lock, so that the program's end, which joins the waiting ones, finds the
      // handle there however soon the thread waits.
      std::lock_guard lock(FMutex);
      rc = pthread_create(&worker->Id, &attr, &TThreadWorkers::Main, worker.get());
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
        return nullptr;
      }
    }
  }

  // Waits until a body is handed to AWorker; false when the thread is to end: no body came
  // in time (the thread then lets go of its own record), or the program ends (whoever ends
  // it joins the thread and lets go of the record).
  bool WaitForBody(TWorker& AWorker) {
    {
      std::lock_guard lock(FMutex);
      if (FEnding) {
        pthread_detach(pthread_self());
        delete &AWorker;
        return false;
      }
      FWaiting.push_back(&AWorker);
    }
    std::unique_lock lock(AWorker.Mutex);
    const auto handed = [&] { return AWorker.Body != nullptr || AWorker.Quit; };
    if (!AWorker.Handed.wait_for(lock, CWorkerLinger, handed)) {
      lock.unlock();
      {
        std::lock_guard poolLock(FMutex);
        const auto found = std::find(FWaiting.begin(), FWaiting.end(), &AWorker);
        if (found != FWaiting.end()) {
          FWaiting.erase(found);
          pthread_detach(pthread_self());
          delete &AWorker;
          return false;
        }
      }
      // Taken off the list just as the wait ran out: a body, or the end, is on its way.
      lock.lock();
      AWorker.Handed.wait(lock, handed);
    }
    return !AWorker.Quit;
  }

  void EndWaiting() {
    std::vector<TWorker*> waiting;
    {
      std::lock_guard lock(FMutex);
      FEnding = true;
      waiting.swap(FWaiting);
    }
    for (TWorker* worker : waiting) {
      std::lock_guard lock(worker->Mutex);
      worker->Quit = true;
      worker->Handed.notify_one();
    }
    for (TWorker* worker : waiting) {
      pthread_join(worker->Id, nullptr);
      delete worker;
    }
  }

  std::mutex FMutex;
  std::vector<TWorker*> FWaiting;
  bool FEnding = false;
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
  // Set before the body can run: once it has, whoever sees it finished may destroy this.
  FStarted = true;
  try {
    if (!TThreadWorkers::Instance().Hand(this, FStackSize)) {
      TThreadWorkers::Instance().Spawn(this, FStackSize);
    }
  } catch (...) {
    FStarted = false;
    throw;
  }
}

void TThread::Run(TThread* ASelf) {
  try {
    ASelf->Execute();
  } catch (...) {
    // An exception must not leave a thread; Execute reports its own failures.
  }
  ASelf->FFinished.store(true);
  // Before the end event: once that is set the program may end, and the main thread's
  // dispatcher with it, while this thread lives on.
  MainThread::Wake();
  // The last touch of the object: whoever waits for the event may destroy it at once.
  ASelf->FFinishedEvent.SetEvent();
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

// True when the whole time has passed, false as soon as Terminate has been called, even before the
// sleep began.
bool TThread::SleepUnlessTerminated(int AMilliseconds) {
  return FTerminateEvent.WaitFor(AMilliseconds) == TWaitResult::wrTimeout;
}

void TThread::Synchronize(const std::function<void()>& AFn) {
  MainThread::Synchronize(AFn);
}

} // namespace ostrell
