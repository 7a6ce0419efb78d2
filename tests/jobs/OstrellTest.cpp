#include "jobs/JobFixtures.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrell {
namespace {

using test::ClosedPort;
using test::DataSizes;
using test::FindRequest;
using test::LineValue;
using test::PumpUntil;
using test::RandomBytes;
using test::TFakeServer;
using test::TTempDir;
using test::UploadService;
using test::WriteFile;

TEST(Ostrell, SettersKeepTheirRules) {
  TOstrell facade;
  EXPECT_EQ(facade.Status(), EnumTransStatus::Wait);
  EXPECT_EQ(facade.Msg(), "");
  EXPECT_EQ(facade.Progress(), 0);
  EXPECT_EQ(facade.Speed(), 0.0);

  // A change in speed that is too small is dropped: 1.004 differs from the stored 1.0 by 0.004 and
  // is ignored, while 1.02 differs by 0.02 and is taken.
  facade.SetSpeed(1.0);
  facade.SetSpeed(1.004);
  EXPECT_EQ(facade.Speed(), 1.0);
  facade.SetSpeed(1.02);
  EXPECT_EQ(facade.Speed(), 1.02);
  facade.SetSpeed(std::nan(""));
  EXPECT_TRUE(std::isnan(facade.Speed()));
  facade.SetSpeed(5.0); // the difference to NaN is not a number: stored
  EXPECT_EQ(facade.Speed(), 5.0);

  facade.SetProgress(42);
  EXPECT_EQ(facade.Progress(), 42);
  facade.SetStatus(EnumTransStatus::Cancel);
  EXPECT_EQ(facade.Status(), EnumTransStatus::Cancel);
  facade.SetMsg("x");
  EXPECT_EQ(facade.Msg(), "x");
}

TEST(Ostrell, StartsAJobThatUploadsWithTheGivenSettings) {
  TTempDir dir;
  const std::string source = dir / "source.bin";
  WriteFile(source, RandomBytes(20000));
  TFakeServer server(UploadService(0));
  TOstrell facade;
  int changes = 0;
  facade.SetOnChange([&] { ++changes; });
  // Zero means that the job was started, not that the file has arrived; the outcome is known only
  // after the pumping below.
  ASSERT_EQ(facade.TransportFile("127.0.0.1", server.Port(), "abc", "secret",
                                 EnumTransDirection::Upload, 0, source, "remote/x.bin"),
            0);
  ASSERT_TRUE(PumpUntil([&] { return !facade.Busy(); }));
  EXPECT_EQ(facade.Status(), EnumTransStatus::Completed) << facade.LastError();
  EXPECT_EQ(facade.Msg(), "File transmission finished.");
  EXPECT_GE(changes, 4);
  // Done within a second, so no progress report came from the job: completion shows it.
  EXPECT_EQ(facade.Progress(), 100);
  EXPECT_EQ(facade.DoneBytes(), 20000);
  EXPECT_EQ(facade.TotalBytes(), 20000);
  EXPECT_EQ(DataSizes(server), (std::vector<size_t>{8192, 8192, 3616})); // packet size 0
  // FindRequest returns a pointer into this vector, so the vector needs a name that lives as long
  // as upload is used.
  const auto requests = server.Requests();
  const auto* upload = FindRequest(requests, "Upload");
  ASSERT_NE(upload, nullptr);
  // The target is split at its slash: "remote/x.bin" travels as a directory and a bare file name.
  EXPECT_EQ(LineValue(*upload, "DirName"), "remote");
  EXPECT_EQ(LineValue(*upload, "FileName"), "x.bin");
  EXPECT_EQ(requests.front().Flag, 2);
}

TEST(Ostrell, RunsTwoJobsAtOnce) {
  TTempDir dir;
  // The two sizes differ so that the FileSize of each "Eof" tells which job sent it.
  WriteFile(dir / "a.bin", RandomBytes(1000, 1));
  WriteFile(dir / "b.bin", RandomBytes(2000, 2));
  TFakeServer server(UploadService(0));
  TOstrell facade;
  EXPECT_EQ(facade.TransportFile("127.0.0.1", server.Port(), "abc", "pw",
                                 EnumTransDirection::Upload, 131072, dir / "a.bin", "a.bin"),
            0);
  EXPECT_EQ(facade.TransportFile("127.0.0.1", server.Port(), "abc", "pw",
                                 EnumTransDirection::Upload, 131072, dir / "b.bin", "b.bin"),
            0);
  ASSERT_TRUE(PumpUntil([&] { return !facade.Busy(); }));
  EXPECT_EQ(server.ConnectionCount(), 2);
  std::vector<std::string> eofs;
  for (const auto& r : server.Requests()) {
    if (r.Command == "Eof") {
      eofs.push_back(LineValue(r, "FileSize"));
    }
  }
  // Either job may finish first, so the order of arrival is no part of the check.
  std::sort(eofs.begin(), eofs.end());
  EXPECT_EQ(eofs, (std::vector<std::string>{"1000", "2000"}));
}

TEST(Ostrell, ReturnsAtOnceWithoutAServerAndCancelsOnDestruction) {
  TTempDir dir;
  const auto start = std::chrono::steady_clock::now();
  {
    TOstrell facade; // default retry settings: 3 attempts, 15 s apart
    EXPECT_EQ(facade.TransportFile("127.0.0.1", ClosedPort(), "abc", "pw",
                                   EnumTransDirection::Download, 131072, "x.bin", dir / "x.bin"),
              0);
    EXPECT_TRUE(facade.Busy());
    // The first error shows that an attempt has failed with others left, so the block ends with a
    // job still alive.
    ASSERT_TRUE(PumpUntil([&] { return !facade.LastError().empty(); }));
    EXPECT_EQ(facade.LastError(), "Socket Error # 111\r\nConnection refused.");
  } // the job is in its 15 s pause: destruction cancels and joins it
  // The limit lies below the 15 s pause: a destructor that sat the pause out would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Ostrell, CancelAllStopsEveryJobEvenWhenReportsAskForTheJobs) {
  TTempDir dir;
  TOstrell facade;
  // Busy is called from inside a report, so CancelAll must not wait while holding a lock that Busy
  // needs, or both would hang.
  facade.SetOnChange([&] { facade.Busy(); }); // reports arrive while CancelAll waits
  // A source that exists and a closed port: each job fails to connect and then waits out
  // its 15 s pause, so both are still running when CancelAll comes. (A missing source
  // fails at once, attempt after attempt, and may end a job before CancelAll.)
  WriteFile(dir / "some.bin", "abc");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(facade.TransportFile("127.0.0.1", ClosedPort(), "abc", "pw",
                                   EnumTransDirection::Upload, 131072, dir / "some.bin", "x.bin"),
              0);
  }
  // One error is enough to go on: the other job may still be connecting, and CancelAll has to stop
  // it in that state too.
  ASSERT_TRUE(PumpUntil([&] { return !facade.LastError().empty(); }));
  facade.CancelAll();
  // Nothing is pumped in between, so the jobs must have ended by the time CancelAll returns.
  EXPECT_FALSE(facade.Busy());
  EXPECT_EQ(facade.Status(), EnumTransStatus::Cancel);
}

