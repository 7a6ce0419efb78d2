// The ostrell-server program itself: its start-up line, stopping on a signal, refusing an
// unsafe users file, and --add-user fed from standard input.

#include "protocol/DefineUnit.h"
#include "server/ServerTestSupport.h"
#include "services/md5.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

int MillisecondsLeft(std::chrono::steady_clock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ADeadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// One ostrell-server process: stdin from a file, stdout through a pipe (to read the
// "listening on" line as it comes), stderr into a file. Killed if it outlives the test.
class TServerProcess {
public:
  TServerProcess(const fs::path& ADir, const std::vector<std::string>& AArgs,
                 std::string_view AInput = {})
      : FErr(ADir / "stderr") {
    const fs::path in = ADir / "stdin";
    WriteFile(in, AInput);
    std::vector<std::string> args = {OSTRELL_SERVER_PATH};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        env.push_back(std::string(name) + "=" + value);
      }
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    FOut = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) {
      sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    FStartError = ::posix_spawn(&FPid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
  }

  ~TServerProcess() {
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) {
      ::close(FOut);
    }
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  bool Started() const { return FStartError == 0; }
  void Signal(int ASignal) const { ::kill(FPid, ASignal); }

  // The first line on stdout; nothing when stdout ended first or no line came in time.
  std::optional<std::string> FirstLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
    std::string text;
    while (text.find('\n') == std::string::npos) {
      pollfd watched{FOut, POLLIN, 0};
      const int left = MillisecondsLeft(deadline);
      if (left == 0 || ::poll(&watched, 1, left) <= 0) {
        return std::nullopt;
      }
      char buffer[256];
      const ssize_t got = ::read(FOut, buffer, sizeof buffer);
      if (got <= 0) {
        return std::nullopt;
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    return text.substr(0, text.find('\n'));
  }

  // The exit code; nothing (and the child killed) when it does not end in time or dies by a
  // signal.
  std::optional<int> Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
    int status = 0;
    bool ended = false;
    while (!ended) {
      ended = ::waitpid(FPid, &status, WNOHANG) == FPid;
      const int left = MillisecondsLeft(deadline);
      if (ended || left == 0 || pidfd < 0) {
        break;
      }
      pollfd watched{pidfd, POLLIN, 0};
      ::poll(&watched, 1, left);
    }
    if (pidfd >= 0) {
      ::close(pidfd);
    }
    if (!ended) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    FReaped = true;
    if (!ended || !WIFEXITED(status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(status);
  }

  std::string Err() const { return ReadFile(FErr); }

private:
  fs::path FErr;
  int FOut = -1;
  pid_t FPid = -1;
  int FStartError = -1;
  bool FReaped = false;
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
