#include "jobs/JobFixtures.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell {
namespace {

using TLog = std::vector<std::string>;
using TAttempt = std::function<bool(TWebSocketThread&)>;

// A job whose attempts follow a script, recording every report in order.
class TScriptedJob : public TWebSocketThread {
public:
  TScriptedJob(TOstrell& AOstrell, std::vector<TAttempt> AScript)
      : TWebSocketThread(AOstrell), FScript(std::move(AScript)) {}
  ~TScriptedJob() override { WaitFor(); }

  std::string GetErrorMessage() override { return "scripted failure"; }
  bool TransFile() override {
    FLog.push_back("TransFile");
    const TAttempt& attempt = FScript.at(FAttempt++ % FScript.size());
    return attempt(*this) ? true : ReportFailure();
  }
  void Cancel() override {
    Terminate();
    WaitFor();
    FTransStatus = tsCancel;
  }

  TLog FLog;
  std::function<void(TScriptedJob&)> FOnInformation;

protected:
  void UpdateErrorInformation() override {
    FLog.push_back("error");
    TWebSocketThread::UpdateErrorInformation();
  }
  void UpdateInformation() override {
    FLog.push_back(FInformation);
    TWebSocketThread::UpdateInformation();
    if (FOnInformation) {
      FOnInformation(*this);
    }
  }
  void UpdateStatus() override {
    FLog.push_back("status " + std::to_string(FTransStatus));
    TWebSocketThread::UpdateStatus();
  }

private:
  std::vector<TAttempt> FScript;
  size_t FAttempt = 0;
};

const TAttempt CSucceeds = [](TWebSocketThread&) { return true; };
const TAttempt CFails = [](TWebSocketThread&) { return false; };
const TAttempt CRaises = [](TWebSocketThread&) -> bool { throw EFOpenError("boom"); };
const TAttempt CTerminatedAndFails = [](TWebSocketThread& AJob) {
  AJob.Terminate();
  return false;
};

std::string Countdown(int ASeconds, int AAttempt) {
  return std::to_string(ASeconds) + " Seconds And Try To Send, Have Tried " +
         std::to_string(AAttempt) + " Times";
}

const std::string CStart = "Start file transmission....";
const std::string CFinished = "File transmission finished.";
const std::string CAbort = "File transmission abort.";

TEST(WebSocketThread, ReportsFollowTheRetryLoop) {
  const struct {
    const char* Name;
    std::vector<TAttempt> Script;
    uint16_t Attempts;
    uint16_t IntervalMS;
    bool TerminateFirst;
    TLog Expected;
    TTransStatus Final;
  } cases[] = {
      {"first attempt succeeds",
       {CSucceeds},
       3,
       0,
       false,
       {CStart, "status 1", "TransFile", "status 2", CFinished},
       tsCompleted},
      {"first fails, second succeeds, interval below a second",
       {CFails, CSucceeds},
       3,
       0,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(0, 1), "status 3", CAbort, "status 1",
        "TransFile", "status 2", CFinished},
       tsCompleted},
      {"first fails, second succeeds, two-second interval",
       {CFails, CSucceeds},
       3,
       2999,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(2, 1), Countdown(1, 1), Countdown(0, 1),
        "status 3", CAbort, "status 1", "TransFile", "status 2", CFinished},
       tsCompleted},
      {"every attempt raises: no pause",
       {CRaises},
       3,
       15000,
       false,
       {CStart, "status 1", "TransFile", "status 4", "Unknow Exception: boom", "status 1",
        "TransFile", "status 4", "Unknow Exception: boom", "status 1", "TransFile", "status 4",
        "Unknow Exception: boom", CFinished},
       tsError},
      {"every attempt fails",
       {CFails},
       2,
       0,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(0, 1), "status 3", CAbort, "status 1",
        "TransFile", "error", Countdown(0, 2), "status 3", CAbort, CFinished},
       tsRetransporting},
      {"no attempts", {CSucceeds}, 0, 0, false, {CStart, CFinished}, tsTransporting},
      {"terminated before the start", {CSucceeds}, 3, 0, true, {CStart, CFinished}, tsTransporting},
      {"terminated during the attempt",
       {CTerminatedAndFails},
       3,
       15000,
       false,
       {CStart, "status 1", "TransFile", "status 4", CFinished},
       tsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOstrell facade;
    TScriptedJob job(facade, c.Script);
    job.SetAttemptCount(c.Attempts);
    job.SetAttemptIntervalMS(c.IntervalMS);
    if (c.TerminateFirst) {
      job.Terminate();
    }
    job.Start();
    job.WaitFor();
    EXPECT_EQ(job.FLog, c.Expected);
    EXPECT_EQ(job.TransStatus(), c.Final);
    // The hooks hand the job's state to its facade.
    EXPECT_EQ(facade.Msg(), CFinished);
    EXPECT_EQ(static_cast<uint32_t>(facade.Status()),
              c.Attempts == 0 || c.TerminateFirst ? 0u : static_cast<uint32_t>(c.Final));
  }
}

TEST(WebSocketThread, TerminationDuringTheCountdownEndsTheJobSilently) {
  TOstrell facade;
  TScriptedJob job(facade, {CFails});
  job.SetAttemptIntervalMS(15000);
  job.FOnInformation = [](TScriptedJob& AJob) {
    if (AJob.Information() == Countdown(15, 1)) {
      AJob.Terminate();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  job.Start();
  job.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(job.FLog, (TLog{CStart, "status 1", "TransFile", "error", Countdown(15, 1)}));
  EXPECT_EQ(job.TransStatus(), tsError);
  EXPECT_EQ(facade.LastError(), "scripted failure");
}

} // namespace
} // namespace ostrell
