/*
 * Runs real upload and download jobs against a fake server inside the test process and checks what
 * went over the wire, what ended up on disk and which state and error the job reports. In most
 * tests Prepare points a job at the server's port and RunJob starts it and waits for its end.
 * After that the test reads the requests the server recorded, the job's status and sizes, and the
 * last error kept by the facade the job was built with. The cancel tests start the job themselves,
 * because they need it still running, and pump the main thread until it has got far enough.
 */
#include "jobs/JobFixtures.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <thread>

namespace ostrell {
namespace {

using test::DataBytes;
using test::DataSizes;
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
using test::UploadService;
using test::WriteFile;

// One attempt; the pause after it, which the default retry loop still makes, takes no time.
void Prepare(TWebSocketThread& AJob, const TFakeServer& AServer, const std::string& ASource,
             const std::string& ATarget, uint32_t APacketSize = 131072) {
  // Being static, the clock outlives the jobs that are given it. It is also shared by the tests in
  // this program, so whatever it adds up runs on from one test to the next and no test here should
  // compare its total.
  static test::TFakeJobClock clock;
  test::PrepareJob(AJob, AServer.Port(), ASource, ATarget, APacketSize);
  AJob.SetClock(clock);
}

// The tests do no pumping of their own around this call, so WaitFor has to come back without such
// help. Once it has returned, status, sizes and the facade's error are final and can be compared
// without further waiting.
void RunJob(TWebSocketThread& AJob) {
  AJob.Start();
  AJob.WaitFor();
}

// ---- Upload ------------------------------------------------------------------------------

TEST(UploadThread, SendsTheFileFromTheServersPosition) {
  const std::string content = RandomBytes(300000);
  const struct {
    const char* Name;
    size_t FileSize;
    int64_t Position;
    // The expected payload sizes. From position 0 two full packets carry 262144 bytes and leave
    // 37856 for the third; from 200000 the remaining 100000 fit into one. With nothing left to
    // send there is no packet at all, not an empty one.
    std::vector<size_t> Packets;
  } cases[] = {
      {"from the start", 300000, 0, {131072, 131072, 37856}},
      {"from the middle", 300000, 200000, {100000}},
      {"position = size", 300000, 300000, {}},
      {"empty file", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string source = dir / "source.bin";
    WriteFile(source, content.substr(0, c.FileSize));
    // A fresh server for each case keeps the recorded requests apart. The job is declared last and
    // so destroyed first, while the facade and the server still exist.
    TFakeServer server(UploadService(c.Position));
    TOstrell facade;
    TUploadThread job(facade);
    Prepare(job, server, source, "remote/dir/target.bin");
    RunJob(job);

    EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
    EXPECT_EQ(DataSizes(server), c.Packets);
    // With position = size this gives 300000, and substr accepts an offset equal to the length and
    // returns an empty string. An offset beyond the length would throw, which the min rules out.
    const size_t from = std::min<size_t>(static_cast<size_t>(c.Position), c.FileSize);
    EXPECT_EQ(DataBytes(server), content.substr(from, c.FileSize - from));
    // FindRequest hands back a pointer, so the list it searched stays in a local for as long as
    // that pointer is used.
    const auto requests = server.Requests();
    TStrings commands;
    for (const auto& r : requests) {
      // The number of data packets differs between the cases, so they are left out here. What
      // remains is the same for all four: even an upload without a single data packet is closed
      // with "Eof".
      if (r.Command != "Data") {
        commands.push_back(r.Command);
      }
    }
    EXPECT_EQ(commands, (TStrings{"Active", "Login", "Upload", "Eof"}));
    const TFakeRequest* upload = FindRequest(requests, "Upload");
    // FindRequest gives null when the command was never sent. ASSERT ends the test there, where
    // EXPECT would go on and dereference it.
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(LineValue(*upload, "DirName"), "remote/dir");
    EXPECT_EQ(LineValue(*upload, "FileName"), "target.bin");
    // "Eof" names the size of the whole file, while TransSize counts only this job's bytes: from
    // position 200000 they are 300000 and 100000.
    EXPECT_EQ(LineValue(*FindRequest(requests, "Eof"), "FileSize"), std::to_string(c.FileSize));
    EXPECT_EQ(job.TotalSize(), static_cast<int64_t>(c.FileSize));
    EXPECT_EQ(job.TransSize(), static_cast<int64_t>(c.FileSize - from));
  }
}

// Over TLS the file cannot go from the page cache to the socket, and its packets are sized
// to fill whole records (16 KiB): no short record of a packet's last bytes goes out alone.
TEST(UploadThread, OverTlsThePacketsFillWholeRecords) {
  const test::TTestCertificates& certificates = test::TestCertificates();
  if (!certificates.Made()) {
    GTEST_SKIP() << "the openssl tool made no certificates";
  }
  const std::string content = RandomBytes(300000, 7);
  TTempDir dir;
  const std::string source = dir / "source.bin";
  WriteFile(source, content);
  TFakeServer server(UploadService(0), TTlsContext::Server(certificates.File("server.pem"),
                                                           certificates.File("server.key")));
  TOstrell facade;
  TUploadThread job(facade);
  TTransferSettings settings;
  settings.Port = server.Port();
  settings.UserName = "abc";
  // Here the 131072 bytes cover the whole packet, header included: 131072 - 35 leaves 131037 bytes
  // of payload. Two such packets carry 262074 bytes, so the third has 37926. Without TLS, as the
  // test above shows, the same setting gives payloads of 131072.
  settings.PacketSize = 131072;
  settings.AttemptCount = 1;
  TTlsClientConfig trust;
  trust.CaFile = certificates.File("ca.pem");
  settings.Tls = TTlsContext::Client(trust);
  // Prepare comes first for the clock and the file names; SetSettings then puts its own connection
  // values in place. The other way round, Prepare would have the last word on them.
  Prepare(job, server, source, "target.bin");
  job.SetSettings(settings); // the same server and account, over TLS
  RunJob(job);
  EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
  // A packet's 35 bytes of lengths and header and its payload: 8 records of 16 KiB each.
  EXPECT_EQ(DataSizes(server), (std::vector<size_t>{131037, 131037, 37926}));
  EXPECT_EQ(DataBytes(server), content);
}

TEST(UploadThread, APositionBeyondTheFileFailsAndClosesNothing) {
  // Nothing would be sent from there, and an "Eof" would pass the server's stale partial off
  // as the whole file.
  const struct {
    const char* Name;
    // 300001 is the first position that must fail, since 300000, the size itself, is a valid one
    // in the first upload test. The negative value covers the lower bound.
    int64_t Position;
  } cases[] = {{"one past the end", 300001}, {"far beyond", 99999999}, {"negative", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string source = dir / "source.bin";
    WriteFile(source, RandomBytes(300000));
    TFakeServer server(UploadService(c.Position));
    TOstrell facade;
    TUploadThread job(facade);
    Prepare(job, server, source, "target.bin");
    RunJob(job);
    EXPECT_NE(job.TransStatus(), tsCompleted);
    EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Protocol);
    EXPECT_EQ(facade.LastError(), "Protocol error: the server asked for the file from position " +
                                      std::to_string(c.Position) + ", but it holds 300000 bytes");
    EXPECT_TRUE(DataSizes(server).empty());
    EXPECT_EQ(FindRequest(server.Requests(), "Eof"), nullptr);
  }
}

TEST(UploadThread, AnEmptyTargetTakesTheSourceName) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  WriteFile(source, "tiny");
  TFakeServer server(UploadService(0));
  TOstrell facade;
  TUploadThread job(facade);
  Prepare(job, server, source, "");
  RunJob(job);
  EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
  const auto requests = server.Requests();
  const TFakeRequest* upload = FindRequest(requests, "Upload");
  ASSERT_NE(upload, nullptr);
  // Only the last part of the source path is sent. The local folder does not reach the server,
  // although TargetFileName holds the full path.
  EXPECT_EQ(LineValue(*upload, "DirName"), "");
  EXPECT_EQ(LineValue(*upload, "FileName"), "GirlsLikeYou.mp4");
  EXPECT_EQ(job.TargetFileName(), source); // kept for later attempts
}

TEST(UploadThread, AMissingSourceFailsBeforeTheServerIsAsked) {
  TTempDir dir;
  const std::string source = dir / "missing.bin";
  TFakeServer server(UploadService(0));
  TOstrell facade;
  TUploadThread job(facade);
  Prepare(job, server, source, "x.bin");
  RunJob(job);
  // The job ends in tsError, not in tsRetransporting as after a refused step. The failure kind
  // does not decide this: the /dev/full download below also fails with Local, yet ends in
  // tsRetransporting.
  EXPECT_EQ(job.TransStatus(), tsError);
  EXPECT_EQ(facade.LastError(), "Unable to open file \"" + source + "\"");
  EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Local);
  // Nothing reached the server, so nothing can appear there.
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(UploadThread, ARefusedStepIsReportedWithTheServersText) {
  TTempDir dir;
  WriteFile(dir / "s.bin", "x");
  TFakeServer server([](const TFakeRequest& ARequest) {
    // The refusal comes at the very last step, after the data has been taken. The expected error
    // joins the client's own text for the code with the server's Message.
    if (ARequest.Command == "Eof") {
      return TFakeServer::Reply({"Code=33554440", "Message=size differs"});
    }
    return UploadService(0)(ARequest);
  });
  TOstrell facade;
  TUploadThread job(facade);
  Prepare(job, server, dir / "s.bin", "s.bin");
  RunJob(job);
  EXPECT_EQ(job.TransStatus(), tsRetransporting); // the only attempt failed, then its pause
  EXPECT_EQ(facade.LastError(), "File Size Error: size differs");
}

// ---- Download ----------------------------------------------------------------------------

TEST(DownloadThread, ResumesFromThePartialAndReplacesTheTargetWhenComplete) {
  const std::string file = RandomBytes(300000, 7);
  const struct {
    const char* Name;
    std::string Partial; // what TARGET.part holds before the job ("" for none)
    std::vector<std::string> Packets;
    // The server announces the bytes still to come, not the size of the file: 1000 bytes in the
    // partial and 299000 announced make up the 300000.
    int64_t Announced;
  } cases[] = {
      {"nothing announced", "", {}, 0},
      {"three packets",
       "",
       {file.substr(0, 131072), file.substr(131072, 131072), file.substr(262144)},
       300000},
      {"an empty packet counts nothing", "", {"", file.substr(0, 10)}, 10},
      {"resume after a partial", file.substr(0, 1000), {file.substr(1000)}, 299000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string target = dir / "target.bin";
    // An unrelated file under the target's name: never continued, replaced once complete.
    WriteFile(target, RandomBytes(40000, 99));
    TFakeServer server(DownloadService(c.Announced, c.Packets));
    // The partial is found by the server's port and the remote name as well as by the target, so
    // it can only be written once the server has its port, and it must be there before the job
    // runs.
    if (!c.Partial.empty()) {
      test::WritePartial(server.Port(), "remote/dir/file.bin", target, c.Partial);
    }
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server, "remote/dir/file.bin", target);
    RunJob(job);

    EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
    std::string expected = c.Partial;
    for (const auto& p : c.Packets) {
      expected += p;
    }
    EXPECT_EQ(ReadFile(target), expected);
    EXPECT_FALSE(std::filesystem::exists(job.PartialPath()));
    // Nothing is left beside the target: the partial folder goes once it is empty.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    const auto requests = server.Requests();
    const TFakeRequest* download = FindRequest(requests, "Download");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(LineValue(*download, "DirName"), "remote/dir");
    EXPECT_EQ(LineValue(*download, "FileName"), "file.bin");
    // The request tells the server how many bytes are already held, which is where it has to go
    // on. Without a partial this is 0, even though the target itself holds 40000 unrelated bytes.
    EXPECT_EQ(LineValue(*download, "FileSize"), std::to_string(c.Partial.size()));
    EXPECT_EQ(LineValue(*download, "PacketSize"), "131072");
    // TotalSize includes what the partial already held, TransSize does not: in the resume case
    // they are 300000 and 299000.
    EXPECT_EQ(job.TotalSize(), static_cast<int64_t>(c.Partial.size()) + c.Announced);
    EXPECT_EQ(job.TransSize(), c.Announced);
  }
}

TEST(DownloadThread, AFailedAttemptLeavesTheTargetAsItWasAndKeepsWhatArrived) {
  const std::string a = RandomBytes(1000, 1);
  const std::string b = RandomBytes(1000, 2);
  const std::string old = RandomBytes(40000, 3);
  const struct {
    const char* Name;
    int64_t Announced;
    std::vector<std::string> Packets;
    // In the second case 2000 bytes arrive against 1500 announced. All of a and the first 500
    // bytes of b are kept, and the 500 left over are the ones the error counts.
    std::string Partial; // what stays in the partial ("" for no partial at all)
    std::string Error;
    TFailureKind Kind;
  } cases[] = {
      {"connection lost after two packets",
       3000,
       {a, b},
       a + b,
       "Connection Closed Gracefully.",
       TFailureKind::Network},
      {"more bytes than announced",
       1500,
       {a, b},
       a + b.substr(0, 500),
       "Protocol error: the server sent 500 bytes more than the 1500 it announced",
       TFailureKind::Protocol},
      {"a negative size",
       -5,
       {},
       "",
       "Protocol error: the server announced -5 bytes from offset 0, which no file can hold",
       TFailureKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string target = dir / "target.bin";
    WriteFile(target, old);
    // The last argument makes the server drop the connection after its packets, so the first case
    // loses it at 2000 of 3000 bytes.
    TFakeServer server(DownloadService(c.Announced, c.Packets, true));
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server, "file.bin", target);
    RunJob(job);
    EXPECT_EQ(job.TransStatus(), tsRetransporting);
    EXPECT_EQ(facade.LastError(), c.Error);
    EXPECT_EQ(facade.LastErrorKind(), c.Kind);
    // Arriving bytes go to the partial, and the target is replaced only on completion, so a failed
    // attempt must leave the old content byte for byte.
    EXPECT_EQ(ReadFile(target), old);
    EXPECT_EQ(std::filesystem::exists(job.PartialPath()), !c.Partial.empty());
    if (!c.Partial.empty()) {
      EXPECT_EQ(ReadFile(job.PartialPath()), c.Partial);
    }
  }
}

TEST(DownloadThread, AnOffsetAndSizeBeyondAnyFileFail) {
  // 1 byte in the partial plus INT64_MAX announced cannot be a file.
  TTempDir dir;
  const std::string target = dir / "target.bin";
  // Adding the two sizes would overflow a signed 64-bit integer, so the limit has to be checked
  // without relying on their sum.
  TFakeServer server(DownloadService(INT64_MAX, {}, true));
  test::WritePartial(server.Port(), "file.bin", target, "x");
  TOstrell facade;
  TDownloadThread job(facade);
  Prepare(job, server, "file.bin", target);
  RunJob(job);
  EXPECT_NE(job.TransStatus(), tsCompleted);
  EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Protocol);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DownloadThread, ADeviceTargetTakesTheBytesDirectly) {
  // /dev/null cannot be replaced by a file, and /dev/full refuses every byte.
  const std::string a = RandomBytes(1000, 1);
  {
    TFakeServer server(DownloadService(1000, {a}));
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server, "file.bin", "/dev/null");
    RunJob(job);
    EXPECT_EQ(job.TransStatus(), tsCompleted) << facade.LastError();
  }
  {
    TFakeServer server(DownloadService(1000, {a}));
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server, "file.bin", "/dev/full");
    RunJob(job);
    EXPECT_EQ(job.TransStatus(), tsRetransporting);
    EXPECT_EQ(facade.LastError(), "Write error on /dev/full: No space left on device");
    EXPECT_EQ(facade.LastErrorKind(), TFailureKind::Local);
  }
  // A device is written in place, so no partial folder may turn up beside it as it would beside an
  // ordinary target.
  EXPECT_FALSE(std::filesystem::exists("/dev/.ostrell-partial"));
}

