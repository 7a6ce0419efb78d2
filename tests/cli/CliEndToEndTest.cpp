// Runs the real ostrell-cli against a scripted server on 127.0.0.1.

#include "jobs/DownloadPartial.h"
#include "jobs/JobFixtures.h"
#include "net/Packet.h"
#include "ostrell/platform/NameValue.h"
#include "support/ChildProcess.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"
#include "support/UnansweredListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts the ostrell-cli executable as a child process and judges it from outside: by its exit
// code, by what it wrote to stdout and stderr, and by the requests a server object inside the test
// process recorded. The usual path is a handler that scripts the replies, the fixture's Options,
// Run and RunArgs that build the command line and wait for the end, and then the helpers that
// search the recorded requests. Tests that must send a signal, change the port or shorten the wait
// start the child themselves, and those about terminal output go through RunOnTerminal. A handler
// may hold references to a test's local data, so that data has to outlive the server.
extern char** environ;

namespace ostrell {
namespace {

using test::RandomBytes;
using test::ReadFile;
using test::TChildProcess;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TRun;
using test::TUnansweredListener;
using test::UploadService;
using test::WriteFile;

const std::string CPassword = "secret";
const std::string CPasswordDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69"; // MD5 of "secret"
// Upper bound for a run that hangs, in milliseconds. It is also the limit for waiting until the
// server has seen a certain request, and it is far above CCancelBound, so a slow cancel fails its
// own check instead of this one.
constexpr int CRunTimeoutMS = 60000;
// Not a multiple of the packet size, so a transfer ends with a short packet. In the summary line
// it reads as 300000 / 1024 = 292.97, rounded to "293.0 KiB"; the expected texts must change
// together with this value.
constexpr size_t CFileSize = 300000;
constexpr size_t CPacketSize = 131072;

// An absent line gives "(missing)", which keeps it apart from a line that is there with nothing
// after the "=", such as "DirName=", whose value is the empty string. Passing an absent number on
// to std::stoul throws.
std::string Value(const TFakeRequest& ARequest, std::string_view AName) {
  return std::string(FindValue(ARequest.Lines, AName).value_or("(missing)"));
}

// Returns the first match in the order of the vector, or nullptr. The pointer goes into ARequests,
// so callers keep the vector in a local variable for as long as they use the result.
const TFakeRequest* Find(const std::vector<TFakeRequest>& ARequests, std::string_view ACommand) {
  for (const TFakeRequest& request : ARequests) {
    if (request.Command == ACommand) {
      return &request;
    }
  }
  return nullptr;
}

// Sends the server's file AContent from the offset asked for, in packets of the size asked
// for; every other request is answered with success.
TFakeServer::THandler ServeFile(const std::string& AContent) {
  // The content is captured by reference, which avoids a copy of the file but requires the
  // caller's string to live as long as the handler and the server that uses it.
  return [&AContent](const TFakeRequest& ARequest) {
    if (ARequest.Command != "Download") {
      return TFakeServer::Reply({"Code=0"});
    }
    // For "Download" the client puts the number of bytes it already holds into "FileSize", so this
    // is the position to continue from.
    const size_t offset = std::stoul(Value(ARequest, "FileSize"));
    const size_t packet = std::stoul(Value(ARequest, "PacketSize"));
    // An offset at or past the end gives an empty rest; calling substr with an offset beyond the
    // size would throw.
    const std::string rest = offset < AContent.size() ? AContent.substr(offset) : std::string();
    TFakeReply reply;
    // Two answers come before the data. The second announces the bytes still to come and not the
    // size of the whole file: with 300000 bytes and an offset of 100000 it says 200000.
    reply.Send = TFakeServer::Response({"Code=0"}) +
                 TFakeServer::Response({"Code=0", "FileSize=" + std::to_string(rest.size())});
    // The last packet carries what is left, since substr stops at the end of the string, and an
    // empty rest sends no packet. The step is the client's own packet size, which has to be above
    // zero for the loop to advance.
    for (size_t at = 0; at < rest.size(); at += packet) {
      reply.Send += TFakeServer::Response({"Code=0"}, rest.substr(at, packet));
    }
    return reply;
  };
}

// A newline ends a line and does not start another, so "a\n" is one line and an empty text is
// none. Text after the last newline still counts as a line, and empty lines in between are kept,
// so the tests that count lines notice stray blank ones.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = AText.find('\n'); end != std::string::npos; end = AText.find('\n', start)) {
    lines.push_back(AText.substr(start, end - start));
    start = end + 1;
  }
  if (start < AText.size()) {
    lines.push_back(AText.substr(start));
  }
  return lines;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a directory. The
// cases looped over inside one test do share it, and clean up between them where that matters.
class CliEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters in place, so it needs a modifiable
    // string, and the result is read back from that same string.
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrell-cli-XXXXXX").string();
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown. FDir is
    // then empty, and remove_all on an empty path removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // The order matters: the tests that aim at another port overwrite element 3, the value after
  // "--port". One attempt with no pause makes a failure end the run at once unless a test asks for
  // more.
  std::vector<std::string> Options(const TFakeServer& AServer) const {
    return {"--server",      "127.0.0.1", "--port",        std::to_string(AServer.Port()),
            "--user",        "alice",     "--attempts",    "1",
            "--interval-ms", "0",         "--packet-size", std::to_string(CPacketSize)};
  }

  TRun Run(const TFakeServer& AServer, const std::vector<std::string>& AWords,
           const std::vector<std::string>& AMoreOptions = {}) {
    // Extra options come after the defaults and before the command. Where an option is given twice
    // the program takes the later one, so {"--attempts", "3"} overrides the "1" from Options.
    std::vector<std::string> args = Options(AServer);
    args.insert(args.end(), AMoreOptions.begin(), AMoreOptions.end());
    args.insert(args.end(), AWords.begin(), AWords.end());
    return RunArgs(args);
  }

