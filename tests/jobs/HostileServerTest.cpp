// Transfer jobs against servers that do not play along: silent, slow, lying about sizes,
// refusing, or dropping the connection halfway. Whatever the server does, a job ends in
// bounded time, never reports success for a file it did not move, and never damages a
// local file it was not asked to complete.

#include "jobs/JobFixtures.h"
#include "support/UnansweredListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrell {
namespace {

using test::DownloadService;
using test::FindRequest;
using test::LineValue;
using test::PumpUntil;
using test::RandomBytes;
using test::ReadFile;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTempDir;
using test::TUnansweredListener;
using test::UploadService;
using test::WriteFile;

// Cancel is asked to return within a second on a release build; the bound here holds under
// the sanitizers too, and is far below the minute a read or connect time-out would take.
constexpr auto CCancelBound = std::chrono::seconds(3);

// Three attempts without a pause between them, and none after the last: a pause would only
// make the tests wait.
void Prepare(TWebSocketThread& AJob, uint16_t APort, const std::string& ASource,
             const std::string& ATarget) {
  test::PrepareJob(AJob, APort, ASource, ATarget);
  AJob.SetAttemptCount(3);
  AJob.SetRetryPolicy({false, true});
}

// Answers "Active" and "Login" as told, and the transfer requests as a download service
// would; AStallOn names the command that gets no answer at all.
TFakeServer::THandler SilentOn(const std::string& AStallOn) {
  return [AStallOn](const TFakeRequest& ARequest) {
    if (ARequest.Command == AStallOn) {
      TFakeReply reply;
      reply.Stall = true;
      return reply;
    }
    return DownloadService(1000, {}, false, true)(ARequest);
  };
}

TEST(HostileServer, CancelEndsTheJobPromptlyInEveryPhase) {
  const struct {
    const char* Name;
    const char* StallOn;  // "" for a connect that is never answered
    size_t RequestsFirst; // requests the server sees before the job is cancelled
  } cases[] = {
      {"connect", "", 0},         {"probe", "Active", 1}, {"login", "Login", 2},
      {"request", "Download", 3}, {"data", "", 3}, // "Download" answered, then no data packet ever
                                                   // comes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string target = dir / "t.bin";
    const bool connectPhase = std::string(c.Name) == "connect";
    TUnansweredListener unanswered;
    TFakeServer server(std::string(c.StallOn).empty() ? DownloadService(1000, {}, false, true)
                                                      : SilentOn(c.StallOn));
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, connectPhase ? unanswered.Port() : server.Port(), "file.bin", target);
    job.Start();
    if (connectPhase) {
      // The job's own SYN stays unanswered behind the queue's fillers.
      ASSERT_TRUE(PumpUntil([&] { return unanswered.PendingConnects() > 0; }));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() >= c.RequestsFirst; }));
    }
    const auto start = std::chrono::steady_clock::now();
    job.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, CCancelBound);
    EXPECT_EQ(job.TransStatus(), tsCancel);
    EXPECT_EQ(job.FailureKind(), TFailureKind::Cancelled);
    // No second connection: a cancelled client never connects or logs in again.
    EXPECT_FALSE(
        server.WaitUntil([&] { return server.ConnectionCount() > (connectPhase ? 0 : 1); }, 200));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST(HostileServer, ACancelledUploadSendsNothingMore) {
  // The server takes the data but never answers what follows it; the job is cancelled while
  // it sends. No "Eof" may follow: it would close an upload that is not whole.
  TTempDir dir;
  const std::string source = dir / "s.bin";
  WriteFile(source, "");
  std::filesystem::resize_file(source, 256 << 20);
  std::atomic<int> dataPackets{0};
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Data") {
      ++dataPackets;
    }
    return UploadService(0)(ARequest);
  });
  TOstrell facade;
  TUploadThread job(facade);
  Prepare(job, server.Port(), source, "s.bin");
  job.Start();
  ASSERT_TRUE(PumpUntil([&] { return dataPackets.load() >= 2; }));
  job.Cancel();
  EXPECT_EQ(job.TransStatus(), tsCancel);
  EXPECT_EQ(FindRequest(server.Requests(), "Eof"), nullptr);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HostileServer, NoTransferWaitsForever) {
  // Each case would block for a minute or for ever without its time-out; with a read
  // time-out of 300 ms each ends with a network failure well within the bound.
  TTempDir dir;
  const std::string big = dir / "big.bin";
  // Larger than every socket buffer between the two ends.
  WriteFile(big, "");
  std::filesystem::resize_file(big, 64 << 20);
  const struct {
    const char* Name;
    bool Upload;
    TFakeServer::THandler Handler;
    std::string Error;
  } cases[] = {
      {"a server that stops reading", true,
       [](const TFakeRequest& ARequest) {
         TFakeReply reply = UploadService(0)(ARequest);
         reply.Stall = ARequest.Command == "Upload";
         return reply;
       },
       "Write timed out."},
      {"a server that trickles empty data packets", false,
       [](const TFakeRequest& ARequest) {
         TFakeReply reply = DownloadService(1000, {})(ARequest);
         if (ARequest.Command == "Download") {
           reply.Trickle = TFakeServer::Response({"Code=0"});
           reply.TrickleEveryMS = 20;
         }
         return reply;
       },
       ""},
      {"a server that answers nothing after the request", false,
       [](const TFakeRequest& ARequest) {
         TFakeReply reply = TFakeServer::Reply({"Code=0"});
         reply.Stall = ARequest.Command == "Download";
         if (reply.Stall) {
           reply.Send.clear();
         }
         return reply;
       },
       "Read timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(c.Handler);
    TOstrell facade;
    std::unique_ptr<TWebSocketThread> job;
    if (c.Upload) {
      job = std::make_unique<TUploadThread>(facade);
    } else {
      job = std::make_unique<TDownloadThread>(facade);
    }
    Prepare(*job, server.Port(), c.Upload ? big : "file.bin", c.Upload ? "big.bin" : dir / "t.bin");
    job->SetAttemptCount(1);
    job->SetReadTimeoutMS(300);
    const auto start = std::chrono::steady_clock::now();
    job->Start();
    ASSERT_TRUE(PumpUntil([&] { return job->Finished(); }, 20000));
    job->WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Network);
    const std::string expected =
        c.Error.empty() ? "no data for 0.3 s from 127.0.0.1:" + std::to_string(server.Port())
                        : c.Error;
    EXPECT_EQ(facade.LastError(), expected);
  }
}

