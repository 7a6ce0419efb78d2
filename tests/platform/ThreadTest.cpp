#include "ostrell/platform/Thread.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/MainThread.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

TEST(Event, IsManualResetAndTimesOut) {
  TEvent event;
  EXPECT_EQ(event.WaitFor(10), TWaitResult::wrTimeout);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled); // stays set
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  TEvent event;
  std::thread setter([&] { event.SetEvent(); });
  EXPECT_EQ(event.WaitFor(5000), TWaitResult::wrSignaled);
  setter.join();
}

class TFnThread : public TThread {
public:
  TFnThread(std::function<void(TFnThread&)> ABody, size_t AStackSize = 0)
      : TThread(AStackSize), FBody(std::move(ABody)) {}
  ~TFnThread() override { WaitFor(); }
  using TThread::SleepUnlessTerminated;
  using TThread::Synchronize;

protected:
  void Execute() override { FBody(*this); }

private:
  std::function<void(TFnThread&)> FBody;
};

size_t StackOfThisThread() {
  size_t stack = 0;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
}

TEST(Thread, RunsOnlyAfterStartWithTheRequestedStack) {
  std::atomic<bool> ran{false};
  size_t stack = 0;
  TFnThread thread(
      [&](TFnThread&) {
        stack = StackOfThisThread();
        ran = true;
      },
      4 * 1024 * 1024);
  EXPECT_FALSE(ran.load());
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(thread.Finished());
  EXPECT_GE(stack, 4u * 1024 * 1024); // glibc may hand out a larger cached stack
}

// A queue of small files starts a body per file: bodies in a row run on the threads that
// earlier ones ran on, not on a thread made for each.
TEST(Thread, BodiesInARowShareThreadsAndEachGetsItsStack) {
  std::vector<pid_t> threads;
  for (int i = 0; i < 200; ++i) {
    pid_t ranOn = 0;
    TFnThread body([&](TFnThread&) { ranOn = ::gettid(); });
    body.Start();
    body.WaitFor();
    threads.push_back(ranOn);
  }
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_LT(threads.size(), 20u) << "a new thread per body";

  // A thread that carried a body of the default stack does not carry one that asked for more.
  size_t stack = 0;
  TFnThread large([&](TFnThread&) { stack = StackOfThisThread(); }, 16 * 1024 * 1024);
  large.Start();
  large.WaitFor();
  EXPECT_GE(stack, 16u * 1024 * 1024);
}

// The thread that carried a body lets go of it with its last step: whoever sees it finished
// may destroy it at once, while that thread goes on to the next body.
TEST(Thread, ABodyMayBeDestroyedTheMomentItHasFinished) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    auto body = std::make_unique<TFnThread>([&](TFnThread&) { ++ran; });
    body->Start();
    while (!body->Finished()) {
      std::this_thread::yield();
    }
    body.reset();
  }
  EXPECT_EQ(ran.load(), 500);
}

TEST(Thread, TerminateEndsASleepAtOnce) {
  std::atomic<bool> started{false};
  std::atomic<bool> sleptFully{true};
  TFnThread thread([&](TFnThread& self) {
    started = true;
    sleptFully = self.SleepUnlessTerminated(60000);
  });
  thread.Start();
  while (!started.load()) {
    std::this_thread::yield();
  }
  const auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(sleptFully.load());
  EXPECT_TRUE(thread.Terminated());
}

// A worker blocked in Synchronize while the main thread waits for it: WaitFor on the main
// thread must keep running queued calls, or the two wait for each other for ever.
TEST(Thread, WaitForOnTheMainThreadRunsSynchronizedCalls) {
  ASSERT_TRUE(MainThread::IsMainThread());
  std::vector<std::thread::id> ranOn;
  TFnThread thread([&](TFnThread& self) {
    for (int i = 0; i < 3; ++i) {
      self.Synchronize([&] { ranOn.push_back(std::this_thread::get_id()); });
    }
  });
  thread.Start();
  thread.WaitFor();
  ASSERT_EQ(ranOn.size(), 3u);
  for (const auto& id : ranOn) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST(MainThread, SynchronizeRunsInlineOnTheMainThreadAndPassesExceptionsBack) {
  bool ran = false;
  MainThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::string caught;
  std::thread worker([&] {
    EXPECT_FALSE(MainThread::IsMainThread());
    try {
      MainThread::Synchronize([] { throw Exception("from the main thread"); });
    } catch (const Exception& e) {
      caught = e.what();
    }
  });
  for (int i = 0; i < 500 && !MainThread::CheckSynchronize(10); ++i) {
  }
  worker.join();
  EXPECT_EQ(caught, "from the main thread");
}

// The command-line tool pumps with a long timeout until its job has ended; the end of the
// job's thread must end that wait rather than leave it to run out.
TEST(MainThread, AThreadsEndWakesAPumpingMainThread) {
  TEvent go;
  TFnThread thread([&](TFnThread&) { go.WaitFor(-1); });
  const auto start = std::chrono::steady_clock::now();
  thread.Start();
  go.SetEvent(); // the thread ends while we pump, or before: either way we must not sleep on
  while (!thread.Finished()) {
    MainThread::CheckSynchronize(60000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  thread.WaitFor();
}

} // namespace
} // namespace ostrell