  // Passes the arguments exactly as given, without the defaults from Options, which is what the
  // usage tests need.
  TRun RunArgs(const std::vector<std::string>& AArgs) {
    TChildProcess process(OSTRELL_CLI_PATH, AArgs, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr");
    if (!process.Started()) {
      // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
      // without ending the test, and the caller goes on with an empty result.
      ADD_FAILURE() << "cannot start " << OSTRELL_CLI_PATH;
      return {};
    }
    return process.Wait(CRunTimeoutMS);
  }

  std::filesystem::path FDir;
};

// The protocol carries the digest, so the login is compared with that and not with the password
// itself. The fatal check inside returns from this helper only; the calling test continues.
void ExpectLoggedInAsAlice(const std::vector<TFakeRequest>& ARequests) {
  const TFakeRequest* login = Find(ARequests, "Login");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(Value(*login, "UserName"), "alice");
  EXPECT_EQ(Value(*login, "Password"), CPasswordDigest);
}

void ExpectPasswordNotShown(const TRun& ARun) {
  EXPECT_EQ(ARun.Out.find(CPassword), std::string::npos);
  EXPECT_EQ(ARun.Err.find(CPassword), std::string::npos);
}

// AErr ends with the summary line "<AHead><seconds> s (<speed>/s)<ATail>": the time and the
// speed are the run's own.
void ExpectSummary(const std::string& AErr, const std::string& AHead, const std::string& ATail) {
  // The search runs from the end, so an earlier occurrence of the same words does not hide the
  // final one.
  const size_t at = AErr.rfind(AHead);
  ASSERT_NE(at, std::string::npos) << AErr;
  // The head has to begin a line; the same words in the middle of another message would not count
  // as a summary.
  EXPECT_TRUE(at == 0 || AErr[at - 1] == '\n') << AErr;
  // All that follows the head has to match the pattern, including one newline at the very end, so
  // nothing may be printed after the summary. A rest such as "0.05 s (5.6 MiB/s)\n" passes when
  // ATail is empty.
  const std::string rest = AErr.substr(at + AHead.size());
  EXPECT_TRUE(std::regex_match(
      rest, std::regex("[0-9]+\\.[0-9][0-9] s \\([0-9.]+ [KMG]?i?B/s\\)" +
                       std::regex_replace(ATail, std::regex("[().]"), "\\$&") + "\n")))
      << AErr;
  // This sentence belongs to the texts of the job, which must not appear next to the summary.
  EXPECT_EQ(AErr.find("File transmission finished."), std::string::npos);
}

TEST_F(CliEndToEnd, UploadSendsTheWholeFileAndEndsWithItsSize) {
  const std::string content = RandomBytes(CFileSize, 1);
  WriteFile(FDir / "local.bin", content);
  const TFakeServer server(UploadService(0));

  const TRun run = Run(server, {"upload", (FDir / "local.bin").string(), "docs/remote.bin"});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<TFakeRequest> requests = server.Requests();
  ExpectLoggedInAsAlice(requests);
  const TFakeRequest* upload = Find(requests, "Upload");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->Flag, 0x02);
  EXPECT_EQ(Value(*upload, "DirName"), "docs");
  EXPECT_EQ(Value(*upload, "FileName"), "remote.bin");
  std::string sent;
  std::vector<size_t> sizes;
  // The payloads are joined in the order of arrival, so a packet that is lost, repeated or swapped
  // shows up as different content.
  for (const TFakeRequest& request : requests) {
    if (request.Command == "Data") {
      sent += request.Payload;
      sizes.push_back(request.Payload.size());
    }
  }
  // 300000 bytes in packets of 131072: two full ones make 262144, and 37856 remain for the third.
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 131072, 37856}));
  // The strings are compared inside EXPECT_TRUE so that a failure prints the short message and not
  // 300000 random bytes twice.
  EXPECT_TRUE(sent == content) << "the data packets do not carry the file";
  ASSERT_FALSE(requests.empty());
  // "Eof" has to be the last request of all, after every data packet, and it states the size of
  // the whole file.
  EXPECT_EQ(requests.back().Command, "Eof");
  EXPECT_EQ(Value(requests.back(), "FileSize"), "300000");
  // Not a terminal: no bar, no texts of the job, one summary line.
  ExpectSummary(run.Err, "uploaded " + (FDir / "local.bin").string() + ": 293.0 KiB in ", "");
  EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
  ExpectPasswordNotShown(run);
}

// A tree runs on as many connections as it has sessions: the preparation's own carries files
// too, and the others log in while it makes the directories.
TEST_F(CliEndToEnd, ATreeUploadOpensOneConnectionPerSession) {
  const std::filesystem::path tree = FDir / "tree";
  // The files lie one level down, so the run has a directory to make on the server before it can
  // send them.
  std::filesystem::create_directories(tree / "sub");
  // More files than sessions: with three connections for five files, at least one connection has
  // to carry several.
  for (int i = 0; i < 5; ++i) {
    WriteFile(tree / "sub" / ("f" + std::to_string(i)), "file " + std::to_string(i));
  }
  const TFakeServer server(UploadService(0));

  const TRun run = Run(server, {"upload", "-r", "-j", "3", tree.string()});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  // The count is exact. A separate connection just for preparing the tree would make it four, and
  // a connection per file at least five.
  EXPECT_EQ(server.ConnectionCount(), 3);
  size_t uploads = 0;
  size_t logins = 0;
  for (const TFakeRequest& request : server.Requests()) {
    uploads += request.Command == "Upload" ? 1 : 0;
    logins += request.Command == "Login" ? 1 : 0;
  }
  EXPECT_EQ(uploads, 5u);
  EXPECT_EQ(logins, 3u);
}

// The requests of each connection, in order, data packets left out.
std::vector<std::vector<std::string>> CommandsPerConnection(const TFakeServer& AServer) {
  std::vector<std::vector<std::string>> commands(static_cast<size_t>(AServer.ConnectionCount()));
  for (const TFakeRequest& request : AServer.Requests()) {
    if (request.Command != "Data") {
      commands.at(static_cast<size_t>(request.Connection)).push_back(request.Command);
    }
  }
  return commands;
}

// A tree upload's sessions cost no round trip for their logins: each connection's first
// request leaves right behind its login, the first one's look at the target included, and
// none asks whether it is alive.
TEST_F(CliEndToEnd, ATreeUploadsSessionsSendTheirFirstRequestBehindTheLogin) {
  const std::filesystem::path tree = FDir / "tree";
  std::filesystem::create_directories(tree / "sub");
  for (int i = 0; i < 8; ++i) {
    WriteFile(tree / (i % 2 == 0 ? "sub" : ".") / ("f" + std::to_string(i)),
              "file " + std::to_string(i));
  }
  const TFakeServer::THandler upload = UploadService(0);
  const TFakeServer server([&](const TFakeRequest& ARequest) {
    TFakeReply reply = upload(ARequest);
    if (ARequest.Command == "Login") {
      // Held until the connection's next request is in: a client that waited for this
      // answer first would show it, and cost the run 5 s per session.
      reply.WaitForNextMS = 5000;
    } else if (ARequest.Command == "Dir") {
      reply = TFakeServer::Reply({"Code=0", "Item=dest"});
    }
    return reply;
  });

  const TRun run = Run(server, {"upload", "-r", "-j", "4", tree.string(), "dest/"});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::vector<std::string>> commands = CommandsPerConnection(server);
  ASSERT_EQ(commands.size(), 4u);
  size_t uploads = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_GE(commands[i].size(), 2u);
    EXPECT_EQ(commands[i][0], "Login");
    // The first session looks at the target, the others carry a file at once.
    EXPECT_EQ(commands[i][1], i == 0 ? "Dir" : "Upload");
    EXPECT_EQ(std::count(commands[i].begin(), commands[i].end(), "Login"), 1);
    EXPECT_EQ(std::count(commands[i].begin(), commands[i].end(), "Active"), 0);
    uploads += static_cast<size_t>(std::count(commands[i].begin(), commands[i].end(), "Upload"));
  }
  EXPECT_EQ(uploads, 8u);
  for (const TFakeRequest& request : server.Requests()) {
    if (request.Command == "Login") {
      EXPECT_TRUE(request.NextBeforeAnswer)
          << "connection " << request.Connection << " waited for the login's answer";
    }
  }
  EXPECT_EQ(Value(*Find(server.Requests(), "Dir"), "ParentDir"), "");
}

// The server's folder "t" of AFiles files "f0", "f1", ... of 6 bytes ("file00", "file01", ...):
// its listings, and each download answered once; every other request is granted.
TFakeReply ServeSmallTree(int AFiles, const TFakeRequest& ARequest) {
  if (ARequest.Command == "Dir") {
    return TFakeServer::Reply({"Code=0", Value(ARequest, "ParentDir") == "" ? "Item=t" : "X=y"});
  }
  if (ARequest.Command == "FileList") {
    TStrings lines = {"Code=0"};
    if (Value(ARequest, "DirName") == "t") {
      for (int i = 0; i < AFiles; ++i) {
        lines.push_back("Item=f" + std::to_string(i) + "\x01" + "6");
      }
    }
    return TFakeServer::Reply(lines);
  }
  if (ARequest.Command != "Download") {
    return TFakeServer::Reply({"Code=0"});
  }
  const std::string number = Value(ARequest, "FileName").substr(1);
  const std::string content = "file" + std::string(2 - number.size(), '0') + number;
  return TFakeReply{TFakeServer::Response({"Code=0"}) +
                    TFakeServer::Response({"Code=0", "FileSize=6"}) +
                    TFakeServer::Response({"Code=0"}, content)};
}

