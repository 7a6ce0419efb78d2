/*
 * Pins the retry loop of TWebSocketThread by the exact order of its reports. A TScriptedJob
 * replaces the transfer with a list of small functions and notes each attempt and each report in
 * one log, then passes the report on to the base class, which updates the facade. The table runs
 * its scripts on a fake clock, with the default or the honest policy, and compares log, final
 * status and time slept. The last test sets no fake clock and ends the job from inside a countdown
 * report. Settings go in before Start, and the log is read after WaitFor.
 */
#include "jobs/JobFixtures.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell {
namespace {

using TLog = std::vector<std::string>;
// One scripted attempt: the kind of its failure, None when it succeeds.
using TAttempt = std::function<TFailureKind(TWebSocketThread&)>;

// A job whose attempts follow a script, recording every report in order.
class TScriptedJob : public TWebSocketThread {
public:
  TScriptedJob(TOstrell& AOstrell, std::vector<TAttempt> AScript)
      : TWebSocketThread(AOstrell), FScript(std::move(AScript)) {}
  // The thread calls the overrides below and uses FScript and FLog, so it must have ended before
  // this part of the object is destroyed.
  ~TScriptedJob() override { WaitFor(); }

  std::string GetErrorMessage() override { return "scripted failure"; }
  bool TransFile() override {
    FLog.push_back("TransFile");
    // The script starts over when it runs out, so {CFails} fails on every attempt; it must hold at
    // least one entry. The index moves on before the attempt runs, so one that raises is used up
    // too.
    const TAttempt& attempt = FScript.at(FAttempt++ % FScript.size());
    const TFailureKind kind = attempt(*this);
    // A raised exception skips this line, which is why the logs of raising attempts hold no
    // "error".
    return kind == TFailureKind::None ? true : ReportFailure(kind);
  }
  // Terminate comes first, or WaitFor would sit through the rest of the script. The status is set
  // last, when the loop can no longer overwrite it.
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
    // Runs after the base class, so a callback that terminates the job does so when the facade
    // already has the message.
    if (FOnInformation) {
      FOnInformation(*this);
    }
  }
  void UpdateStatus() override {
    // Logged as a number: in the table 2 goes with tsCompleted, 3 with tsRetransporting and 4 with
    // tsError.
    FLog.push_back("status " + std::to_string(FTransStatus));
    TWebSocketThread::UpdateStatus();
  }

private:
  std::vector<TAttempt> FScript;
  size_t FAttempt = 0;
};

const TAttempt CSucceeds = [](TWebSocketThread&) { return TFailureKind::None; };
const TAttempt CFails = [](TWebSocketThread&) { return TFailureKind::Network; };
const TAttempt CRefused = [](TWebSocketThread&) { return TFailureKind::Refused; };
// The return type must be spelled out: a lambda that only throws would be deduced as void and
// would not fit TAttempt.
const TAttempt CRaises = [](TWebSocketThread&) -> TFailureKind { throw EFOpenError("boom"); };
const TAttempt CRaisesNetwork = [](TWebSocketThread&) -> TFailureKind {
  throw ESocketError("Connection Closed Gracefully.");
};
// Once the job is terminated, its failure is not reported: the expected log goes from "TransFile"
// straight to "status 4".
const TAttempt CTerminatedAndFails = [](TWebSocketThread& AJob) {
  AJob.Terminate();
  return TFailureKind::Network;
};

// As the cases show, a refusal or a local failure then ends the job at once, and there is no pause
// after the last attempt. The default policy tries again and pauses there too.
constexpr TRetryPolicy CHonest{true, true};

