// The real programs against each other: ostrell-server on an ephemeral port of 127.0.0.1,
// ostrell-cli moving files to it and back.
#include "e2e/E2eSupport.h"
#include "jobs/DownloadPartial.h"
#include "support/ChildProcess.h"
#include "support/PtyProcess.h"
#include "support/TestFiles.h"
#include "support/UnansweredListener.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFile;
using test::TChildProcess;
using test::TRun;
using test::WriteFile;

constexpr int CRunTimeoutMS = 120000;
const std::string CUser = "e2e";
const std::string CPassword = "correct horse";

std::string Sha256(const std::string& ABytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(ABytes.data(), ABytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char CHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += CHex[digest[i] >> 4];
    hex += CHex[digest[i] & 0xF];
  }
  return hex;
}

// A scratch directory with the server's root, its accounts and the client's files.
class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = test::MakeScratch("ostrell-e2e", CPassword);
    ASSERT_FALSE(FDir.empty());
    fs::create_directories(FDir / "local");
    ASSERT_TRUE(test::AddAccount(FDir, CUser, CRunTimeoutMS));
    StartServer("127.0.0.1:0");
  }

  void TearDown() override {
    StopServer();
    fs::remove_all(FDir);
  }

  // Starts the server and learns its port from its first line.
  void StartServer(const std::string& AListen) {
    FServer = std::make_unique<TChildProcess>(
        OSTRELL_SERVER_PATH,
        std::vector<std::string>{"--root", (FDir / "root").string(), "--users",
                                 (FDir / "users").string(), "--listen", AListen},
        std::vector<std::string>{}, FDir / "server.out", FDir / "server.err");
    ASSERT_TRUE(FServer->Started());
    const auto line = FServer->FirstLine(30000);
    ASSERT_TRUE(line && line->rfind("listening on ", 0) == 0) << ReadFile(FDir / "server.err");
    FPort = line->substr(line->rfind(':') + 1);
  }

  TRun StopServer(int ASignal = SIGTERM) {
    TRun run;
    if (FServer) {
      FServer->Signal(ASignal);
      run = FServer->Wait(CRunTimeoutMS);
      FServer.reset();
    }
    return run;
  }

  std::vector<std::string> Options(const std::string& APasswordFile = "") const {
    return {"--port",          FPort,
            "--user",          CUser,
            "--password-file", APasswordFile.empty() ? (FDir / "password").string() : APasswordFile,
            "--attempts",      "1",
            "--interval-ms",   "0"};
  }

  TChildProcess StartCli(const std::vector<std::string>& AWords,
                         const std::vector<std::string>& AOptions) {
    std::vector<std::string> args = AOptions;
    args.insert(args.end(), AWords.begin(), AWords.end());
    return TChildProcess(OSTRELL_CLI_PATH, args, {}, FDir / "cli.out", FDir / "cli.err");
  }

  TRun Cli(const std::vector<std::string>& AWords, std::vector<std::string> AOptions = {}) {
    if (AOptions.empty()) {
      AOptions = Options();
    }
    TChildProcess cli = StartCli(AWords, AOptions);
    EXPECT_TRUE(cli.Started());
    return cli.Wait(CRunTimeoutMS);
  }

  // Stops the server in the middle of ACli's run, interrupts the client (which must end
  // within 3 s), lets the server go on, and waits until it has let go of the cancelled
  // connection: until then it still holds the cancelled upload, and a second upload of the
  // name would be refused ("another upload of it is open").
  TRun InterruptWhileTheServerIsStopped(TChildProcess& ACli) {
    FServer->Signal(SIGSTOP);
    const auto signalled = std::chrono::steady_clock::now();
    ACli.Signal(SIGINT);
    const TRun cancelled = ACli.Wait(CRunTimeoutMS);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    FServer->Signal(SIGCONT);
    const auto released =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CRunTimeoutMS);
    while (test::OpenServerConnections(static_cast<uint16_t>(std::stoi(FPort))) > 0) {
      if (std::chrono::steady_clock::now() > released) {
        ADD_FAILURE() << "the server kept the cancelled connection";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cancelled;
  }

  fs::path FDir;
  std::unique_ptr<TChildProcess> FServer;
  std::string FPort;
};

TEST_F(EndToEnd, FilesGoUpAndComeBackUnchanged) {
  const struct {
    const char* Name;
    size_t Size;
  } cases[] = {{"empty.bin", 0}, {"one.bin", 1}, {"small.bin", 300000}, {"large.bin", 64 << 20}};
  fs::create_directories(FDir / "root" / "files");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string content = RandomBytes(c.Size, static_cast<uint32_t>(c.Size));
    const fs::path source = FDir / "local" / c.Name;
    WriteFile(source, content);

    const TRun up = Cli({"upload", source.string(), std::string("files/") + c.Name});
    ASSERT_EQ(up.ExitCode, 0) << up.Err;
    EXPECT_EQ(Sha256(ReadFile(FDir / "root" / "files" / c.Name)), Sha256(content));

    const fs::path back = FDir / "local" / (std::string("back-") + c.Name);
    const TRun down = Cli({"download", std::string("files/") + c.Name, back.string()});
    ASSERT_EQ(down.ExitCode, 0) << down.Err;
    EXPECT_EQ(Sha256(ReadFile(back)), Sha256(content));
  }
}

