#include "jobs/DownloadPartial.h"
#include "jobs/QueueFixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::CQueueWaitMS;
using test::PumpUntil;
using test::QueueTest;
using test::RandomBytes;
using test::ReadFile;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTempDir;
using test::WriteFile;

TTransferItem Upload(const std::string& ASource, const std::string& ATarget) {
  return {EnumTransDirection::Upload, ASource, ATarget, -1, -1, {}};
}

TTransferItem Download(const std::string& ASource, const std::string& ATarget) {
  return {EnumTransDirection::Download, ASource, ATarget, -1, -1, {}};
}

TEST_F(QueueTest, AFailedItemNeverStopsTheOthers) {
  fs::create_directories(FRoot / "in");
  WriteFile(FLocal / "a.bin", RandomBytes(1000, 1));
  WriteFile(FLocal / "c.bin", RandomBytes(70000, 2));
  const std::string tooLong(300, 'x'); // no file system takes a name that long
  const struct {
    TTransferItem Item;
    TItemState State;
    TFailureKind Kind;
    const char* Reason;
  } cases[] = {
      {Upload(FLocal / "a.bin", "in/a.bin"), TItemState::Completed, TFailureKind::None, ""},
      {Upload(FLocal / "missing.bin", "in/m.bin"), TItemState::Failed, TFailureKind::Local,
       "Unable to open file"},
      {Upload(FLocal / "a.bin", "nodir/a.bin"), TItemState::Failed, TFailureKind::Refused,
       "Directory Not Exist"},
      {Upload(FLocal / "c.bin", "in/" + tooLong), TItemState::Failed, TFailureKind::Refused,
       "refused file name"},
      {Download("in/nothere.bin", FLocal / "nothere.bin"), TItemState::Failed,
       TFailureKind::Refused, "File Not Exist"},
      {Upload(FLocal / "c.bin", "in/c.bin"), TItemState::Completed, TFailureKind::None, ""},
  };
  TTransferQueue queue;
  TQueueSettings settings = Settings();
  settings.MaxParallel = 2;
  queue.SetSettings(settings);
  queue.SetClock(FClock);
  for (const auto& c : cases) {
    queue.Add(c.Item);
  }
  Run(queue);

  const auto items = queue.Items();
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(cases[i].Item.Target);
    EXPECT_EQ(items[i].State, cases[i].State) << items[i].Failure.Text;
    EXPECT_EQ(items[i].Failure.Kind, cases[i].Kind);
    EXPECT_NE(items[i].Failure.Text.find(cases[i].Reason), std::string::npos)
        << items[i].Failure.Text;
    EXPECT_EQ(items[i].Attempts, 1); // none of these failures gets better by waiting
  }
  EXPECT_EQ(ReadFile(FRoot / "in" / "a.bin"), ReadFile(FLocal / "a.bin"));
  EXPECT_EQ(ReadFile(FRoot / "in" / "c.bin"), ReadFile(FLocal / "c.bin"));
  EXPECT_FALSE(fs::exists(FLocal / ".ostrell-partial")); // it never got a byte
  const TQueueTotals totals = queue.Totals();
  EXPECT_EQ(totals.Files, 6u);
  EXPECT_EQ(totals.Completed, 2u);
  EXPECT_EQ(totals.Failed, 4u);
  EXPECT_EQ(totals.CompletedBytes, 71000);
  EXPECT_TRUE(totals.Idle);
  // A refusal leaves the session clean: it carries the next file. Two uploads and a download
  // at most ran at once.
  EXPECT_LE(Connections(), 3u);

  // The missing source turns up: a retry completes it. A removed item leaves the totals.
  WriteFile(FLocal / "missing.bin", "late");
  ASSERT_TRUE(queue.Retry(items[1].Id));
  EXPECT_FALSE(queue.Retry(items[0].Id + 1000));
  ASSERT_TRUE(queue.WaitUntilIdle(CQueueWaitMS));
  EXPECT_EQ(queue.Item(items[1].Id)->State, TItemState::Completed);
  EXPECT_EQ(queue.Item(items[1].Id)->Failure.Text, "");
  EXPECT_EQ(ReadFile(FRoot / "in" / "m.bin"), "late");
  ASSERT_TRUE(queue.Remove(items[2].Id));
  EXPECT_FALSE(queue.Item(items[2].Id));
  EXPECT_EQ(queue.Totals().Files, 5u);
  EXPECT_EQ(queue.Totals().Failed, 2u);
  EXPECT_EQ(queue.Totals().Completed, 3u);
}