// A tree download opens its other sessions while it walks the server's tree: their first
// downloads leave right behind their logins, and the bytes still land in the right files.
TEST_F(CliEndToEnd, ATreeDownloadsOpenedSessionsSendTheirFirstRequestBehindTheLogin) {
  constexpr int CFiles = 12;
  const TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = ServeSmallTree(CFiles, ARequest);
    if (ARequest.Command == "Login") {
      // The walk's own session waits for its login; those opened beside it need not.
      reply.WaitForNextMS = ARequest.Connection > 0 ? 5000 : 0;
    }
    return reply;
  });
  std::filesystem::create_directories(FDir / "dl");

  const TRun run = Run(server, {"download", "-r", "-j", "4", "t", (FDir / "dl").string() + "/"});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  for (int i = 0; i < CFiles; ++i) {
    EXPECT_EQ(ReadFile(FDir / "dl" / "t" / ("f" + std::to_string(i))),
              (i < 10 ? "file0" : "file") + std::to_string(i));
  }
  const std::vector<std::vector<std::string>> commands = CommandsPerConnection(server);
  ASSERT_EQ(commands.size(), 4u);
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_GE(commands[i].size(), 1u);
    EXPECT_EQ(commands[i][0], "Login");
    EXPECT_EQ(std::count(commands[i].begin(), commands[i].end(), "Login"), 1);
    if (i > 0 && commands[i].size() > 1) {
      EXPECT_EQ(commands[i][1], "Download");
    }
  }
  for (const TFakeRequest& request : server.Requests()) {
    if (request.Command == "Login" && request.Connection > 0) {
      EXPECT_TRUE(request.NextBeforeAnswer)
          << "connection " << request.Connection << " waited for the login's answer";
    }
  }
}

// A refused login ends a tree upload before anything is planned or made, in the same words
// and with the same status whether the login's answer came alone (the target is the root,
// nothing to look at) or ahead of the look at the target; and the login is tried once.
TEST_F(CliEndToEnd, ATreeUploadWhoseLoginIsRefusedEndsThereInOneLine) {
  const std::filesystem::path tree = FDir / "tree";
  std::filesystem::create_directories(tree / "sub");
  for (int i = 0; i < 4; ++i) {
    WriteFile(tree / "sub" / ("f" + std::to_string(i)), "file " + std::to_string(i));
  }
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Login") {
      return TFakeServer::Reply({"Code=7", "Message=no such user"});
    }
    return TFakeServer::Reply({"Code=0", "Item=dest"});
  });
  const std::string line =
      "ostrell-cli: upload failed (server 127.0.0.1:" + std::to_string(server.Port()) +
      "): User or Password error: no such user; check the user name and "
      "password\n";
  const struct {
    const char* Target;
    std::vector<std::string> Commands; // what the server got, in order
  } cases[] = {
      {"/", {"Login"}},
      {"dest/", {"Login", "Dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const size_t before = server.Requests().size();
    const TRun run = Run(server, {"upload", "-r", "-j", "4", tree.string(), c.Target});
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_EQ(run.Err, line);
    const std::vector<TFakeRequest> all = server.Requests();
    std::vector<std::string> commands;
    for (size_t i = before; i < all.size(); ++i) {
      commands.push_back(all[i].Command);
    }
    EXPECT_EQ(commands, c.Commands);
    ExpectPasswordNotShown(run);
  }
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(CliEndToEnd, DownloadContinuesAfterWhatThePartialFileHolds) {
  const std::string content = RandomBytes(CFileSize, 2);
  // Not a multiple of a packet size, so the run has to continue at the exact byte. The remaining
  // 200000 bytes arrive in packets of 65536 as three full ones and a last one of 3392.
  constexpr size_t held = 100000;
  // The server has to exist before the partial file can be named, because its port is part of that
  // name, along with the host, the user and the remote path.
  const TFakeServer server(ServeFile(content));
  // What an interrupted run left; the older file under the name itself is replaced.
  const std::string partial =
      PartialPath((FDir / "local.bin").string(),
                  PartialFileName("127.0.0.1", server.Port(), "alice", "docs/remote.bin"));
  // The program looks for partial files in this directory beside the target, so it has to be there
  // before the file is written.
  std::filesystem::create_directories(FDir / ".ostrell-partial");
  WriteFile(partial, content.substr(0, held));
  WriteFile(FDir / "local.bin", "an older version");

  // A packet size of its own, to see that the option reaches the request.
  const TRun run = Run(server, {"download", "docs/remote.bin", (FDir / "local.bin").string()},
                       {"--packet-size=65536"});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<TFakeRequest> requests = server.Requests();
  ExpectLoggedInAsAlice(requests);
  const TFakeRequest* download = Find(requests, "Download");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->Flag, 0x03);
  EXPECT_EQ(Value(*download, "DirName"), "docs");
  EXPECT_EQ(Value(*download, "FileName"), "remote.bin");
  // The offset asked for equals the length of the partial file. Asking for 0 would mean that the
  // held bytes were ignored and fetched again.
  EXPECT_EQ(Value(*download, "FileSize"), std::to_string(held));
  // Options has already given 131072 as a separate word. Seeing 65536 here shows both that the
  // "--name=value" form is understood and that the later value wins.
  EXPECT_EQ(Value(*download, "PacketSize"), "65536");
  const std::string local = ReadFile(FDir / "local.bin");
  // The size is compared first because its failure message shows two readable numbers, while the
  // content check only says that the bytes differ.
  EXPECT_EQ(local.size(), content.size());
  EXPECT_TRUE(local == content) << "the local file does not hold the server's file";
  ExpectPasswordNotShown(run);
}

TEST_F(CliEndToEnd, RefusedLoginFailsNamingTheServer) {
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Login") {
      return TFakeServer::Reply({"Code=7", "Message=no such user"});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  WriteFile(FDir / "local.bin", "abc");

  // The default three attempts: a refused login is not tried again, and quiet or not the
  // one line is all there is.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    // One server stays up for both passes and keeps recording, so the requests of the first run
    // have to be skipped when the second is judged.
    const size_t before = server.Requests().size();
    const TRun run = Run(server, {"upload", (FDir / "local.bin").string()},
                         quiet ? std::vector<std::string>{"--attempts", "3", "--quiet"}
                               : std::vector<std::string>{"--attempts", "3"});
    // A refused login has an exit code of its own: 4 here, against 5 for a request refused after a
    // successful login.
    EXPECT_EQ(run.ExitCode, 4);
    // The whole of stderr is compared, so a further line would fail the test. The count says "1
    // attempt" although three were allowed.
    EXPECT_EQ(run.Err, "upload of " + (FDir / "local.bin").string() +
                           " failed after 1 attempt: User or Password error: no such user; check "
                           "the user name and password\n");
    const std::vector<TFakeRequest> all = server.Requests();
    // Copies the part recorded since the run began. Counting logins over everything would give 2
    // in the second pass.
    const std::vector<TFakeRequest> requests(all.begin() + static_cast<ptrdiff_t>(before),
                                             all.end());
    EXPECT_EQ(Find(requests, "Upload"), nullptr);
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const TFakeRequest& ARequest) { return ARequest.Command == "Login"; }),
        1);
    ExpectPasswordNotShown(run);
  }
}

TEST_F(CliEndToEnd, RequestCommandsSendTheirLinesAndPrintTheAnswer) {
  const struct {
    std::vector<std::string> Words;
    std::string Command;
    std::vector<std::string> Lines; // the request's lines after "Command"
    TStrings Answer;
    std::string Out;
  } cases[] = {
      {{"ls", "-l", "docs"},
       "FileList",
       {"DirName=docs"},
       {"Code=0",
        "Item=a.txt\x01"
        "12",
        "Item=x=y.bin\x01"
        "300000"},
       "-      12  a.txt\n-  300000  x=y.bin\n"},
      {{"dirs", ""}, "Dir", {"ParentDir="}, {"Code=0", "Item=docs", "Item=img"}, "docs\nimg\n"},
      {{"mkdir", "docs/new"}, "CreateDir", {"ParentDir=docs", "DirName=new"}, {"Code=0"}, ""},
      {{"rmdir", "docs/old"}, "DeleteDir", {"ParentDir=docs", "DirName=old"}, {"Code=0"}, ""},
      {{"rm", "docs/b c.txt"}, "DeleteFile", {"DirName=docs", "Item=b c.txt"}, {"Code=0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words.front());
    const TFakeServer server([&c](const TFakeRequest& ARequest) {
      return TFakeServer::Reply(ARequest.Command == c.Command ? c.Answer : TStrings{"Code=0"});
    });
    const TRun run = Run(server, c.Words);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, c.Out);
    const std::vector<TFakeRequest> requests = server.Requests();
    ExpectLoggedInAsAlice(requests);
    const TFakeRequest* request = Find(requests, c.Command);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->Flag, 0x02);
    const TStrings lines(request->Lines.begin() + 2, request->Lines.end());
    EXPECT_EQ(lines, c.Lines);
  }
}