TEST(Ostrell, AJobThatEndsWhileBusyLooksKeepsItsLastState) {
  // A caller that polls Busy() as fast as it can, as the command line does, meets the job's
  // end at any point of the look; whenever Busy() first says no, the state is the job's own
  // last one and never a blank one, which reads as a job that made no attempt.
  TTempDir dir;
  TTransferSettings settings;
  settings.AttemptCount = 1;
  settings.RetryPolicy.NoCountdownAfterLastAttempt = true;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // A facade of its own each round: a state left from the round before would hide a blank.
    TOstrell facade;
    facade.SetSettings(settings);
    ASSERT_EQ(facade.TransportFile("127.0.0.1", ClosedPort(), "abc", "pw",
                                   EnumTransDirection::Download, 131072, "x.bin", dir / "x.bin"),
              0);
    // The job ends just after its last report has run here: between reports the loop only
    // looks, so that the end falls into a look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool busy = true;
    while (busy && std::chrono::steady_clock::now() < deadline) {
      MainThread::CheckSynchronize(0);
      for (int look = 0; busy && look < 100000; ++look) {
        busy = facade.Busy();
      }
    }
    ASSERT_FALSE(facade.Busy());
    const TJobState state = facade.State();
    ASSERT_EQ(state.Attempt, 1);
    ASSERT_EQ(state.Failure.Kind, TFailureKind::Unreachable) << state.Failure.Text;
  }
}

TEST(Ostrell, RefusesWhatNoJobCanDo) {
  TOstrell facade;
  EXPECT_EQ(facade.TransportFile("127.0.0.1", 1, "u", "p", static_cast<EnumTransDirection>(2),
                                 131072, "a", "b"),
            static_cast<int32_t>(0x8000FFFF));
  // A negative packet size is refused, unlike 0, which the upload test above passes and which
  // gives packets of 8192 bytes.
  EXPECT_EQ(
      facade.TransportFile("127.0.0.1", 1, "u", "p", EnumTransDirection::Upload, -1, "a", "b"),
      TOstrell::CIUnexpected);
  EXPECT_LT(TOstrell::CIUnexpected, 0);
  // A refused call leaves no job behind, so nothing has to be pumped or cancelled here.
  EXPECT_FALSE(facade.Busy());
}

} // namespace
} // namespace ostrell