// A job clock whose pauses take no time, except that the second one waits until the test
// lets it go: by then the first second of the countdown has been reported.
class TGateClock final : public IJobClock {
public:
  TClock::time_point Now() override { return FClock.Now(); }
  bool Sleep(int AMilliseconds, TEvent& AInterrupt) override {
    if (++FSleeps == 2) {
      FPaused.SetEvent();
      FGo.WaitFor(CQueueWaitMS);
    }
    return FClock.Sleep(AMilliseconds, AInterrupt);
  }
  test::TFakeJobClock FClock;
  std::atomic<int> FSleeps{0};
  TEvent FPaused;
  TEvent FGo;
};

// A network failure is tried again after the countdown, which the item shows meanwhile.
TEST(TransferQueue, RetriesANetworkFailureAfterACountdown) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "abc");
  std::atomic<int> uploads{0};
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Upload" && uploads++ == 0) {
      return TFakeReply{"", true}; // the first one breaks the connection
    }
    return test::UploadService(0)(ARequest);
  });
  TGateClock clock;
  TTransferQueue queue;
  TQueueSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = server.Port();
  settings.AttemptIntervalMS = 3000;
  settings.RetryPolicy.RetryOnlyTransient = true;
  queue.SetSettings(settings);
  queue.SetClock(clock);
  const TItemId id = queue.Add(Upload(dir / "a.bin", "a.bin"));
  queue.Start();
  ASSERT_EQ(clock.FPaused.WaitFor(CQueueWaitMS), TWaitResult::wrSignaled);
  auto item = queue.Item(id);
  EXPECT_EQ(item->State, TItemState::Retrying);
  EXPECT_EQ(item->CountdownSeconds, 3);
  EXPECT_EQ(item->Failure.Kind, TFailureKind::Network);
  EXPECT_EQ(item->Failure.Text, "Connection Closed Gracefully.");
  EXPECT_EQ(queue.Totals().Running, 1u);
  clock.FGo.SetEvent();
  ASSERT_TRUE(queue.WaitUntilIdle(CQueueWaitMS));
  item = queue.Item(id);
  EXPECT_EQ(item->State, TItemState::Completed) << item->Failure.Text;
  EXPECT_EQ(item->Attempts, 2);
  EXPECT_EQ(item->Failure.Kind, TFailureKind::None);
  EXPECT_EQ(clock.FClock.SleptMS(), 4000); // 3, 2, 1, 0
  EXPECT_EQ(test::DataBytes(server), "abc");
}

// A server that takes an upload and then neither answers nor lets go, and a download that
// stops after its first packet.
TFakeServer::THandler Stalling() {
  return [](const TFakeRequest& ARequest) {
    const std::string name(FindValue(ARequest.Lines, "FileName").value_or(""));
    if (ARequest.Command == "Upload" && name == "stall.bin") {
      return TFakeReply{"", false, true};
    }
    if (ARequest.Command == "Download") {
      return TFakeReply{TFakeServer::Response({"Code=0"}) +
                            TFakeServer::Response({"Code=0", "FileSize=100000"}) +
                            TFakeServer::Response({"Code=0"}, std::string(1000, 'd')),
                        false, true};
    }
    return test::UploadService(0)(ARequest);
  };
}

TQueueSettings StallSettings(const TFakeServer& AServer) {
  TQueueSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = AServer.Port();
  settings.AttemptCount = 1;
  settings.ReadTimeoutMS = 60000; // only a cancel ends the wait
  return settings;
}

bool Requested(const TFakeServer& AServer, const std::string& AName) {
  for (const auto& r : AServer.Requests()) {
    if (FindValue(r.Lines, "FileName").value_or("") == AName) {
      return true;
    }
  }
  return false;
}