TEST_F(EndToEnd, ADownloadContinuesAfterAPartialLocalFile) {
  const std::string content = RandomBytes(1000000, 5);
  fs::create_directories(FDir / "root" / "d");
  WriteFile(FDir / "root" / "d" / "f.bin", content);
  const fs::path target = FDir / "local" / "f.bin";
  // What an interrupted run left; an older file under the name itself is only replaced.
  const std::string partial = PartialPath(
      target.string(), PartialFileName("127.0.0.1", std::stoi(FPort), CUser, "d/f.bin"));
  fs::create_directories(target.parent_path() / ".ostrell-partial");
  WriteFile(partial, content.substr(0, 123457));
  WriteFile(target, "an older f.bin");
  const TRun run = Cli({"download", "d/f.bin", target.string()});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Sha256(ReadFile(target)), Sha256(content));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(target.parent_path() / ".ostrell-partial"));
  EXPECT_TRUE(run.Err.ends_with(", continued from 120.6 KiB\n")) << run.Err;
}

// The server dies in the middle of an upload; the client's next attempt, against the
// restarted server, continues where the server's partial of the file ends.
TEST_F(EndToEnd, AnInterruptedUploadContinuesAfterARestart) {
  const std::string content = RandomBytes(64 << 20, 9);
  const fs::path source = FDir / "local" / "big.bin";
  WriteFile(source, content);
  const fs::path stored = FDir / "root" / "big.bin";
  // Until it completes, the upload goes into a hidden partial beside the target.
  const auto partialSize = [&]() -> uintmax_t {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(FDir / "root", error)) {
      if (entry.path().filename().string().starts_with(".ostrell-partial-")) {
        return entry.file_size(error);
      }
    }
    return 0;
  };

  std::vector<std::string> options = Options();
  options[7] = "5"; // --attempts
  // --interval-ms: a refused connect is not tried again, so the restarted server must be
  // listening before the pause of four seconds has run out.
  options[9] = "3000";
  options.insert(options.end(), {"--packet-size", "1024"});
  TChildProcess cli = StartCli({"upload", source.string(), "big.bin"}, options);
  ASSERT_TRUE(cli.Started());

  // Kill the server once part of the file has arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (partialSize() < 1000000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no upload reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string port = FPort;
  StopServer(SIGKILL);
  const uintmax_t kept = partialSize();
  ASSERT_LT(kept, content.size()) << "the upload ended before the server could be stopped";
  EXPECT_FALSE(fs::exists(stored)) << "nothing appears under the name before it is complete";
  StartServer("127.0.0.1:" + port);

  const TRun run = cli.Wait(CRunTimeoutMS);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("attempt 1 of 5 failed: "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("next attempt in "), std::string::npos) << run.Err;
  EXPECT_EQ(Sha256(ReadFile(stored)), Sha256(content));
  EXPECT_EQ(partialSize(), 0u) << "the partial became the file";
}

