// The ostrell-server program itself: its start-up line, stopping on a signal, refusing an
// unsafe users file, and --add-user fed from standard input.

#include "protocol/DefineUnit.h"
#include "server/ServerTestSupport.h"
#include "services/md5.h"
#include "support/ChildProcess.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;
using ostrell::test::TChildProcess;
using ostrell::test::TRun;

// One ostrell-server process: stdin from AInput, stdout and stderr into files. Killed if it
// outlives the test.
class TServerProcess {
public:
  TServerProcess(const fs::path& ADir, const std::vector<std::string>& AArgs,
                 std::string_view AInput = {})
      : FErr(ADir / "stderr"), FChild(OSTRELL_SERVER_PATH, AArgs, {}, ADir / "stdout", FErr,
                                      (WriteFile(ADir / "stdin", AInput), ADir / "stdin")) {}

  bool Started() const { return FChild.Started(); }
  void Signal(int ASignal) const { FChild.Signal(ASignal); }
  // The first line on stdout; nothing when the server ended first or no line came in time.
  std::optional<std::string> FirstLine() const { return FChild.FirstLine(CWaitMS); }
  // The exit code; nothing (and the child killed) when it does not end in time or dies by a
  // signal.
  std::optional<int> Wait() {
    const TRun run = FChild.Wait(CWaitMS);
    if (run.ExitCode < 0 || run.Signal != 0) {
      return std::nullopt;
    }
    return run.ExitCode;
  }
  std::string Err() const { return ReadFile(FErr); }

private:
  fs::path FErr;
  TChildProcess FChild;
};

class ServerProcess : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(Root());
    WriteFile(Users(), CUser + ":" + CPasswordDigest + "\n");
    ASSERT_EQ(::chmod(Users().c_str(), 0600), 0);
  }

  fs::path Root() const { return FDir.Path() / "root"; }
  fs::path Users() const { return FDir.Path() / "users"; }
  std::vector<std::string> ServeArgs() const {
    return {"--root", Root().string(), "--users", Users().string(), "--listen", "127.0.0.1:0"};
  }

  TTempDir FDir;
};

class ServerStopSignal : public ServerProcess, public ::testing::WithParamInterface<int> {};

TEST_P(ServerStopSignal, PrintsTheBoundPortServesAndStopsCleanly) {
  TServerProcess server(FDir.Path(), ServeArgs());
  ASSERT_TRUE(server.Started());
  const auto line = server.FirstLine();
  ASSERT_TRUE(line) << server.Err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
      << *line;
  const int port = std::stoi(match[1]);
  ASSERT_GT(port, 0);

  TRawClient client(static_cast<uint16_t>(port), sfUpload);
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "made"}}).Code, 0u);
  EXPECT_TRUE(fs::is_directory(Root() / "made"));

  server.Signal(GetParam());
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_TRUE(client.WaitClosed()) << "open connections are ended";
  const std::string log = server.Err();
  EXPECT_NE(log.find("CreateDir ParentDir=\"\" DirName=\"made\" -> 0"), std::string::npos) << log;
  EXPECT_EQ(log.find(CPasswordDigest), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(ServerProcess, RefusesToServeWithAUsersFileOthersCanRead) {
  ASSERT_EQ(::chmod(Users().c_str(), 0644), 0);
  TServerProcess server(FDir.Path(), ServeArgs());
  ASSERT_TRUE(server.Started());
  EXPECT_FALSE(server.FirstLine().has_value());
  const auto code = server.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(server.Err().find("chmod 600"), std::string::npos) << server.Err();
}

TEST_F(ServerProcess, RefusesUnusableCommandLines) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", Root().string()},
        std::vector<std::string>{"--root", Root().string(), "--users", Users().string(), "--listen",
                                 "127.0.0.1"}}) {
    TServerProcess server(FDir.Path(), args);
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.Err().find("Usage:"), std::string::npos);
  }
}

TEST_F(ServerProcess, AddUserTakesThePasswordFromStandardInput) {
  const fs::path users = FDir.Path() / "new-users";
  {
    TServerProcess add(FDir.Path(), {"--add-user", "bob", "--users", users.string()},
                       "hunter2\nignored second line\n");
    ASSERT_TRUE(add.Started());
    EXPECT_EQ(add.Wait(), 0) << add.Err();
    EXPECT_EQ(add.Err().find("hunter2"), std::string::npos);
  }
  struct stat info {};
  ASSERT_EQ(::stat(users.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(users), "bob:" + MD5Hex("hunter2") + "\n");
  {
    TServerProcess again(FDir.Path(), {"--add-user", "bob", "--users", users.string()}, "other\n");
    ASSERT_TRUE(again.Started());
    const auto code = again.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
  }
  {
    TServerProcess empty(FDir.Path(), {"--add-user", "carol", "--users", users.string()}, "");
    ASSERT_TRUE(empty.Started());
    const auto code = empty.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
  }
  EXPECT_EQ(ReadFile(users), "bob:" + MD5Hex("hunter2") + "\n");

  // The account it wrote lets bob in.
  TServerProcess server(FDir.Path(), {"--root", Root().string(), "--users", users.string(),
                                      "--listen", "127.0.0.1:0"});
  const auto line = server.FirstLine();
  ASSERT_TRUE(line) << server.Err();
  const auto port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  TRawClient client(port, sfDownload);
  EXPECT_EQ(client.Exchange("Login", {{"UserName", "bob"}, {"Password", MD5Hex("hunter2")}}).Code,
            0u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

} // namespace
} // namespace ostrell::server::test