TEST_F(CliEndToEnd, RefusedRequestFailsNamingTheServer) {
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "CreateDir") {
      return TFakeServer::Reply({"Code=33554434", "Message=exists"});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  const TRun run = Run(server, {"mkdir", "docs/new"});
  EXPECT_EQ(run.ExitCode, 5);
  EXPECT_EQ(run.Err, "ostrell-cli: mkdir docs/new failed (server 127.0.0.1:" +
                         std::to_string(server.Port()) + "): Create Directory Failed: exists\n");
}

TEST_F(CliEndToEnd, UsageMistakesSayWhatIsWrongInAFewLines) {
  const struct {
    std::vector<std::string> Args;
    std::string First; // the first line on stderr
  } cases[] = {
      {{}, "Usage: ostrell-cli [OPTIONS] COMMAND WORDS... [OPTIONS]"},
      {{"--user", "u", "--attempts", "0", "ls"},
       "ostrell-cli: --attempts: \"0\" is not a number from 1 to 65535"},
      {{"--user", "u", "--bogus", "ls"}, "ostrell-cli: unknown option \"--bogus\""},
      {{"--user", "u", "--port", "0", "ls"},
       "ostrell-cli: --port: \"0\" is not a number from 1 to 65535"},
      {{"--user", "u", "cp", "a", "b"}, "ostrell-cli: unknown command \"cp\""},
      {{"--user", "u", "download", "docs/"},
       "ostrell-cli: download takes a server file, not the directory \"docs/\""},
      {{"--user", "u", "mkdir", "-r", "x"},
       "ostrell-cli: -r goes with upload, download and rm only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.First);
    const TRun run = RunArgs(c.Args);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 3u) << run.Err;
    EXPECT_EQ(lines.front(), c.First);
    EXPECT_EQ(lines.back(), "Try 'ostrell-cli --help'.");
  }

  // A directory without -r, and a local file that is not there: said before any connection.
  const TRun directory = RunArgs({"--user", "u", "upload", FDir.string()});
  EXPECT_EQ(directory.ExitCode, 2);
  EXPECT_EQ(Lines(directory.Err).front(),
            "ostrell-cli: " + FDir.string() + " is a directory; use -r");
  const TRun missing = RunArgs({"--user", "u", "upload", (FDir / "missing.bin").string()});
  EXPECT_EQ(missing.ExitCode, 6);
  EXPECT_EQ(missing.Err, "upload of " + (FDir / "missing.bin").string() +
                             " failed: Unable to open file \"" + (FDir / "missing.bin").string() +
                             "\": No such file or directory\n");

  const TRun help = RunArgs({"ls", "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Err, "");
  EXPECT_NE(help.Out.find("\nExit status:\n  0    done\n"), std::string::npos) << help.Out;
}

TEST_F(CliEndToEnd, RemotePathFormsReachTheServerRelativeToTheRoot) {
  const struct {
    std::vector<std::string> Words;
    std::string Command;
    std::vector<std::string> Lines; // the request's lines after "Command"
  } cases[] = {
      {{"ls"}, "FileList", {"DirName="}},
      {{"ls", "/"}, "FileList", {"DirName="}},
      {{"ls", "."}, "FileList", {"DirName="}},
      {{"ls", "/docs/"}, "FileList", {"DirName=docs"}},
      {{"dirs"}, "Dir", {"ParentDir="}},
      {{"dirs", "/docs/sub"}, "Dir", {"ParentDir=docs/sub"}},
      {{"mkdir", "/new"}, "CreateDir", {"ParentDir=", "DirName=new"}},
      {{"rmdir", "/docs/old/"}, "DeleteDir", {"ParentDir=docs", "DirName=old"}},
      {{"rm", "./docs/a.txt"}, "DeleteFile", {"DirName=docs", "Item=a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words.size() > 1 ? c.Words.front() + " " + c.Words[1] : c.Words.front());
    const TFakeServer server;
    const TRun run = Run(server, c.Words);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const std::vector<TFakeRequest> requests = server.Requests();
    const TFakeRequest* request = Find(requests, c.Command);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(TStrings(request->Lines.begin() + 2, request->Lines.end()), c.Lines);
  }
}

// A server that answers every download twice keeps no step with requests in a row: the
// files still arrive whole, each with its own bytes, and -v says once that the downloads went
// one request at a time.
TEST_F(CliEndToEnd, AServerOutOfStepWithAWindowIsToldOnceInVerboseOutput) {
  constexpr int CFiles = 12;
  const TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = ServeSmallTree(CFiles, ARequest);
    // The first connection repeats every answer; the ones after it keep step.
    if (ARequest.Command == "Download" && ARequest.Connection == 0) {
      reply.Send += reply.Send;
    }
    return reply;
  });
  std::filesystem::create_directories(FDir / "dl");
  const TRun run = Run(server, {"-v", "download", "-r", "t", (FDir / "dl").string() + "/"},
                       {"-j", "1", "--attempts", "3"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  for (int i = 0; i < CFiles; ++i) {
    EXPECT_EQ(ReadFile(FDir / "dl" / "t" / ("f" + std::to_string(i))),
              (i < 10 ? "file0" : "file") + std::to_string(i));
  }
  const std::string note = "one request at a time from then on for the downloads";
  const size_t at = run.Err.find(note);
  EXPECT_NE(at, std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find(note, at + 1), std::string::npos) << run.Err;
}

TEST_F(CliEndToEnd, UploadGoesIntoADirectoryAsCpDoes) {
  WriteFile(FDir / "a.bin", "abc");
  // The server's directories: "demo" and "docs" in the root, "sub" in "docs". Listing any
  // other directory is refused, as a missing one is.
  const TFakeServer::THandler handler = [](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      const std::string parent = Value(ARequest, "ParentDir");
      if (parent == "") {
        return TFakeServer::Reply({"Code=0", "Item=demo", "Item=docs"});
      }
      if (parent == "docs") {
        return TFakeServer::Reply({"Code=0", "Item=sub"});
      }
      return TFakeServer::Reply({"Code=33554433", "Message=no such directory"});
    }
    if (ARequest.Command == "Data") {
      // An empty reply sends nothing back. The client does not wait for an answer to a data
      // packet, so the exchange goes on to "Eof".
      return TFakeReply{};
    }
    if (ARequest.Command == "Upload") {
      return TFakeServer::Reply({"Code=0", "FileSize=0"});
    }
    return TFakeServer::Reply({"Code=0"});
  };
  const struct {
    std::string Target;      // "(none)": no second word
    // An empty string is a real value here, meaning that the root was listed, which is why the
    // absence of a request needs the separate mark "(none)".
    std::string AskedParent; // the "Dir" request it takes to decide, "(none)" without one
    std::string DirName;
    // The root and a target with a trailing "/" are known to be directories without asking. For
    // "/docs/sub" the program lists "docs", finds "sub" and uploads to docs/sub/a.bin. For
    // "docs/new.bin" the same listing has no "new.bin", so the last part becomes the file's name.
    std::string FileName;
  } cases[] = {
      {"(none)", "(none)", "", "a.bin"},
      {"/", "(none)", "", "a.bin"},
      {".", "(none)", "", "a.bin"},
      {"demo/", "(none)", "demo", "a.bin"},
      {"demo", "", "demo", "a.bin"},
      {"/docs/sub", "docs", "docs/sub", "a.bin"},
      {"/x.bin", "", "", "x.bin"},
      {"docs/new.bin", "docs", "docs", "new.bin"},
      // A parent that cannot be listed: the word stays the file's path, and the upload
      // itself gets the server's answer.
      {"gone/x.bin", "gone", "gone", "x.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    // A new server for each case, so that the requests and the connection count start from
    // nothing.
    const TFakeServer server(handler);
    std::vector<std::string> words = {"upload", (FDir / "a.bin").string()};
    if (c.Target != "(none)") {
      words.push_back(c.Target);
    }
    // Quiet: a transfer that succeeds prints nothing at all.
    const TRun run = Run(server, words, {"--quiet"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    const std::vector<TFakeRequest> requests = server.Requests();
    const TFakeRequest* dir = Find(requests, "Dir");
    // Find returns nullptr when no listing was requested, and that has to be the case exactly
    // where "(none)" is expected.
    EXPECT_EQ(dir ? Value(*dir, "ParentDir") : "(none)", c.AskedParent);
    const TFakeRequest* upload = Find(requests, "Upload");
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(Value(*upload, "DirName"), c.DirName);
    EXPECT_EQ(Value(*upload, "FileName"), c.FileName);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Command, "Eof");
    // One connection carries the question and the file, and nothing asks it whether it is
    // alive: each exchange is one the command needs.
    std::vector<std::string> commands;
    for (const TFakeRequest& request : requests) {
      commands.push_back(request.Command);
    }
    std::vector<std::string> expected = {"Login"};
    if (c.AskedParent != "(none)") {
      expected.push_back("Dir");
    }
    // The file has three bytes and fits into a single packet, hence one "Data". Comparing the
    // complete list also catches a request that is sent twice or one too many.
    expected.insert(expected.end(), {"Upload", "Data", "Eof"});
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST_F(CliEndToEnd, ARefusedLoginWhileAskingForTheDirectoryEndsThere) {
  WriteFile(FDir / "a.bin", "abc");
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Login") {
      return TFakeServer::Reply({"Code=7", "Message=no such user"});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  // "demo" has no trailing "/", so the program has to ask the server whether it is a directory.
  // That question needs a login, which is refused before the transfer starts.
  const TRun run = Run(server, {"upload", (FDir / "a.bin").string(), "demo"});
  EXPECT_EQ(run.ExitCode, 4);
  // Asking is not an attempt of the transfer: the job never began.
  EXPECT_EQ(run.Err, "upload of " + (FDir / "a.bin").string() +
                         " failed: User or Password error: no such user; check the user name "
                         "and password\n");
  // One refused login is enough: a second one would only count against the account.
  const std::vector<TFakeRequest> requests = server.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const TFakeRequest& ARequest) { return ARequest.Command == "Login"; }),
            1);
  EXPECT_EQ(Find(requests, "Upload"), nullptr);
}

TEST_F(CliEndToEnd, DownloadIntoALocalDirectoryKeepsTheRemoteName) {
  const std::string content = RandomBytes(CFileSize, 3);
  std::filesystem::create_directory(FDir / "in");
  // The first two cases lead to the same file, with and without the trailing "/", because "in"
  // already exists as a directory.
  const struct {
    std::string Local;
    std::filesystem::path Written; // empty: the download must fail and write nothing
  } cases[] = {
      {(FDir / "in").string(), FDir / "in" / "a.bin"},
      {(FDir / "in").string() + "/", FDir / "in" / "a.bin"},
      // A trailing "/" where no directory is: no file called "missing" instead.
      {(FDir / "missing").string() + "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Local);
    // Removes the result of the case before. Otherwise the old file, which has the same content,
    // would pass the check even if this download wrote nothing.
    std::filesystem::remove(FDir / "in" / "a.bin");
    const TFakeServer server(ServeFile(content));
    const TRun run = Run(server, {"download", "/docs/a.bin", c.Local});
    if (c.Written.empty()) {
      // The exact code is left open; what counts is that the run fails and that neither a file nor
      // a directory called "missing" appears.
      EXPECT_NE(run.ExitCode, 0);
      EXPECT_FALSE(std::filesystem::exists(FDir / "missing"));
      continue;
    }
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const std::vector<TFakeRequest> requests = server.Requests();
    const TFakeRequest* download = Find(requests, "Download");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(Value(*download, "DirName"), "docs");
    EXPECT_EQ(Value(*download, "FileName"), "a.bin");
    EXPECT_TRUE(ReadFile(c.Written) == content) << "the file is not the server's";
  }
}

// Cancel is asked to end a run within a second on a release build; the bound here holds
// under the sanitizers too, and is far below the minute of the default time-outs.
constexpr auto CCancelBound = std::chrono::seconds(3);

// A login that is never answered.
TFakeServer::THandler SilentOnLogin() {
  return [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    if (ARequest.Command == "Login") {
      // The success reply is cleared first so that no byte of it goes out. Close stays unset: the
      // client has to meet a silent connection, and a closed one would end its wait by itself.
      reply = {};
      reply.Stall = true;
    }
    return reply;
  };
}

TEST_F(CliEndToEnd, InterruptEndsEveryPhaseAtOnceAndSaysHowToContinue) {
  // A large sparse source: the upload is still sending when the server stops reading.
  const std::filesystem::path big = FDir / "big.bin";
  // resize_file needs a file that exists, so an empty one is written first.
  WriteFile(big, "");
  // 64 << 20 is 67108864 bytes, shown as "64.0 MiB" in the message. The file is extended without
  // writing its data, which keeps the test quick.
  std::filesystem::resize_file(big, 64 << 20);
  const std::string cancelTail = "; run the same command again to continue\n";
  const struct {
    // Chooses the port, the server's behaviour and the moment of the signal. Only "connect" and
    // "data" are told apart in the code; the other phases all stop at the unanswered login, and
    // their names say what the program wanted the login for.
    const char* Phase;
    std::vector<std::string> Words;
    // SIGINT and SIGTERM are both used, since both have to end the run in the same orderly way.
    int Signal;
    std::string Last; // the last line; "(data)": "cancelled at ... of 64.0 MiB"
  } cases[] = {
      {"connect",
       {"upload", big.string(), "/"},
       SIGINT,
       "cancelled before any data moved" + cancelTail},
      {"login",
       {"upload", big.string(), "/"},
       SIGINT,
       "cancelled before any data moved" + cancelTail},
      {"login",
       {"download", "docs/big.bin", (FDir / "down.bin").string()},
       SIGTERM,
       "cancelled before any data moved" + cancelTail},
      {"directory check",
       {"upload", big.string(), "demo"},
       SIGINT,
       "cancelled before any data moved" + cancelTail},
      {"request", {"ls", "docs"}, SIGINT, "ostrell-cli: ls cancelled\n"},
      {"data", {"upload", big.string(), "/"}, SIGINT, "(data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Phase) + " " + c.Words.front());
    const std::string phase = c.Phase;
    const TUnansweredListener unanswered;
    // The data phase: the server takes the first packet and then reads no more.
    const TFakeServer server(phase == "data"
                                 ? TFakeServer::THandler([](const TFakeRequest& ARequest) {
                                     if (ARequest.Command == "Upload") {
                                       return TFakeServer::Reply({"Code=0", "FileSize=0"});
                                     }
                                     TFakeReply reply = TFakeServer::Reply({"Code=0"});
                                     if (ARequest.Command == "Data") {
                                       reply = {};
                                       reply.Stall = true;
                                     }
                                     return reply;
                                   })
                                 : SilentOnLogin());
    std::vector<std::string> args = Options(server);
    if (phase == "connect") {
      // Replaces the value after "--port" in the list from Options, so the client connects to the
      // listener that never answers and the fake server sees nothing.
      args[3] = std::to_string(unanswered.Port());
    }
    args.insert(args.end(), c.Words.begin(), c.Words.end());
    // Started here and not through Run, which would return only after the program has ended and
    // leave no chance to signal it.
    TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr");
    ASSERT_TRUE(process.Started());
    if (phase == "connect") {
      // The client's SYN stays unanswered behind the queue's fillers.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Waits for proof that the connect is under way. A signal sent earlier could reach the
      // program before it has begun and would test another phase.
      while (unanswered.PendingConnects() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connect began";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      const std::string waitFor = phase == "data" ? "Data" : "Login";
      // The last request has to be the one the phase hangs on, so the signal arrives while the
      // program is waiting or still sending. The emptiness check protects back() before the first
      // request has come in.
      ASSERT_TRUE(server.WaitUntil(
          [&] {
            const auto requests = server.Requests();
            return !requests.empty() && requests.back().Command == waitFor;
          },
          CRunTimeoutMS));
    }
    // Taken before the signal is sent, so the measured time covers its delivery, the program's
    // cleanup and the wait for its end.
    const auto signalled = std::chrono::steady_clock::now();
    process.Signal(c.Signal);
    const TRun run = process.Wait(CRunTimeoutMS);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, CCancelBound);
    // The code is 130 for both signals, so a script needs to know only one value for a cancelled
    // run.
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_FALSE(lines.empty());
    if (c.Last == "(data)") {
      // The amount depends on how much the socket buffers took in before the sending stopped, so
      // only its form is checked, together with the total.
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex("cancelled at [0-9.]+ [KMG]?i?B of "
                                                            "64\\.0 MiB; run the same command "
                                                            "again to continue")))
          << run.Err;
    } else {
      // Lines removes the newline, while the expected texts include it, so it is put back before
      // the comparison.
      EXPECT_EQ(lines.back() + "\n", c.Last) << run.Err;
    }
    // A cancelled run never connects again.
    const int connections = server.ConnectionCount();
    // Here the wait is meant to run out: a result of false after 200 ms means that no further
    // connection was opened.
    EXPECT_FALSE(server.WaitUntil([&] { return server.ConnectionCount() > connections; }, 200));
    // The newest request is still the one the signal interrupted. In the connect phase there must
    // be none, as this server was never contacted.
    EXPECT_EQ(server.Requests().empty() ? "" : server.Requests().back().Command,
              phase == "connect" ? "" : (phase == "data" ? "Data" : "Login"));
  }
}

// The sessions a tree opens while its directories are made may hang in their logins: each
// one's first file goes out behind its login all the same and waits on that answer. An
// interrupt then ends the run at once, and no byte of a file has gone.
TEST_F(CliEndToEnd, AnInterruptEndsATreeWhoseSessionsAreStillLoggingIn) {
  const std::filesystem::path tree = FDir / "tree";
  std::filesystem::create_directories(tree);
  for (int i = 0; i < 4; ++i) {
    WriteFile(tree / ("f" + std::to_string(i)), "file " + std::to_string(i));
  }
  // Unanswered, and read on: the logins of the opened sessions, and every file's request, so
  // that the first session's file holds it and the others' jobs take the sessions that hang.
  const TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    if ((ARequest.Command == "Login" && ARequest.Connection > 0) || ARequest.Command == "Upload") {
      reply = {};
    }
    return reply;
  });
  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"upload", "-r", "-j", "3", tree.string()});
  TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword}, FDir / "stdout",
                        FDir / "stderr");
  ASSERT_TRUE(process.Started());
  ASSERT_TRUE(server.WaitUntil(
      [&] {
        const std::vector<std::vector<std::string>> commands = CommandsPerConnection(server);
        return commands.size() == 3 &&
               std::all_of(commands.begin(), commands.end(), [](const auto& AConnection) {
                 return std::count(AConnection.begin(), AConnection.end(), "Upload") == 1;
               });
      },
      CRunTimeoutMS));
  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(SIGINT);
  const TRun run = process.Wait(CRunTimeoutMS);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, CCancelBound);
  EXPECT_EQ(run.ExitCode, 130) << run.Err;
  // A login goes out without waiting for its answer, and the session's first request rides
  // behind it; nothing more may follow an answer that never came.
  const std::vector<std::vector<std::string>> commands = CommandsPerConnection(server);
  EXPECT_EQ(commands,
            (std::vector<std::vector<std::string>>{
                {"Login", "CreateDir", "Upload"}, {"Login", "Upload"}, {"Login", "Upload"}}));
  EXPECT_EQ(Find(server.Requests(), "Data"), nullptr);
}