TEST(TransferQueue, CancelsOneItemAndTheOthersGoOn) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "a");
  WriteFile(dir / "b.bin", "b");
  TFakeServer server(Stalling());
  TTransferQueue queue;
  queue.SetSettings(StallSettings(server));
  const TItemId stall = queue.Add(Upload(dir / "a.bin", "stall.bin"));
  const TItemId a = queue.Add(Upload(dir / "a.bin", "a.bin"));
  const TItemId b = queue.Add(Upload(dir / "b.bin", "b.bin"));
  queue.Start();
  ASSERT_TRUE(server.WaitUntil([&] { return Requested(server, "stall.bin"); }, CQueueWaitMS));
  EXPECT_EQ(queue.Item(stall)->State, TItemState::Running);
  EXPECT_TRUE(queue.Cancel(stall));
  EXPECT_FALSE(queue.Cancel(stall)); // asked already
  ASSERT_TRUE(queue.WaitUntilIdle(CQueueWaitMS));
  EXPECT_EQ(queue.Item(stall)->State, TItemState::Cancelled);
  EXPECT_EQ(queue.Item(stall)->Failure.Kind, TFailureKind::Cancelled);
  EXPECT_EQ(queue.Item(a)->State, TItemState::Completed);
  EXPECT_EQ(queue.Item(b)->State, TItemState::Completed);
  EXPECT_FALSE(queue.Cancel(a)); // ended
}

TEST(TransferQueue, CancelAllStopsWhatRunsAndWhatWaits) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "a");
  TFakeServer server(Stalling());
  TTransferQueue queue;
  TQueueSettings settings = StallSettings(server);
  settings.MaxParallel = 2;
  queue.SetSettings(settings);
  const TItemId up = queue.Add(Upload(dir / "a.bin", "stall.bin"));
  const TItemId down = queue.Add(Download("big.bin", dir / "big.bin"));
  const TItemId waiting = queue.Add(Upload(dir / "a.bin", "never.bin"));
  queue.Start();
  // Both running ones are stuck: the upload waits for an answer, the download for data.
  ASSERT_TRUE(server.WaitUntil([&] { return Requested(server, "stall.bin"); }, CQueueWaitMS));
  ASSERT_TRUE(PumpUntil([&] { return queue.Item(down)->DoneBytes == 1000; }, CQueueWaitMS));
  queue.CancelAll();
  for (const TItemId id : {up, down, waiting}) {
    EXPECT_EQ(queue.Item(id)->State, TItemState::Cancelled);
  }
  EXPECT_TRUE(queue.Idle());
  EXPECT_FALSE(Requested(server, "never.bin"));
  // The partial file stays for a later resume.
  EXPECT_EQ(ReadFile(PartialPath(dir / "big.bin",
                                 PartialFileName("127.0.0.1", server.Port(), "", "big.bin"))),
            std::string(1000, 'd'));
  EXPECT_EQ(queue.Totals().Cancelled, 3u);
}

TEST(TransferQueue, DestroyingTheQueueStopsItsJobsPromptly) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "a");
  TFakeServer server(Stalling());
  const auto start = std::chrono::steady_clock::now();
  {
    TTransferQueue queue;
    queue.SetSettings(StallSettings(server));
    queue.SetOnChange([&] { queue.Totals(); });
    queue.Add(Upload(dir / "a.bin", "stall.bin"));
    queue.Add(Download("big.bin", dir / "big.bin"));
    queue.Start();
    ASSERT_TRUE(server.WaitUntil([&] { return Requested(server, "stall.bin"); }, CQueueWaitMS));
  }
  // The jobs would wait a minute for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Ten thousand small files must not flood the main thread: OnChange comes at most once per
