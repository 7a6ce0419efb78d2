// Runs the real ostrell-cli against a scripted server on 127.0.0.1.

#include "net/Packet.h"
#include "platform/NameValue.h"
#include "support/ChildProcess.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
using test::WriteFile;

const std::string CPassword = "secret";
const std::string CPasswordDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69"; // MD5 of "secret"
constexpr int CRunTimeoutMS = 60000;
constexpr size_t CFileSize = 300000;
constexpr size_t CPacketSize = 131072;

std::string Value(const TFakeRequest& ARequest, std::string_view AName) {
  return std::string(FindValue(ARequest.Lines, AName).value_or("(missing)"));
}

const TFakeRequest* Find(const std::vector<TFakeRequest>& ARequests, std::string_view ACommand) {
  for (const TFakeRequest& request : ARequests) {
    if (request.Command == ACommand) {
      return &request;
    }
  }
  return nullptr;
}

class CliEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrell-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::vector<std::string> Options(const TFakeServer& AServer) const {
    return {"--server",      "127.0.0.1", "--port",        std::to_string(AServer.Port()),
            "--user",        "alice",     "--attempts",    "1",
            "--interval-ms", "0",         "--packet-size", std::to_string(CPacketSize)};
  }

  TRun Run(const TFakeServer& AServer, const std::vector<std::string>& AWords,
           const std::vector<std::string>& AMoreOptions = {}) {
    std::vector<std::string> args = Options(AServer);
    args.insert(args.end(), AMoreOptions.begin(), AMoreOptions.end());
    args.insert(args.end(), AWords.begin(), AWords.end());
    TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr");
    if (!process.Started()) {
      ADD_FAILURE() << "cannot start " << OSTRELL_CLI_PATH;
      return {};
    }
    return process.Wait(CRunTimeoutMS);
  }

  std::filesystem::path FDir;
};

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

TEST_F(CliEndToEnd, UploadSendsTheWholeFileAndEndsWithItsSize) {
  const std::string content = RandomBytes(CFileSize, 1);
  WriteFile(FDir / "local.bin", content);
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Data") {
      return TFakeReply{};
    }
    if (ARequest.Command == "Upload") {
      return TFakeServer::Reply({"Code=0", "FileSize=0"});
    }
    return TFakeServer::Reply({"Code=0"});
  });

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
  for (const TFakeRequest& request : requests) {
    if (request.Command == "Data") {
      sent += request.Payload;
      sizes.push_back(request.Payload.size());
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 131072, 37856}));
  EXPECT_TRUE(sent == content) << "the data packets do not carry the file";
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Command, "Eof");
  EXPECT_EQ(Value(requests.back(), "FileSize"), "300000");
  // Not a terminal: the job's texts as plain lines, no bar.
  EXPECT_EQ(run.Err, "Start file transmission....\nFile transmission finished.\n");
  ExpectPasswordNotShown(run);
}

TEST_F(CliEndToEnd, DownloadContinuesAfterWhatThePartialFileHolds) {
  const std::string content = RandomBytes(CFileSize, 2);
  constexpr size_t held = 100000;
  // What an interrupted run left; the older file under the name itself is replaced.
  WriteFile(FDir / "local.bin.part", content.substr(0, held));
  WriteFile(FDir / "local.bin", "an older version");
  // Sends the server's file from the offset asked for, in packets of the size asked for.
  const TFakeServer server([&content](const TFakeRequest& ARequest) {
    if (ARequest.Command != "Download") {
      return TFakeServer::Reply({"Code=0"});
    }
    const size_t offset = std::stoul(Value(ARequest, "FileSize"));
    const size_t packet = std::stoul(Value(ARequest, "PacketSize"));
    const std::string rest = offset < content.size() ? content.substr(offset) : std::string();
    TFakeReply reply;
    reply.Send = TFakeServer::Response({"Code=0"}) +
                 TFakeServer::Response({"Code=0", "FileSize=" + std::to_string(rest.size())});
    for (size_t at = 0; at < rest.size(); at += packet) {
      reply.Send += TFakeServer::Response({"Code=0"}, rest.substr(at, packet));
    }
    return reply;
  });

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
  EXPECT_EQ(Value(*download, "FileSize"), std::to_string(held));
  EXPECT_EQ(Value(*download, "PacketSize"), "65536");
  const std::string local = ReadFile(FDir / "local.bin");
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

  const TRun run = Run(server, {"upload", (FDir / "local.bin").string()});

  EXPECT_EQ(run.ExitCode, 1);
  const std::string last =
      "ostrell-cli: upload failed (server 127.0.0.1:" + std::to_string(server.Port()) +
      "): User or Password error: no such user\n";
  ASSERT_GE(run.Err.size(), last.size()) << run.Err;
  EXPECT_EQ(run.Err.substr(run.Err.size() - last.size()), last);
  const std::vector<TFakeRequest> requests = server.Requests();
  EXPECT_EQ(Find(requests, "Upload"), nullptr);
  // --attempts 1: one login, no second attempt.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const TFakeRequest& ARequest) { return ARequest.Command == "Login"; }),
            1);
  ExpectPasswordNotShown(run);
}

TEST_F(CliEndToEnd, InterruptCancelsTheTransfer) {
  // The login is never answered: the job waits in its read until it is cancelled.
  const TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Login") {
      TFakeReply stall;
      stall.Stall = true;
      return stall;
    }
    return TFakeServer::Reply({"Code=0"});
  });
  WriteFile(FDir / "local.bin", "abc");
  std::vector<std::string> args = Options(server);
  args.insert(args.end(), {"upload", (FDir / "local.bin").string()});

  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const size_t logins = server.Requests().size();
    TChildProcess process(OSTRELL_CLI_PATH, args, {"OSTRELL_PASSWORD=" + CPassword},
                          FDir / "stdout", FDir / "stderr");
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(server.WaitUntil(
        [&] {
          const auto requests = server.Requests();
          return requests.size() > logins && requests.back().Command == "Login";
        },
        CRunTimeoutMS));
    process.Signal(signal);
    // Far below the read time-out of the login: only the cancel can end it this soon.
    const TRun run = process.Wait(20000);
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    EXPECT_NE(run.Err.find("ostrell-cli: upload cancelled\n"), std::string::npos) << run.Err;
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
      {{"ls", "docs"},
       "FileList",
       {"DirName=docs"},
       {"Code=0",
        "Item=a.txt\x01"
        "12",
        "Item=x=y.bin\x01"
        "300000"},
       "a.txt\t12\nx=y.bin\t300000\n"},
      {{"dirs", ""}, "Dir", {"ParentDir="}, {"Code=0", "Item=docs", "Item=img"}, "docs\nimg\n"},
      {{"mkdir", "docs", "new"}, "CreateDir", {"ParentDir=docs", "DirName=new"}, {"Code=0"}, ""},
      {{"rmdir", "docs", "old"}, "DeleteDir", {"ParentDir=docs", "DirName=old"}, {"Code=0"}, ""},
      {{"rm", "docs", "a.txt", "b c.txt"},
       "DeleteFile",
       {"DirName=docs", "Item=a.txt", "Item=b c.txt"},
       {"Code=0"},
       ""},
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
  const TRun run = Run(server, {"mkdir", "docs", "new"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "ostrell-cli: mkdir failed (server 127.0.0.1:" +
                         std::to_string(server.Port()) + "): Create Directory Failed: exists\n");
}

} // namespace
} // namespace ostrell
