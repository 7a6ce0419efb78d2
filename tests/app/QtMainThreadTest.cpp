#include "app/QtMainThread.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/Thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace ostrell {
namespace {

// Far longer than any test here may take: a wait that is not ended by what it waits for
// shows as a failed time bound instead of passing slowly.
constexpr int CLongWaitMS = 20000;
constexpr int CBoundMS = 5000;

// Clears what earlier tests left queued, so that it cannot end a wait under test.
void Settle() {
  QCoreApplication::processEvents();
}

TEST(QtMainThread, KnowsTheGuiThreadAndRunsItsOwnCallsInline) {
  EXPECT_TRUE(MainThread::IsMainThread());
  bool ran = false;
  MainThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran); // a queued call to our own thread would have waited for itself

  bool workerIsMain = true;
  std::thread([&] { workerIsMain = MainThread::IsMainThread(); }).join();
  EXPECT_FALSE(workerIsMain);
}

// The GUI thread waits as TThread::WaitFor does, for what the worker's calls change; each
// call has to end that wait, or the loop takes the whole long wait per call.
TEST(QtMainThread, AWorkersCallsRunOnTheGuiThreadAndEndItsWait) {
  Settle();
  constexpr int CCalls = 20;
  int calls = 0;
  int callsOffTheGuiThread = 0;
  int seenByWorker = -1;
  std::thread worker([&] {
    int value = 0;
    for (int i = 0; i < CCalls; ++i) {
      MainThread::Synchronize([&] {
        ++calls;
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
          ++callsOffTheGuiThread;
        }
        value = calls;
      });
    }
    seenByWorker = value; // Synchronize returned only after each call had run
  });
  QElapsedTimer clock;
  clock.start();
  while (calls < CCalls && clock.elapsed() < CLongWaitMS) {
    MainThread::ProcessPendingEvents();
    if (calls < CCalls) {
      MainThread::WaitForEvents(CLongWaitMS);
    }
  }
  const qint64 elapsed = clock.elapsed();
  worker.join();
  EXPECT_LT(elapsed, CBoundMS);
  EXPECT_EQ(calls, CCalls);
  EXPECT_EQ(callsOffTheGuiThread, 0);
  EXPECT_EQ(seenByWorker, CCalls);
}

TEST(QtMainThread, AFailureInTheCallReachesTheWorker) {
  std::string caught;
  std::thread worker([&] {
    try {
      MainThread::Synchronize([] { throw Exception("refused on the GUI thread"); });
    } catch (const Exception& e) {
      caught = e.what();
    }
  });
  QElapsedTimer clock;
  clock.start();
  while (caught.empty() && clock.elapsed() < CBoundMS) {
    MainThread::ProcessPendingEvents();
    MainThread::WaitForEvents(10);
  }
  worker.join();
  EXPECT_EQ(caught, "refused on the GUI thread");
}

// A job that reports through Synchronize all the way, joined from the GUI thread: the join
// has to keep serving the reports, or both threads wait for each other.
TEST(QtMainThread, JoiningAJobThatReportsToTheGuiThreadEnds) {
  class TReportingJob : public TThread {
  public:
    ~TReportingJob() override { WaitFor(); }
    int Reports = 0;
    int ReportsOffTheGuiThread = 0;

  protected:
    void Execute() override {
      for (int i = 0; i < 200; ++i) {
        Synchronize([this] {
          ++Reports;
          if (!MainThread::IsMainThread()) {
            ++ReportsOffTheGuiThread;
          }
        });
      }
    }
  };
  TReportingJob job;
  job.Start();
  job.WaitFor();
  EXPECT_EQ(job.Reports, 200);
  EXPECT_EQ(job.ReportsOffTheGuiThread, 0);
}

TEST(QtMainThread, WakeEndsAWaitFromAnotherThread) {
  Settle();
  // Some rounds, so that the wake comes both before and after the wait has begun.
  for (int round = 0; round < 5; ++round) {
    TEvent aboutToWait;
    std::thread waker([&] {
      aboutToWait.WaitFor(-1);
      MainThread::Wake();
    });
    QElapsedTimer clock;
    clock.start();
    aboutToWait.SetEvent();
    MainThread::WaitForEvents(CLongWaitMS);
    const qint64 elapsed = clock.elapsed();
    waker.join();
    EXPECT_LT(elapsed, CBoundMS) << "round " << round;
  }
}

TEST(QtMainThread, AWakeBeforeTheWaitIsNotLost) {
  Settle();
  QElapsedTimer clock;
  clock.start();
  MainThread::Wake();
  MainThread::WaitForEvents(CLongWaitMS);
  EXPECT_LT(clock.elapsed(), CBoundMS);
}

TEST(QtMainThread, AWaitWithNothingToDoEndsAtItsBound) {
  Settle();
  // A watchdog ends a wait that ignores its bound, so that the fault fails instead of hanging.
  TEvent waitEnded;
  std::atomic<bool> watchdogFired{false};
  std::thread watchdog([&] {
    if (waitEnded.WaitFor(CBoundMS) == TWaitResult::wrTimeout) {
      watchdogFired = true;
      MainThread::Wake();
    }
  });
  MainThread::WaitForEvents(100);
  waitEnded.SetEvent();
  watchdog.join();
  EXPECT_FALSE(watchdogFired);
}

} // namespace
} // namespace ostrell