TEST_F(CliEndToEnd, ABrokenConnectionIsTriedAgainAndTheRunContinues) {
  const std::string content = RandomBytes(CFileSize, 4);
  // The first connection breaks after one data packet; the second serves the rest.
  const TFakeServer::THandler serve = ServeFile(content);
  // The lambda refers to serve and content, and serve itself refers to content, so both are
  // declared before the server and outlive it.
  const TFakeServer server([&](const TFakeRequest& ARequest) {
    TFakeReply reply = serve(ARequest);
    if (ARequest.Connection == 0 && ARequest.Command == "Download") {
      // All 300000 bytes are announced but only 131072 are sent before the connection closes, so
      // the client can tell that the file is incomplete.
      reply.Send = TFakeServer::Response({"Code=0"}) +
                   TFakeServer::Response({"Code=0", "FileSize=" + std::to_string(CFileSize)}) +
                   TFakeServer::Response({"Code=0"}, content.substr(0, CPacketSize));
      reply.Close = true;
    }
    return reply;
  });

  // A pause of 1 s: two countdown steps, so that the display sees one.
  const TRun run = Run(server, {"download", "docs/remote.bin", (FDir / "local.bin").string()},
                       {"--attempts", "3", "--interval-ms", "1000"});

  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(ReadFile(FDir / "local.bin") == content) << "the local file is not the server's";
  const std::vector<TFakeRequest> requests = server.Requests();
  // Collects the offset of every download request; their number also shows how many attempts
  // reached the server.
  std::vector<std::string> offsets;
  for (const TFakeRequest& request : requests) {
    if (request.Command == "Download") {
      offsets.push_back(Value(request, "FileSize"));
    }
  }
  // The second attempt asks from byte 131072 on and so fetches only the missing 168928 bytes.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", std::to_string(CPacketSize)}));
  const std::vector<std::string> lines = Lines(run.Err);
  // One line for the failure, one for the pause and one for the summary. The pause is printed once
  // and not redrawn, since stderr is a file here.
  ASSERT_EQ(lines.size(), 3u) << run.Err;
  EXPECT_EQ(lines[0], "attempt 1 of 3 failed: Connection Closed Gracefully.");
  EXPECT_EQ(lines[1], "next attempt in 1 s");
  // The run moved every byte itself: the second attempt continued the first one's.
  ExpectSummary(run.Err, "downloaded docs/remote.bin: 293.0 KiB in ", "");
}