// Each failure a new user meets first ends at once, with the exit status of its kind, one
// line that says what went wrong and what helps, and nothing that pretends to go on. The
// options are the defaults (three attempts, 15 s apart): a pause would show in the time.
TEST_F(EndToEnd, FailuresEndAtOnceWithTheirStatusAndAHint) {
  WriteFile(FDir / "local" / "x.bin", "x");
  WriteFile(FDir / "wrong", "not the password\n");
  fs::permissions(FDir / "wrong", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(FDir / "root" / "docs");
  const std::string source = (FDir / "local" / "x.bin").string();
  const std::string closedPort = std::to_string(test::ClosedPort());
  const std::string loginHint = "; check the user name and password";
  const std::string closedHint = "; is ostrell-server running on 127.0.0.1:" + closedPort + "?";
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    std::string User;
    bool WrongPassword;
    bool ClosedPort;
    int ExitCode;
    std::string Line; // the one line on stderr, "PORT" for the server's port
  } cases[] = {
      {"wrong password",
       {"upload", source},
       CUser,
       true,
       false,
       4,
       "upload of " + source +
           " failed after 1 attempt: User or Password error: unknown user or wrong password" +
           loginHint},
      {"unknown user",
       {"download", "docs/x.bin", (FDir / "local" / "y.bin").string()},
       "nobody",
       false,
       false,
       4,
       "download of docs/x.bin failed after 1 attempt: User or Password error: unknown user or "
       "wrong password" +
           loginHint},
      {"missing remote file",
       {"download", "docs/gone.bin", (FDir / "local" / "y.bin").string()},
       CUser,
       false,
       false,
       5,
       "download of docs/gone.bin failed after 1 attempt: File Not Exist: \"gone.bin\": No such "
       "file or directory"},
      {"missing remote directory",
       {"upload", source, "nodir/x.bin"},
       CUser,
       false,
       false,
       5,
       "upload of " + source +
           " failed after 1 attempt: Directory Not Exist: no directory \"nodir\": No such file or "
           "directory"},
      {"closed port",
       {"upload", source},
       CUser,
       false,
       true,
       3,
       "upload of " + source + " failed after 1 attempt: Socket Error # 111 Connection refused" +
           closedHint},
      {"listing, wrong password",
       {"ls", "docs"},
       CUser,
       true,
       false,
       4,
       "ostrell-cli: ls failed (server 127.0.0.1:PORT): User or Password error: unknown user or "
       "wrong password" +
           loginHint},
      {"listing, missing directory",
       {"ls", "nodir"},
       CUser,
       false,
       false,
       5,
       "ostrell-cli: ls nodir failed (server 127.0.0.1:PORT): Directory Not Exist: no directory "
       "\"nodir\": No such file or directory"},
      {"listing, closed port",
       {"dirs"},
       CUser,
       false,
       true,
       3,
       "ostrell-cli: dirs failed (server 127.0.0.1:" + closedPort +
           "): Socket Error # 111 Connection refused" + closedHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> options = {
        "--port",          c.ClosedPort ? closedPort : FPort,
        "--user",          c.User,
        "--password-file", (FDir / (c.WrongPassword ? "wrong" : "password")).string()};
    const auto start = std::chrono::steady_clock::now();
    const TRun run = Cli(c.Words, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    std::string line = c.Line;
    if (const size_t at = line.find("PORT"); at != std::string::npos) {
      line.replace(at, 4, FPort);
    }
    EXPECT_EQ(run.Err, line + "\n");
    EXPECT_EQ(run.Err.find("File transmission finished."), std::string::npos);
    EXPECT_EQ(run.Out, "");
    // Three attempts with their pauses would take 48 s; one refused request takes a moment.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_FALSE(fs::exists(FDir / "root" / "x.bin"));
  EXPECT_FALSE(fs::exists(FDir / "local" / "y.bin"));
  EXPECT_FALSE(fs::exists(FDir / "local" / ".ostrell-partial"));
}

TEST_F(EndToEnd, NamesThatLeaveTheRootAreRefused) {
  WriteFile(FDir / "local" / "x.bin", "escape");
  fs::create_directories(FDir / "root" / "in");
  fs::create_symlink(FDir / "local", FDir / "root" / "in" / "link");
  for (const std::string target :
       {"../escaped.bin", "in/link/escaped.bin", "in/../../escaped.bin"}) {
    SCOPED_TRACE(target);
    const TRun run = Cli({"upload", (FDir / "local" / "x.bin").string(), target});
    EXPECT_NE(run.ExitCode, 0);
    // ".." never leaves the client; a link that leads out is the server's to refuse.
    const std::string refusal = target.find("..") != std::string::npos
                                    ? "\"..\": not a name a file can have"
                                    : "Command Parameter Error";
    EXPECT_NE(run.Err.find(refusal), std::string::npos) << run.Err;
  }
  // A leading "/" names the server's root, as with scp: "/tmp" is the root's "tmp".
  const TRun absolute = Cli({"upload", (FDir / "local" / "x.bin").string(), "/tmp/escaped.bin"});
  EXPECT_NE(absolute.ExitCode, 0);
  EXPECT_NE(absolute.Err.find("Directory Not Exist: no directory \"tmp\""), std::string::npos)
      << absolute.Err;
  EXPECT_FALSE(fs::exists(FDir / "escaped.bin"));
  EXPECT_FALSE(fs::exists("/tmp/escaped.bin"));
  EXPECT_FALSE(fs::exists(FDir / "local" / "escaped.bin"));
  const TRun run = Cli({"download", "../password", (FDir / "local" / "stolen").string()});
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(ReadFile(FDir / "local" / "stolen"), "");
}

TEST_F(EndToEnd, ListingsAndDirectoryRequests) {
  const std::string content = RandomBytes(4321, 3);
  WriteFile(FDir / "local" / "a.bin", content);
  const struct {
    std::vector<std::string> Words;
    int ExitCode;
    std::string Out;
  } steps[] = {
      {{"mkdir", "docs"}, 0, ""},
      {{"mkdir", "docs/inner"}, 0, ""},
      {{"dirs", ""}, 0, "docs\n"},
      {{"upload", (FDir / "local" / "a.bin").string(), "docs/a.bin"}, 0, ""},
      {{"ls", "docs"}, 0, "a.bin\ninner/\n"},
      {{"ls", "-l", "docs"}, 0, "-  4321  a.bin\nd     -  inner/\n"},
      {{"ls", "docs/a.bin"}, 0, "docs/a.bin\n"},
      // The old two-word form stops at its folder: nothing named "a.bin" in the root goes.
      {{"rm", "docs", "a.bin"}, 5, ""},
      {{"rm", "docs/a.bin"}, 0, ""},
      {{"ls", "docs"}, 0, "inner/\n"},
      {{"rmdir", "docs/inner"}, 0, ""},
      {{"dirs", "docs"}, 0, ""},
      {{"rmdir", "nothing-here"}, 5, ""},
      {{"mkdir", "-p", "a/b/c", "docs"}, 0, ""},
      {{"rm", "-r", "a"}, 0, ""},
      {{"dirs"}, 0, "docs\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Words.front() + " " + step.Words.back());
    const TRun run = Cli(step.Words);
    EXPECT_EQ(run.ExitCode, step.ExitCode) << run.Err;
    EXPECT_EQ(run.Out, step.Out);
  }
}

TEST_F(EndToEnd, ASuccessEndsWithItsSummary) {
  const std::string content = RandomBytes(3 << 20, 6);
  WriteFile(FDir / "local" / "s.bin", content);
  const TRun up = Cli({"upload", (FDir / "local" / "s.bin").string(), "/"});
  ASSERT_EQ(up.ExitCode, 0) << up.Err;
  const TRun down = Cli({"download", "s.bin", (FDir / "local" / "back.bin").string()});
  ASSERT_EQ(down.ExitCode, 0) << down.Err;
  EXPECT_EQ(Sha256(ReadFile(FDir / "local" / "back.bin")), Sha256(content));
  const std::regex timeAndSpeed(": 3\\.0 MiB in [0-9]+\\.[0-9]{2} s \\([0-9.]+ [KMG]?i?B/s\\)\n");
  EXPECT_TRUE(std::regex_match(up.Err.substr(up.Err.find(':')), timeAndSpeed)) << up.Err;
  EXPECT_TRUE(up.Err.starts_with("uploaded " + (FDir / "local" / "s.bin").string() + ": "))
      << up.Err;
  EXPECT_TRUE(std::regex_match(
      down.Err,
      std::regex("downloaded s\\.bin" +
                 std::string(": 3\\.0 MiB in [0-9]+\\.[0-9]{2} s \\([0-9.]+ [KMG]?i?B/s\\)\n"))))
      << down.Err;
}

// Watches a directory for writes into its files from the moment it is made: made before the
// transfer starts, it cannot miss the first bytes of a transfer that is over in a moment.
class TWriteWatch {
public:
  explicit TWriteWatch(const fs::path& ADir) : FFd(::inotify_init1(IN_CLOEXEC)) {
    if (FFd < 0 || ::inotify_add_watch(FFd, ADir.c_str(), IN_MODIFY) < 0) {
      ADD_FAILURE() << "no inotify on " << ADir;
    }
  }
  ~TWriteWatch() { ::close(FFd); }
  TWriteWatch(const TWriteWatch&) = delete;
  TWriteWatch& operator=(const TWriteWatch&) = delete;
  bool Wait(int AMilliseconds) const {
    pollfd ready{FFd, POLLIN, 0};
    return ::poll(&ready, 1, AMilliseconds) == 1;
  }

private:
  int FFd;
};

// The server stops answering in the middle of an upload; Ctrl-C ends the run at once, and
// the same command, run again, continues where the server's copy ends.
TEST_F(EndToEnd, ACancelledUploadEndsAtOnceAndTheSameCommandContinuesIt) {
  // Far more than the socket buffers between the two hold: the server stops while the
  // client still sends.
  const std::string content = RandomBytes(32 << 20, 7);
  const fs::path source = FDir / "local" / "c.bin";
  WriteFile(source, content);
  const std::vector<std::string> words = {"upload", source.string(), "/"};
  const std::vector<std::string> options = Options();

  const TWriteWatch watch(FDir / "root");
  TChildProcess cli = StartCli(words, options);
  ASSERT_TRUE(cli.Started());
  ASSERT_TRUE(watch.Wait(CRunTimeoutMS)) << "no upload reached the server";
  const TRun cancelled = InterruptWhileTheServerIsStopped(cli);
  EXPECT_EQ(cancelled.ExitCode, 130) << cancelled.Err;
  EXPECT_TRUE(std::regex_search(
      cancelled.Err,
      std::regex("(^|\n)cancelled at [0-9.]+ [KMG]?i?B of 32\\.0 MiB; run the same command again "
                 "to continue\n$")))
      << cancelled.Err;

  const TRun again = Cli(words, options);
  ASSERT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_TRUE(std::regex_match(
      again.Err,
      std::regex("uploaded .*c\\.bin: 32\\.0 MiB in [0-9.:]+( s)? \\([0-9.]+ [KMG]?i?B/s\\), "
                 "continued from [0-9.]+ [KMG]?i?B\n")))
      << again.Err;
  EXPECT_EQ(Sha256(ReadFile(FDir / "root" / "c.bin")), Sha256(content));
}

// ---- Trees ---------------------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

using test::ReadTree;
using test::TTree;
using test::WriteTree;

// Nested directories, empty files, an empty directory, names with blanks and UTF-8, and a
// file of several packets.
const TTree CPhotos = {
    {"a b.txt", RandomBytes(5000, 11)},
    {"empty.bin", ""},
    {"ünï/", ""},
    {"ünï/日本語 ファイル.txt", RandomBytes(300000, 12)},
    {"deep/", ""},
    {"deep/er/", ""},
    {"deep/er/est/", ""},
    {"deep/er/est/x.bin", RandomBytes(10, 13)},
    {"deep/er/other/", ""},
    {"emptydir/", ""},
};

TEST_F(EndToEnd, ATreeGoesUpAndComesBackUnchanged) {
  const fs::path photos = FDir / "local" / "photos";
  WriteTree(photos, CPhotos);
  fs::create_symlink("a b.txt", photos / "link");
  fs::create_directories(FDir / "root" / "backup");
  const std::string inTime = " in [0-9]+\\.[0-9]{2} s\n";

  // The source directory lands inside the target; the link stays behind, with a warning.
  const TRun up = Cli({"upload", "-r", "-j", "3", photos.string(), "backup"});
  ASSERT_EQ(up.ExitCode, 0) << up.Err;
  EXPECT_EQ(ReadTree(FDir / "root" / "backup" / "photos"), CPhotos);
  const std::string warning =
      "ostrell-cli: warning: " + (photos / "link").string() + ": symbolic link not followed\n";
  ASSERT_TRUE(up.Err.starts_with(warning)) << up.Err;
  EXPECT_TRUE(std::regex_match(up.Err.substr(warning.size()),
                               std::regex("uploaded 4 files, 297\\.9 KiB" + inTime)))
      << up.Err;

  fs::create_directories(FDir / "local" / "here");
  const TRun down = Cli({"download", "-r", "/backup/photos/", (FDir / "local" / "here").string()});
  ASSERT_EQ(down.ExitCode, 0) << down.Err;
  EXPECT_EQ(ReadTree(FDir / "local" / "here" / "photos"), CPhotos);
  EXPECT_TRUE(std::regex_match(down.Err, std::regex("downloaded 4 files, 297\\.9 KiB" + inTime)))
      << down.Err;
}

// An administrator's log at the default level: a line per login and per file, each naming
// the client's address and account, nothing of the requests around them.
TEST_F(EndToEnd, AHundredFilesCostTheServersLogAtMostAHundredAndTenLines) {
  const fs::path many = FDir / "local" / "many";
  fs::create_directories(many);
  for (int i = 0; i < 100; ++i) {
    WriteFile(many / ("file" + std::to_string(i)), RandomBytes(1000 + i, static_cast<uint32_t>(i)));
  }
  const TRun up = Cli({"upload", "-r", "-j", "4", many.string(), ""});
  ASSERT_EQ(up.ExitCode, 0) << up.Err;
  ASSERT_EQ(StopServer().ExitCode, 0);
  const std::string log = ReadFile(FDir / "server.err");
  std::printf("%s", log.c_str());
  std::istringstream lines(log);
  size_t count = 0;
  size_t transfers = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A time stamp, then either the server's own line or one of a connection.
    const std::string text = line.substr(line.find(' ') + 1);
    if (text.starts_with("#")) {
      EXPECT_TRUE(std::regex_search(text, std::regex("^#[0-9]+ 127\\.0\\.0\\.1 e2e "))) << text;
    } else {
      EXPECT_TRUE(text.starts_with("serving ") || text == "stopped") << text;
    }
    transfers += text.find(" transfer upload complete ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(transfers, 100u);
  EXPECT_LE(count, 110u) << log;
}

// One file that cannot go among good ones: the good ones go, and the exit status is that of
// the first failure in the order of the command line.
TEST_F(EndToEnd, AMixedResultEndsWithTheStatusOfTheFirstFailure) {
  const fs::path local = FDir / "local";
  for (const char* name : {"good1", "good2", "clash"}) {
    WriteFile(local / name, std::string("content of ") + name);
  }
  fs::create_directories(FDir / "root" / "docs" / "clash"); // an upload of clash is refused
  WriteFile(FDir / "root" / "docs" / "good1", "content of good1");
  WriteFile(FDir / "root" / "docs" / "good2", "content of good2");
  fs::create_directories(local / "in");
  const std::string missing = (local / "missing").string();
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    int ExitCode;
    std::vector<fs::path> Arrived; // each holds "content of " and its name
    std::string Summary;
  } cases[] = {
      {"missing first",
       {"upload", (local / "good1").string(), missing, (local / "good2").string(),
        (local / "clash").string(), "docs"},
       6,
       {FDir / "root" / "docs" / "good1", FDir / "root" / "docs" / "good2"},
       "uploaded 2 files, 32 B in "},
      {"refused first",
       {"upload", (local / "clash").string(), missing, (local / "good2").string(), "docs/"},
       5,
       {FDir / "root" / "docs" / "good2"},
       "uploaded 1 file, 16 B in "},
      {"download, missing on the server",
       {"download", "docs/good1", "docs/gone", "docs/good2", "docs/clash", (local / "in").string()},
       5,
       {local / "in" / "good1", local / "in" / "good2"},
       "downloaded 2 files, 32 B in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const fs::path& path : c.Arrived) {
      if (path.string().starts_with((FDir / "root").string())) {
        fs::remove(path);
      }
    }
    const TRun run = Cli(c.Words);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    for (const fs::path& path : c.Arrived) {
      EXPECT_EQ(ReadFile(path), "content of " + path.filename().string());
    }
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_EQ(lines.size(), 3u) << run.Err; // a line per failure, and the summary
    EXPECT_TRUE(lines[2].starts_with(c.Summary)) << run.Err;
    EXPECT_TRUE(lines[2].ends_with("; 2 failed")) << run.Err;
  }
  EXPECT_EQ(ReadTree(FDir / "root" / "docs" / "clash"), TTree{});
  EXPECT_FALSE(fs::exists(local / "in" / "gone"));
}

// Ctrl-C in the middle of a tree ends the run at once; the same command continues the file it
// broke off, and sends every file again, unless --skip-existing leaves out those whose size
// the target has.
TEST_F(EndToEnd, AnInterruptedTreeContinuesAndSkipsFilesOnlyWhenAsked) {
  // The large file is the first to go: the files of a directory go before its subdirectories.
  const TTree tree = {
      {"a-big.bin", RandomBytes(32 << 20, 21)},
      {"sub/", ""},
      {"sub/b.txt", "the old b"},
      {"sub/c.txt", RandomBytes(1000, 22)},
  };
  const fs::path local = FDir / "local";
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const fs::path source = upload ? local / "photos" : FDir / "root" / "photos";
    const fs::path target =
        upload ? FDir / "root" / "backup" / "photos" : local / "here" / "photos";
    fs::remove_all(source);
    fs::remove_all(target.parent_path());
    WriteTree(source, tree);
    // Made before the run (an existing directory is fine), so that its writes can be watched:
    // the server's target, or the folder where a download keeps its partials.
    const fs::path written = upload ? target : target / ".ostrell-partial";
    fs::create_directories(written);
    const std::vector<std::string> words =
        upload ? std::vector<std::string>{"upload", "-r", "-j", "1", source.string(), "backup"}
               : std::vector<std::string>{"download", "-r",     "-j",
                                          "1",        "photos", (local / "here").string()};

    const TWriteWatch watch(written);
    TChildProcess cli = StartCli(words, Options());
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(watch.Wait(CRunTimeoutMS)) << "no file arrived";
    const TRun cancelled = InterruptWhileTheServerIsStopped(cli);
    EXPECT_EQ(cancelled.ExitCode, 130) << cancelled.Err;
    EXPECT_TRUE(std::regex_search(
        cancelled.Err, std::regex("(^|\n)cancelled after 0 of 3 files \\(0 B\\); run the same "
                                  "command again to continue\n$")))
        << cancelled.Err;

    const std::string verb = upload ? "uploaded" : "downloaded";
    const TRun again = Cli(words);
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_TRUE(
        std::regex_match(again.Err, std::regex(verb + " 3 files, 32\\.0 MiB in [0-9.:]+( s)?, "
                                                      "continued from [0-9.]+ [KMG]?i?B\n")))
        << again.Err;
    EXPECT_EQ(ReadTree(target), tree);

    // Other bytes of the same size: left out when asked, sent again otherwise.
    WriteFile(source / "sub" / "b.txt", "the new b");
    std::vector<std::string> skipping = words;
    skipping.push_back("--skip-existing");
    const TRun skipped = Cli(skipping);
    ASSERT_EQ(skipped.ExitCode, 0) << skipped.Err;
    EXPECT_TRUE(skipped.Err.ends_with("; 3 skipped (same size)\n")) << skipped.Err;
    EXPECT_EQ(ReadFile(target / "sub" / "b.txt"), "the old b");
    const TRun sent = Cli(words);
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    EXPECT_TRUE(sent.Err.starts_with(verb + " 3 files, 32.0 MiB in ")) << sent.Err;
    EXPECT_EQ(ReadFile(target / "sub" / "b.txt"), "the new b");
  }
}

// Several sources and trees go into a directory that exists; anything else is a mistake in
// the command line, found before anything moves.
// Standard input and output, FIFOs both ways, and a file that changes while it is read.
TEST_F(EndToEnd, StreamsGoInOrderAndNeverEndAsAShortSuccess) {
  const std::string content = RandomBytes(700000, 21);
  const fs::path local = FDir / "local";
  WriteFile(local / "in.bin", content);
  // Standard input (here a file, read in order from where it stands).
  {
    TChildProcess cli(
        OSTRELL_CLI_PATH,
        [&] {
          std::vector<std::string> args = Options();
          args.insert(args.end(), {"upload", "-", "from-stdin.bin"});
          return args;
        }(),
        {}, FDir / "cli.out", FDir / "cli.err", local / "in.bin");
    const TRun run = cli.Wait(CRunTimeoutMS);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(ReadFile(FDir / "root" / "from-stdin.bin") == content);
  }
  // A FIFO as the source, fed by a writer that takes its time.
  const fs::path fifo = local / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(content.data(), 100000);
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out.write(content.data() + 100000, static_cast<std::streamsize>(content.size() - 100000));
  });
  TRun run = Cli({"upload", fifo.string(), "from-fifo.bin"});
  writer.join();
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(ReadFile(FDir / "root" / "from-fifo.bin") == content);
  // Standard output and a FIFO as targets get every byte, in order, and no partial.
  run = Cli({"download", "from-fifo.bin", "-"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(run.Out == content) << run.Out.size();
  std::string read;
  std::thread reader([&] { read = ReadFile(fifo); });
  run = Cli({"download", "from-fifo.bin", fifo.string()});
  reader.join();
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(read == content) << read.size();
  EXPECT_FALSE(fs::exists(local / ".ostrell-partial"));
  // "-" is one file, and standard input needs a name on the server.
  EXPECT_EQ(Cli({"upload", "-"}).ExitCode, 2);
  EXPECT_EQ(Cli({"upload", "-r", "-", "x"}).ExitCode, 2);
}

TEST_F(EndToEnd, AProfileNamesTheServerTheAccountAndThePasswordsFile) {
  const fs::path config = FDir / "config";
  fs::create_directories(config / "Ostrell");
  WriteFile(config / "Ostrell" / "servers.ini",
            "; the test's server\n[e2e]\nhost = 127.0.0.1\nport = " + FPort + "\nuser = " + CUser +
                "\npassword = file:" + (FDir / "password").string() +
                "\n[stored]\nhost = 127.0.0.1\npassword = " + CPassword + "\n");
  WriteFile(FDir / "local" / "a.txt", "profile");
  const auto run = [&](const std::vector<std::string>& AArgs) {
    TChildProcess cli(OSTRELL_CLI_PATH, AArgs, {"XDG_CONFIG_HOME=" + config.string()},
                      FDir / "cli.out", FDir / "cli.err");
    return cli.Wait(CRunTimeoutMS);
  };
  const struct {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;
  } cases[] = {
      {{"mkdir", "e2e:docs"}, 0, ""},
      {{"upload", (FDir / "local" / "a.txt").string(), "e2e:docs/"}, 0, ""},
      {{"--profile", "e2e", "ls", "-l", "docs"}, 0, "-  7  a.txt\n"},
      {{"ls", CUser + "@e2e:docs"}, 0, "a.txt\n"},
      {{"--json", "ls", "127.0.0.1:" + FPort + ":", "--user", CUser, "--password-file",
        (FDir / "password").string()},
       0,
       "{\"entries\":[{\"name\":\"docs\",\"type\":\"dir\"}],\"path\":\"\"}\n"},
      // The options given beside a profile win over it.
      {{"--profile", "e2e", "--user", "nobody", "ls"}, 4, ""},
      {{"--profile", "stored", "ls"}, 2, ""},
      {{"--profile", "none", "ls"}, 2, ""},
      {{"e2e:docs/a.txt", "ls"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front() + " " + c.Args.back());
    const TRun result = run(c.Args);
    EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Err;
    EXPECT_EQ(result.Out, c.Out);
    EXPECT_EQ(result.Err.find(CPassword), std::string::npos) << result.Err;
  }
  EXPECT_EQ(ReadFile(FDir / "root" / "docs" / "a.txt"), "profile");
}

TEST_F(EndToEnd, JsonIsParsedBackWithTheBytesOfANameThatIsNotUtf8) {
  fs::create_directories(FDir / "root" / "d");
  WriteFile(FDir / "root" / "d" / "caf\xe9.txt", "12345");
  WriteFile(FDir / "root" / "d" / "ok.txt", "1");
  TRun run = Cli({"--json", "ls", "d"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const nlohmann::json listing = nlohmann::json::parse(run.Out);
  ASSERT_EQ(listing["entries"].size(), 2u);
  const nlohmann::json& odd = listing["entries"][0];
  EXPECT_EQ(odd["name"], "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(odd["name_base64"], "Y2Fm6S50eHQ=");
  EXPECT_EQ(odd["size"], 5);
  EXPECT_EQ(listing["entries"][1]["name"], "ok.txt");
  EXPECT_FALSE(listing["entries"][1].contains("name_base64"));

  WriteFile(FDir / "local" / "up.bin", std::string(1000, 'u'));
  run = Cli({"--json", "upload", (FDir / "local" / "up.bin").string(), "d/"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  nlohmann::json end = nlohmann::json::parse(run.Out);
  EXPECT_EQ(end["command"], "upload");
  EXPECT_EQ(end["files"], 1);
  EXPECT_EQ(end["bytes"], 1000);
  EXPECT_TRUE(end["failures"].empty());
  EXPECT_EQ(end["exit"], 0);

  run = Cli({"--json", "download", "d/missing.bin", (FDir / "local").string()});
  EXPECT_EQ(run.ExitCode, 5);
  end = nlohmann::json::parse(run.Out);
  ASSERT_EQ(end["failures"].size(), 1u);
  EXPECT_EQ(end["failures"][0]["name"], "d/missing.bin");
  EXPECT_EQ(end["failures"][0]["kind"], "Refused");
  EXPECT_EQ(end["failures"][0]["exit"], 5);
}

// On a terminal: a typed password that the server refuses is asked again, three tries in
// all; rm -r asks before it deletes a tree, saying how much goes.
TEST_F(EndToEnd, OnATerminalThePasswordIsAskedAgainAndRmAsksBeforeATreeGoes) {
  const auto terminal = [&](const std::vector<std::string>& AArgs) {
    std::vector<std::string> args = {"--port", FPort, "--user", CUser};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    return std::make_unique<test::TPtyProcess>(OSTRELL_CLI_PATH, args, std::vector<std::string>{},
                                               FDir / "cli.out", "/dev/tty", "/dev/tty");
  };
  fs::create_directories(FDir / "root" / "tree" / "sub");
  WriteFile(FDir / "root" / "tree" / "a.bin", "12345");
  WriteFile(FDir / "root" / "tree" / "sub" / "b.bin", "1");
  {
    auto cli = terminal({"ls"});
    ASSERT_TRUE(cli->WaitFor("Password for " + CUser, CRunTimeoutMS)) << cli->Screen();
    cli->Type("wrong\n");
    ASSERT_TRUE(cli->WaitFor("try again", CRunTimeoutMS)) << cli->Screen();
    cli->Type(CPassword + "\n");
    const TRun run = cli->Wait(CRunTimeoutMS);
    EXPECT_EQ(run.ExitCode, 0) << cli->Screen();
    EXPECT_EQ(ReadFile(FDir / "cli.out"), "tree/\n");
  }
  {
    auto cli = terminal({"ls"});
    // Each answer after its own question: the prompt drops what was typed ahead.
    const auto asked = [&](size_t ATimes) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(CRunTimeoutMS);
      for (;;) {
        const std::string& screen = cli->Screen();
        size_t count = 0;
        for (size_t at = screen.find("Password for"); at != std::string::npos;
             at = screen.find("Password for", at + 1)) {
          ++count;
        }
        if (count >= ATimes || std::chrono::steady_clock::now() > until) {
          return count >= ATimes;
        }
        cli->WaitFor("(a text never shown)", 50);
      }
    };
    for (size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(asked(i)) << cli->Screen();
      cli->Type("wrong\n");
    }
    const TRun run = cli->Wait(CRunTimeoutMS);
    EXPECT_EQ(run.ExitCode, 4) << cli->Screen();
  }
  for (const std::string answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    auto cli = terminal({"rm", "-r", "tree"});
    ASSERT_TRUE(cli->WaitFor("Password for", CRunTimeoutMS)) << cli->Screen();
    cli->Type(CPassword + "\n");
    ASSERT_TRUE(
        cli->WaitFor("delete tree with 2 files (6 B) and 1 folder below it? [y/N]", CRunTimeoutMS))
        << cli->Screen();
    cli->Type(answer + "\n");
    const TRun run = cli->Wait(CRunTimeoutMS);
    EXPECT_EQ(run.ExitCode, 0) << cli->Screen();
    EXPECT_EQ(fs::exists(FDir / "root" / "tree"), answer == "n");
  }
}

TEST_F(EndToEnd, SeveralFilesOrATreeNeedADirectoryToGoInto) {
  const fs::path local = FDir / "local";
  WriteFile(local / "a.bin", "a");
  WriteFile(local / "b.bin", "b");
  WriteFile(local / "photos" / "x.bin", "x");
  WriteFile(local / "file.txt", "not a directory");
  WriteFile(FDir / "root" / "notes.txt", "not a directory");
  WriteFile(FDir / "root" / "docs" / "y.bin", "y");
  const struct {
    std::vector<std::string> Words;
    std::string Error;
  } cases[] = {
      {{"upload", "-r", (local / "photos").string(), "notes.txt"},
       "\"notes.txt\" is not a directory on the server"},
      {{"upload", (local / "a.bin").string(), (local / "b.bin").string(), "nodir"},
       "\"nodir\" is not a directory on the server"},
      {{"upload", "-r", (local / "photos").string(), "nodir/deeper/"},
       "\"nodir/deeper/\" is not a directory on the server"},
      {{"download", "-r", "docs", (local / "file.txt").string()},
       "\"" + (local / "file.txt").string() + "\" is not a local directory"},
      {{"download", "docs/y.bin", "notes.txt", (local / "missing").string()},
       "\"" + (local / "missing").string() + "\" is not a local directory"},
  };
  const TTree root = ReadTree(FDir / "root");
  const TTree before = ReadTree(local);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    const TRun run = Cli(c.Words);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Err, "ostrell-cli: " + c.Error + "\nTry 'ostrell-cli --help'.\n");
  }
  EXPECT_EQ(ReadTree(FDir / "root"), root);
  EXPECT_EQ(ReadTree(local), before);

  // One directory to a name not there yet, in a folder that is: the name becomes its copy.
  fs::create_directories(local / "photos");
  WriteFile(local / "photos" / "x.bin", "x");
  // Its parent must be there: a missing one is the mistake it always was.
  EXPECT_EQ(Cli({"upload", "-r", (local / "photos").string(), "nodir/backup"}).ExitCode, 2);
  const TRun copy = Cli({"upload", "-r", (local / "photos").string(), "backup"});
  EXPECT_EQ(copy.ExitCode, 0) << copy.Err;
  EXPECT_EQ(ReadFile(FDir / "root" / "backup" / "x.bin"), "x");
  EXPECT_FALSE(fs::exists(FDir / "root" / "backup" / "photos"));
}

} // namespace
} // namespace ostrell