// ---- Cancel --------------------------------------------------------------------------------

TEST(WorkerCancel, ReturnsPromptlyWhereverTheJobIs) {
  // A receive that would block for the whole read time-out.
  {
    TTempDir dir;
    // The server announces 1000 bytes, sends none and keeps the connection open, which leaves the
    // job waiting in its receive.
    TFakeServer server(DownloadService(1000, {}, false, true));
    TOstrell facade;
    TDownloadThread job(facade);
    Prepare(job, server, "file.bin", dir / "t.bin");
    job.Start();
    // Active, Login, Download: the job reports to the main thread on its way there
    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() >= 3; }));
    const auto start = std::chrono::steady_clock::now();
    job.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // No WaitFor comes before this check, so the state has to be final by the time Cancel returns.
    EXPECT_EQ(job.TransStatus(), tsCancel);
  }
  // A countdown of 15 seconds after a refused login.
  {
    TTempDir dir;
    WriteFile(dir / "s.bin", "x");
    TFakeServer server([](const TFakeRequest& ARequest) {
      return ARequest.Command == "Login" ? TFakeServer::Reply({"Code=7", "Message=no"})
                                         : TFakeServer::Reply({"Code=0"});
    });
    TOstrell facade;
    TUploadThread job(facade);
    Prepare(job, server, dir / "s.bin", "s.bin");
    job.SetAttemptIntervalMS(15000);
    job.Start();
    // The error text is the sign that the login has been refused; cancelling earlier would test a
    // different moment.
    ASSERT_TRUE(PumpUntil([&] { return !facade.LastError().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    job.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(job.TransStatus(), tsCancel);
    // Cancelling does not wipe out the reason of the failure that came before it.
    EXPECT_EQ(facade.LastError(), "User or Password error: no");
  }
  // Before the job ever started.
  {
    TOstrell facade;
    TUploadThread job(facade);
    // There is no running thread to wait for here, yet Cancel must return and leave the job
    // cancelled.
    job.Cancel();
    EXPECT_EQ(job.TransStatus(), tsCancel);
  }
}

// Cancel from a thread that is not the main thread while the job reports to the main thread.
TEST(WorkerCancel, FromAnotherThreadWhileTheMainThreadPumps) {
  TTempDir dir;
  TFakeServer server(DownloadService(1000, {}, false, true));
  TOstrell facade;
  TDownloadThread job(facade);
  Prepare(job, server, "file.bin", dir / "t.bin");
  job.Start();
  ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() >= 3; }));
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    job.Cancel();
    done = true;
  });
  // Cancel waits for the job, and the job may be waiting for the main thread to take a report.
  // Joining straight away would block the main thread and could leave all three waiting for each
  // other, so it pumps until the flag is set and joins after that.
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  canceller.join();
  EXPECT_EQ(job.TransStatus(), tsCancel);
}

} // namespace
} // namespace ostrell