TEST_F(CliEndToEnd, APeerThatSpeaksAnotherProtocolIsNamedAsSuch) {
  // A web server on the port: whatever comes in, an error page goes out.
  const TFakeServer server([](const TFakeRequest&) {
    TFakeReply reply;
    // The reply is the same for whatever request comes in, so the client meets it on its very
    // first exchange.
    reply.Send = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html>";
    reply.Close = true;
    return reply;
  });
  WriteFile(FDir / "a.bin", "abc");
  const std::string hint =
      "; the peer at 127.0.0.1:" + std::to_string(server.Port()) + " does not speak this protocol";
  // A file transfer and a plain request are both tried, because the hint has to appear for either
  // kind of command.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"upload", (FDir / "a.bin").string(), "/"},
        std::vector<std::string>{"ls"}}) {
    SCOPED_TRACE(words.front());
    const TRun run = Run(server, words, {"--attempts", "3"});
    EXPECT_EQ(run.ExitCode, 7) << run.Err;
    // A single line although three attempts were allowed: a peer of the wrong kind is not tried
    // again.
    ASSERT_EQ(Lines(run.Err).size(), 1u) << run.Err;
    EXPECT_TRUE(run.Err.ends_with(hint + "\n")) << run.Err;
  }
}

TEST_F(CliEndToEnd, TheTimeOutsReachEveryConnection) {
  WriteFile(FDir / "a.bin", "abc");
  // Shared by all cases, which is why connections are counted below as a difference and not as a
  // total.
  const TFakeServer silent(SilentOnLogin());
  const TUnansweredListener unanswered;
  const struct {
    std::vector<std::string> Words;
    // The two kinds of time-out have exit codes of their own: 3 when no connection came about, 7
    // when a connection was made but the answer did not come.
    bool Connect; // against the unanswered listener, with a short connect time-out
    int ExitCode;
    std::string Reason;
  } cases[] = {
      {{"upload", (FDir / "a.bin").string(), "/"}, false, 7, "Read timed out."},
      {{"upload", (FDir / "a.bin").string(), "demo"}, false, 7, "Read timed out."},
      {{"download", "x.bin", (FDir / "x.bin").string()}, false, 7, "Read timed out."},
      {{"ls"}, false, 7, "Read timed out."},
      {{"upload", (FDir / "a.bin").string(), "/"}, true, 3, "Connect timed out."},
      {{"dirs"}, true, 3, "Connect timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words.front() + (c.Connect ? " connect" : " read"));
    std::vector<std::string> args = Options(silent);
    if (c.Connect) {
      args[3] = std::to_string(unanswered.Port());
    }
    // Both limits are set in every case, so the reason in the message shows which of the two ended
    // the run.
    args.insert(args.end(), {"--connect-timeout-ms", "300", "--read-timeout-ms", "300"});
    args.insert(args.end(), c.Words.begin(), c.Words.end());
    const int connectionsBefore = silent.ConnectionCount();
    TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr");
    ASSERT_TRUE(process.Started());
    // Far below the minute of the defaults: only the options can end it this soon.
    const TRun run = process.Wait(20000);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.Err.find(": " + c.Reason), std::string::npos) << run.Err;
    // One attempt against a silent server is one connection and one wait: no probe that
    // fails and reconnects behind the user's back.
    if (!c.Connect) {
      EXPECT_EQ(silent.ConnectionCount() - connectionsBefore, 1);
    }
  }
}