// interval, and the items never wait for the main thread at all.
TEST_F(QueueTest, ReportsReachTheMainThreadCoalesced) {
  constexpr size_t CFiles = 400;
  constexpr int CIntervalMS = 10;
  fs::create_directories(FRoot / "many");
  std::vector<TTransferItem> items;
  for (size_t i = 0; i < CFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    WriteFile(FLocal / name, RandomBytes(100, static_cast<uint32_t>(i)));
    items.push_back(Upload(FLocal / name, "many/" + name));
  }
  TQueueSettings settings = Settings();
  settings.ReportIntervalMS = CIntervalMS;
  for (const bool pumping : {true, false}) {
    SCOPED_TRACE(pumping ? "the main thread pumps" : "the main thread is busy");
    TTransferQueue queue;
    queue.SetSettings(settings);
    std::vector<std::chrono::steady_clock::time_point> calls;
    TQueueTotals last;
    queue.SetOnChange([&] {
      EXPECT_TRUE(MainThread::IsMainThread());
      calls.push_back(std::chrono::steady_clock::now());
      last = queue.Totals();
    });
    queue.Add(items);
    queue.Start();
    if (pumping) {
      ASSERT_TRUE(queue.WaitUntilIdle(CQueueWaitMS));
    } else {
      // The main thread runs nothing meanwhile: the queue must get through on its own.
      bool idle = false;
      std::thread waiter([&] { idle = queue.WaitUntilIdle(CQueueWaitMS); });
      waiter.join();
      ASSERT_TRUE(idle);
    }
    // The last word tells the end.
    ASSERT_TRUE(PumpUntil([&] { return last.Completed == CFiles; }, CQueueWaitMS));
    EXPECT_TRUE(last.Idle);
    EXPECT_EQ(last.CompletedBytes, static_cast<int64_t>(CFiles * 100));
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], std::chrono::milliseconds(CIntervalMS)) << i;
    }
  }
}

// Blocking reports work too, as long as the main thread pumps: the hooks run there.
TEST_F(QueueTest, BlockingReportsRunOnThePumpingMainThread) {
  std::vector<TTransferItem> items;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "b" + std::to_string(i) + ".bin";
    WriteFile(FLocal / name, RandomBytes(5000, static_cast<uint32_t>(i)));
    items.push_back(Upload(FLocal / name, name));
  }
  TTransferQueue queue;
  TQueueSettings settings = Settings();
  settings.ReportHandOff = TReportHandOff::Blocking;
  queue.SetSettings(settings);
  queue.Add(items);
  Run(queue);
  EXPECT_EQ(queue.Totals().Completed, 20u);
  EXPECT_EQ(queue.Totals().CompletedBytes, 20 * 5000);
}

// A session kept from an earlier file that the server has closed meanwhile: the next file
// goes on a fresh one, in the same attempt, and that one is kept in turn.
TEST(SessionKeeper, AClosedKeptSessionIsReplacedWithinTheAttempt) {
  class TKeeper final : public ISessionKeeper {
  public:
    std::unique_ptr<TUploadSocket> TakeUploadSession() override { return std::move(Upload); }
    std::unique_ptr<TDownloadSocket> TakeDownloadSession() override { return nullptr; }
    void KeepSession(std::unique_ptr<TUploadSocket> ASession) override {
      Upload = std::move(ASession);
      ++Kept;
    }
    void KeepSession(std::unique_ptr<TDownloadSocket>) override { ++Kept; }
    std::unique_ptr<TUploadSocket> Upload;
    int Kept = 0;
  };
  TTempDir dir;
  WriteFile(dir / "a.bin", "abc");
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Connection == 0 && ARequest.Command == "Login") {
      return TFakeReply{TFakeServer::Response({"Code=0"}), true}; // then gone
    }
    return test::UploadService(0)(ARequest);
  });
  TKeeper keeper;
  keeper.Upload = std::make_unique<TUploadSocket>();
  ASSERT_TRUE(keeper.Upload->Connect("127.0.0.1", server.Port()) &&
              keeper.Upload->Login("abc", "pw"));
  ASSERT_TRUE(server.WaitForClose(0));

  TOstrell facade;
  for (const char* target : {"a.bin", "b.bin"}) {
    TUploadThread job(facade);
    job.SetServer("127.0.0.1");
    job.SetPort(server.Port());
    job.SetUserName("abc");
    job.SetPassword("pw");
    job.SetPacketSize(8192);
    job.SetSourceFileName(dir / "a.bin");
    job.SetTargetFileName(target);
    job.SetAttemptCount(1);
    job.SetSessionKeeper(&keeper);
    job.Start();
    job.WaitFor();
    EXPECT_EQ(job.TransStatus(), tsCompleted) << job.LastErrorText();
  }
  EXPECT_EQ(keeper.Kept, 2);
  // One new connection carried both files; the first one was gone before it was used.
  EXPECT_EQ(server.ConnectionCount(), 2);
  std::vector<std::string> commands;
  for (const auto& r : server.Requests()) {
    if (r.Connection == 1 && r.Command != "Data") {
      commands.push_back(r.Command);
    }
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"Active", "Login", "Upload", "Eof", "Upload", "Eof"}));
}

} // namespace
} // namespace ostrell