TEST(HostileServer, AnInterruptedDownloadIsContinuedByTheNextJob) {
  const std::string file = RandomBytes(300000, 5);
  TTempDir dir;
  const std::string target = dir / "t.bin";
  WriteFile(target, "an older version");
  // The first connection breaks after 100000 bytes; later ones serve from where asked.
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command != "Download") {
      return TFakeServer::Reply({"Code=0"});
    }
    if (ARequest.Connection == 0) {
      return DownloadService(300000, {file.substr(0, 100000)}, true)(ARequest);
    }
    const int64_t from = std::stoll(LineValue(ARequest, "FileSize"));
    return DownloadService(300000 - from, {file.substr(static_cast<size_t>(from))})(ARequest);
  });
  {
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server.Port(), "file.bin", target);
    job.SetAttemptCount(1);
    job.Start();
    job.WaitFor();
    EXPECT_NE(job.TransStatus(), tsCompleted);
    EXPECT_EQ(ReadFile(target), "an older version");
    EXPECT_EQ(ReadFile(job.PartialPath()), file.substr(0, 100000));
  }
  // A new job (as after Ctrl-C and the same command again) asks from there on.
  TOstrell facade;
  TDownloadThread job(facade);
  Prepare(job, server.Port(), "file.bin", target);
  job.Start();
  job.WaitFor();
  EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
  const auto requests = server.Requests();
  const auto last = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const TFakeRequest& R) { return R.Command == "Download"; });
  ASSERT_NE(last, requests.rend());
  EXPECT_EQ(LineValue(*last, "FileSize"), "100000");
  EXPECT_EQ(ReadFile(target), file);
  EXPECT_FALSE(std::filesystem::exists(job.PartialPath()));
}

// The clean-up of a refused file removes its own empty partial and folder, never a file of
// the target's name plus ".part" (a finished download of the server's "t.bin.part").
TEST(HostileServer, ARefusedDownloadLeavesNoFile) {
  TTempDir dir;
  const std::string target = dir / "t.bin";
  WriteFile(dir / "t.bin.part", "a file of its own");
  TFakeServer server([](const TFakeRequest& ARequest) {
    return ARequest.Command == "Download"
               ? TFakeServer::Reply({"Code=33554436", "Message=no such file"})
               : TFakeServer::Reply({"Code=0"});
  });
  TOstrell facade;
  TDownloadThread job(facade);
  Prepare(job, server.Port(), "missing.bin", target);
  job.SetAttemptCount(1);
  job.Start();
  job.WaitFor();
  EXPECT_EQ(facade.LastError(), "File Not Exist: no such file");
  EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Refused);
  EXPECT_EQ(test::ReadTree(dir.Path()), (test::TTree{{"t.bin.part", "a file of its own"}}));
}

TEST(HostileServer, TwoJobsForOneFileDoNotShareThePartial) {
  // The first job holds the partial while the server keeps it waiting; the second, for the
  // same file, fails at once with a local error instead of writing into it.
  TTempDir dir;
  const std::string target = dir / "t.bin";
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Connection == 0 && ARequest.Command == "Download") {
      TFakeReply stall;
      stall.Stall = true;
      return stall;
    }
    return DownloadService(3, {"abc"})(ARequest);
  });
  TOstrell facade;
  TDownloadThread first(facade);
  Prepare(first, server.Port(), "file.bin", target);
  first.Start();
  ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() >= 3; }));

  TOstrell otherFacade;
  TDownloadThread second(otherFacade);
  Prepare(second, server.Port(), "file.bin", target);
  second.SetAttemptCount(1);
  second.Start();
  second.WaitFor();
  EXPECT_EQ(second.TransStatus(), tsError);
  EXPECT_EQ(otherFacade.LastErrorKind(), TFailureKind::Local);
  EXPECT_EQ(otherFacade.LastError(),
            "Unable to open file \"" + second.PartialPath() + "\": in use by another transfer");
  EXPECT_EQ(server.ConnectionCount(), 1);
  first.Cancel();
  EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace
} // namespace ostrell