// Runs ostrell-cli with its stdout (and with AErrToo its stderr) on a pseudo-terminal, as at
// a user's terminal, and returns what the terminal received (its line ends as CR LF).
// TChildProcess reads its output back from files, which a terminal cannot give, hence a spawn
// of its own.
std::string RunOnTerminal(const std::vector<std::string>& AArgs, const std::filesystem::path& AErr,
                          bool AErrToo = false) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process, and
  // O_CLOEXEC keeps the master end out of the child.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The order is required: the slave can be opened only after access to it has been granted and
  // the pair has been unlocked.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string slave = ::ptsname(master);
  // Held open here too, so that reading the master never fails before the child opens it.
  const int slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::vector<std::string> args = {OSTRELL_CLI_PATH};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  // The environment is built from nothing, so settings of the machine that runs the tests do not
  // reach the child. Only the sanitizer options are carried over where they are set.
  std::vector<std::string> env = {"OSTRELL_PASSWORD=" + CPassword, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  // The pointers refer to the characters of the strings passed in, so args and env must stay
  // unchanged until the spawn. The null pointer at the end is what marks the end of argv and envp.
  const auto pointers = [](std::vector<std::string>& AStrings) {
    std::vector<char*> out;
    for (std::string& text : AStrings) {
      out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child opens the slave by its path, because the descriptor held above is closed when the
  // program starts.
  posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_WRONLY | O_NOCTTY, 0);
  if (AErrToo) {
    // The actions run in the order they were added, so descriptor 1 is already the terminal when
    // it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, AErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself and not -1, so anything other than zero is a
  // failure.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  std::string out;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << OSTRELL_CLI_PATH;
  } else {
    // Read while the child runs, so that it never waits for room on the terminal.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CRunTimeoutMS);
    bool ended = false;
    while (!ended) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child is running and its pid once it has ended.
      // The output is drained after this check, so what the child wrote just before its end is
      // still collected.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      for (;;) {
        pollfd ready{master, POLLIN, 0};
        // Waits up to 50 ms for output, which also sets how often the child is checked. Once it
        // has ended nothing more can come, so the remaining output is taken without waiting.
        if (::poll(&ready, 1, ended ? 0 : 50) <= 0) {
          break;
        }
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) {
          break;
        }
        out.append(chunk, static_cast<size_t>(n));
      }
      // A child that hangs is killed and then reaped, so that no process is left behind. The
      // output gathered so far is still returned.
      if (!ended && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "ostrell-cli did not end on the terminal";
        break;
      }
    }
  }
  ::close(slaveFd);
  ::close(master);
  // The exit code is not passed on; callers judge the run by what the terminal received.
  return out;
}

TEST_F(CliEndToEnd, ListingsAreEscapedOnATerminalAndRawElsewhere) {
  // A name that would clear the screen, one that retitles the window, and one in plain
  // UTF-8.
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "FileList") {
      return TFakeServer::Reply({"Code=0",
                                 "Item=\x1b[2J\x1b[31mred\x01"
                                 "12",
                                 "Item=caf\xc3\xa9\x01"
                                 "3"});
    }
    if (ARequest.Command == "Dir") {
      return TFakeServer::Reply({"Code=0", "Item=\x1b]0;owned\x07"});
    }
    return TFakeServer::Reply({"Code=0"});
  });

  const TRun raw = Run(server, {"ls", "docs"});
  EXPECT_EQ(raw.ExitCode, 0) << raw.Err;
  EXPECT_EQ(raw.Out, "\x1b[2J\x1b[31mred\n\x1b]0;owned\x07/\ncaf\xc3\xa9\n");

  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"ls", "-l", "docs"});
  // On a terminal the sizes are in human units.
  EXPECT_EQ(RunOnTerminal(args, FDir / "stderr"),
            "-  12 B  ?[2J?[31mred\r\nd     -  ?]0;owned?/\r\n-   3 B  caf\xc3\xa9\r\n");
  EXPECT_EQ(ReadFile(FDir / "stderr"), "");

  args = Options(server);
  args.insert(args.end(), {"dirs"});
  EXPECT_EQ(RunOnTerminal(args, FDir / "stderr"), "?]0;owned?\r\n");
  EXPECT_EQ(Run(server, {"dirs"}).Out, "\x1b]0;owned\x07\n");
}

TEST_F(CliEndToEnd, OnATerminalTheDisplayStartsAtOnceAndGivesWayToTheSummary) {
  const std::string content = RandomBytes(CFileSize, 5);
  const TFakeServer server(ServeFile(content));
  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"download", "docs/remote.bin", (FDir / "local.bin").string()});
  // The progress display and the summary go to stderr, so stderr has to be on the terminal too.
  const std::string out = RunOnTerminal(args, FDir / "stderr", true);
  // This sequence clears from the cursor to the end of the line. After a "\r" a shorter text can
  // thus replace a longer one without leaving its end behind.
  const std::string erase = "\x1b[K";
  EXPECT_TRUE(out.starts_with("\rcontacting 127.0.0.1:" + std::to_string(server.Port()) + erase))
      << out;
  // The summary takes the place of whatever was in place, and is the one line that stays.
  const size_t summary = out.rfind("\rdownloaded docs/remote.bin: 293.0 KiB in ");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(erase + "\r\n")) << out;
  // The only line feed is the last character: every earlier update was drawn over the same line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.find("100%"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(FDir / "local.bin") == content);
}

} // namespace
} // namespace ostrell