// Countdown(15, 1) gives "15 Seconds And Try To Send, Have Tried 1 Times"; the text must match the
// job's report to the letter.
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
    // Cut down to whole seconds and counted to 0 inclusive: 2999 gives the reports 2, 1, 0 and
    // 3000 ms of sleep, and 0 still gives one report and 1000 ms. With 15000, three pauses of 16
    // seconds make 48000.
    uint16_t IntervalMS;
    bool TerminateFirst;
    TLog Expected;
    TTransStatus Final;
    TRetryPolicy Policy = {};
    int64_t SleptMS = 0;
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
       tsCompleted,
       {},
       1000},
      {"first fails, second succeeds, two-second interval",
       {CFails, CSucceeds},
       3,
       2999,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(2, 1), Countdown(1, 1), Countdown(0, 1),
        "status 3", CAbort, "status 1", "TransFile", "status 2", CFinished},
       tsCompleted,
       {},
       3000},
      {"the default pause: sixteen seconds after each of three failures",
       {CFails},
       3,
       15000,
       false,
       {CStart,           "status 1",       "TransFile",      "error",          Countdown(15, 1),
        Countdown(14, 1), Countdown(13, 1), Countdown(12, 1), Countdown(11, 1), Countdown(10, 1),
        Countdown(9, 1),  Countdown(8, 1),  Countdown(7, 1),  Countdown(6, 1),  Countdown(5, 1),
        Countdown(4, 1),  Countdown(3, 1),  Countdown(2, 1),  Countdown(1, 1),  Countdown(0, 1),
        "status 3",       CAbort,           "status 1",       "TransFile",      "error",
        Countdown(15, 2), Countdown(14, 2), Countdown(13, 2), Countdown(12, 2), Countdown(11, 2),
        Countdown(10, 2), Countdown(9, 2),  Countdown(8, 2),  Countdown(7, 2),  Countdown(6, 2),
        Countdown(5, 2),  Countdown(4, 2),  Countdown(3, 2),  Countdown(2, 2),  Countdown(1, 2),
        Countdown(0, 2),  "status 3",       CAbort,           "status 1",       "TransFile",
        "error",          Countdown(15, 3), Countdown(14, 3), Countdown(13, 3), Countdown(12, 3),
        Countdown(11, 3), Countdown(10, 3), Countdown(9, 3),  Countdown(8, 3),  Countdown(7, 3),
        Countdown(6, 3),  Countdown(5, 3),  Countdown(4, 3),  Countdown(3, 3),  Countdown(2, 3),
        Countdown(1, 3),  Countdown(0, 3),  "status 3",       CAbort,           CFinished},
       tsRetransporting,
       {},
       48000},
      {"honest policy: a refusal ends the job at once",
       {CRefused, CSucceeds},
       3,
       15000,
       false,
       {CStart, "status 1", "TransFile", "error", "status 4", CFinished},
       tsError,
       CHonest},
      {"honest policy: a raised local failure ends the job at once",
       {CRaises, CSucceeds},
       3,
       15000,
       false,
       {CStart, "status 1", "TransFile", "status 4", "Unknow Exception: boom", CFinished},
       tsError,
       CHonest},
      {"honest policy: a dropped connection is still tried again after the pause",
       {CFails, CSucceeds},
       3,
       1000,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(1, 1), Countdown(0, 1), "status 3",
        CAbort, "status 1", "TransFile", "status 2", CFinished},
       tsCompleted,
       CHonest,
       2000},
      {"honest policy: a raised network failure is tried again at once",
       {CRaisesNetwork, CSucceeds},
       3,
       1000,
       false,
       {CStart, "status 1", "TransFile", "status 4",
        "Unknow Exception: Connection Closed Gracefully.", "status 1", "TransFile", "status 2",
        CFinished},
       tsCompleted,
       CHonest},
      {"honest policy: no pause after the last attempt",
       {CFails},
       2,
       1000,
       false,
       {CStart, "status 1", "TransFile", "error", Countdown(1, 1), Countdown(0, 1), "status 3",
        CAbort, "status 1", "TransFile", "error", "status 4", CFinished},
       tsError,
       CHonest,
       2000},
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
       tsRetransporting,
       {},
       2000},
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
    // Declared before the job and so destroyed after it, as the clock is: the job's destructor
    // still waits for a thread that may use both.
    TOstrell facade;
    test::TFakeJobClock clock;
    TScriptedJob job(facade, c.Script);
    job.SetClock(clock);
    job.SetAttemptCount(c.Attempts);
    job.SetAttemptIntervalMS(c.IntervalMS);
    job.SetRetryPolicy(c.Policy);
    if (c.TerminateFirst) {
      job.Terminate();
    }
    job.Start();
    job.WaitFor();
    EXPECT_EQ(job.FLog, c.Expected);
    EXPECT_EQ(job.TransStatus(), c.Final);
    EXPECT_EQ(clock.SleptMS(), c.SleptMS);
    // The hooks hand the job's state to its facade.
    EXPECT_EQ(facade.Msg(), CFinished);
    // Without an attempt there is no status report, so the facade stays at 0 although the job
    // itself already says tsTransporting.
    EXPECT_EQ(static_cast<uint32_t>(facade.Status()),
              c.Attempts == 0 || c.TerminateFirst ? 0u : static_cast<uint32_t>(c.Final));
  }
}

TEST(WebSocketThread, TerminationDuringTheCountdownEndsTheJobSilently) {
  TOstrell facade;
  TScriptedJob job(facade, {CFails});
  job.SetAttemptIntervalMS(15000);
  // Terminates at the first countdown line, while the job is in the middle of its report.
  job.FOnInformation = [](TScriptedJob& AJob) {
    if (AJob.Information() == Countdown(15, 1)) {
      AJob.Terminate();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  job.Start();
  job.WaitFor();
  // The whole pause would take 16 seconds of real time, so a job that slept through it would miss
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Nothing follows the countdown line: no "status 3", no abort and no finish message. The status
  // still becomes tsError, but without a report.
  EXPECT_EQ(job.FLog, (TLog{CStart, "status 1", "TransFile", "error", Countdown(15, 1)}));
  EXPECT_EQ(job.TransStatus(), tsError);
  EXPECT_EQ(facade.LastError(), "scripted failure");
}

} // namespace
} // namespace ostrell