namespace ostrell {
namespace {

// A source read in order that the server already holds part of cannot be sent after it; a
// regular file that changes while it is read never ends as a success.
TEST_F(CliEndToEnd, ASourceThatCannotBeResumedOrThatChangedFailsWithWhatToDo) {
  const std::string content = RandomBytes(CFileSize, 9);
  WriteFile(FDir / "in.bin", content);
  {
    const TFakeServer server(UploadService(5));
    std::vector<std::string> args = Options(server);
    args.insert(args.end(), {"upload", "-", "docs/x.bin"});
    TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr", FDir / "in.bin");
    const TRun run = process.Wait(CRunTimeoutMS);
    EXPECT_EQ(run.ExitCode, 6) << run.Err;
    EXPECT_NE(run.Err.find("the server holds 5 bytes of docs/x.bin from an earlier upload, and a "
                           "stream cannot continue after them; delete them with \"ostrell-cli rm "
                           "docs/x.bin\" to start over"),
              std::string::npos)
        << run.Err;
    EXPECT_EQ(Find(server.Requests(), "Data"), nullptr) << "no byte goes after the wrong ones";
    EXPECT_EQ(Find(server.Requests(), "Eof"), nullptr);
  }
  // The file grows, or shrinks below what went already, once its first packets have gone;
  // large enough that the client is still reading it then.
  constexpr uintmax_t CLarge = 64u << 20;
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    const std::filesystem::path file = FDir / "large.bin";
    std::filesystem::remove(file);
    { std::ofstream create(file); }
    std::filesystem::resize_file(file, CLarge);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> changed{false};
    const TFakeServer server([&](const TFakeRequest& ARequest) {
      if (ARequest.Command == "Upload") {
        return TFakeServer::Reply({"Code=0", "FileSize=0"});
      }
      if (ARequest.Command != "Data") {
        return TFakeServer::Reply({"Code=0"});
      }
      received += ARequest.Payload.size();
      if (!changed.exchange(true)) {
        if (grow) {
          std::ofstream(file, std::ios::app) << "more";
        } else {
          std::filesystem::resize_file(file, received - 1);
        }
      }
      return TFakeReply{};
    });
    const TRun run = Run(server, {"upload", file.string(), "docs/x.bin"});
    const std::vector<TFakeRequest> requests = server.Requests();
    const TFakeRequest* eof = Find(requests, "Eof");
    if (grow) {
      // Read to its new end: every byte it holds went, and the close says as many.
      EXPECT_EQ(run.ExitCode, 0) << run.Err;
      ASSERT_NE(eof, nullptr);
      EXPECT_EQ(Value(*eof, "FileSize"), std::to_string(CLarge + 4));
      EXPECT_EQ(received, CLarge + 4);
    } else {
      EXPECT_EQ(run.ExitCode, 6) << run.Err;
      EXPECT_EQ(run.Err.find("uploaded"), std::string::npos) << run.Err;
      EXPECT_EQ(eof, nullptr) << "an upload that is not whole stays open";
    }
  }
}

// A file that says it is empty but gives bytes when read (/proc) goes whole.
TEST_F(CliEndToEnd, AFileThatSaysItIsEmptyButGivesBytesGoesWhole) {
  const std::string content = ReadFile("/proc/version");
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(std::filesystem::file_size("/proc/version"), 0u);
  const TFakeServer server(UploadService(0));
  const TRun run = Run(server, {"upload", "/proc/version", "version.txt"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  std::string sent;
  const std::vector<TFakeRequest> requests = server.Requests();
  for (const TFakeRequest& request : requests) {
    if (request.Command == "Data") {
      sent += request.Payload;
    }
  }
  EXPECT_EQ(sent, content);
  const TFakeRequest* eof = Find(requests, "Eof");
  ASSERT_NE(eof, nullptr);
  EXPECT_EQ(Value(*eof, "FileSize"), std::to_string(content.size()));
}

// A FIFO whose reader takes nothing cannot hold Ctrl-C up.
TEST_F(CliEndToEnd, AnInterruptEndsADownloadIntoAFifoNobodyReads) {
  const std::string content = RandomBytes(4 << 20, 12);
  const TFakeServer server(ServeFile(content));
  const std::filesystem::path fifo = FDir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"download", "docs/big.bin", fifo.string()});
  TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword}, FDir / "stdout",
                        FDir / "stderr");
  ASSERT_TRUE(server.WaitUntil([&] { return Find(server.Requests(), "Download") != nullptr; },
                               CRunTimeoutMS));
  // Until the pipe is full: the job then waits for a reader that never reads.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CRunTimeoutMS);
  // A pipe holds 64 KiB; pieces that do not fill its pages leave a little of it free.
  constexpr int CFull = 60 * 1024;
  int held = 0;
  while ((::ioctl(reader, FIONREAD, &held) != 0 || held < CFull) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(held, CFull);
  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(SIGINT);
  const TRun run = process.Wait(CRunTimeoutMS);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  EXPECT_EQ(run.ExitCode, 130) << run.Err;
  ::close(reader);
}

// A download into a stream that broke off goes on after the bytes the stream took.
TEST_F(CliEndToEnd, AStreamTargetsRetryContinuesAfterTheBytesWritten) {
  const std::string content = RandomBytes(CFileSize, 10);
  std::atomic<int> downloads{0};
  const TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command != "Download") {
      return TFakeServer::Reply({"Code=0"});
    }
    const size_t offset = std::stoul(Value(ARequest, "FileSize"));
    const std::string rest = content.substr(offset);
    TFakeReply reply;
    reply.Send = TFakeServer::Response({"Code=0"}) +
                 TFakeServer::Response({"Code=0", "FileSize=" + std::to_string(rest.size())});
    // The first answer breaks off after one packet.
    const size_t sent = downloads++ == 0 ? CPacketSize : rest.size();
    for (size_t at = 0; at < sent; at += CPacketSize) {
      reply.Send += TFakeServer::Response({"Code=0"}, rest.substr(at, CPacketSize));
    }
    reply.Close = sent < rest.size();
    return reply;
  });
  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"--attempts", "2", "download", "docs/x.bin", "-"});
  const TRun run = RunArgs(args);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(run.Out == content) << run.Out.size();
  std::vector<std::string> offsets;
  for (const TFakeRequest& request : server.Requests()) {
    if (request.Command == "Download") {
      offsets.push_back(Value(request, "FileSize"));
    }
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", std::to_string(CPacketSize)}));
}

// A server that went away while a file moved and refuses the reconnect is restarting: the
// refusal is tried again, as a broken connection is.
TEST_F(CliEndToEnd, ARefusedReconnectAfterAnAttemptThatConnectedIsTriedAgain) {
  const std::string content = RandomBytes(CFileSize, 11);
  WriteFile(FDir / "in.bin", content);
  auto server = std::make_unique<TFakeServer>([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Upload") {
      return TFakeServer::Reply({"Code=0", "FileSize=0"});
    }
    TFakeReply reply = ARequest.Command == "Data" ? TFakeReply{} : TFakeServer::Reply({"Code=0"});
    reply.Close = ARequest.Command == "Data";
    return reply;
  });
  std::vector<std::string> args = Options(*server);
  args.insert(args.end(),
              {"--attempts", "3", "--interval-ms", "1000", "upload", (FDir / "in.bin").string()});
  TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword}, FDir / "stdout",
                        FDir / "stderr");
  ASSERT_TRUE(server->WaitUntil([&] { return Find(server->Requests(), "Data") != nullptr; },
                                CRunTimeoutMS));
  server.reset(); // the port refuses from now on
  const TRun run = process.Wait(CRunTimeoutMS);
  EXPECT_EQ(run.ExitCode, 3) << run.Err;
  EXPECT_NE(run.Err.find("attempt 2 of 3 failed"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("failed after 3 attempts"), std::string::npos) << run.Err;
}

// -v shows each request and answer with its time, and never the password's digest.
TEST_F(CliEndToEnd, VerboseShowsEachExchangeWithThePasswordMasked) {
  const TFakeServer server;
  const TRun run = Run(server, {"-v", "mkdir", "docs/new"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Err);
  const std::string time = "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] ";
  ASSERT_EQ(lines.size(), 4u) << run.Err;
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(time + "> Login UserName=alice Password=\\*\\*\\*")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + "< Login code 0 \\([0-9]+ ms\\)")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(time + "> CreateDir ParentDir=docs DirName=new")))
      << lines[2];
  EXPECT_EQ(run.Err.find(CPasswordDigest), std::string::npos);
}

} // namespace
} // namespace ostrell
