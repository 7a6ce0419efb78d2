// The ostrell-server program itself: its start-up line, stopping on a signal, refusing an
// unsafe users file, the account options fed from standard input, and reloading the users
// file on SIGHUP.

#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/md5.h"
#include "server/ServerTestSupport.h"
#include "support/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;
using ostrell::test::TChildProcess;
using ostrell::test::TRun;

// One ostrell-server process: stdin from AInput, stdout and stderr into files. Killed if it
// outlives the test.
class TServerProcess {
public:
  // Runs the server binary whose path the build supplies, through the constructor below. ADir must
  // exist, as the process's stdin, stdout and stderr files go there under fixed names. Processes
  // that share a directory share those files, so one that runs beside another needs a directory of
  // its own.
  TServerProcess(const fs::path& ADir, const std::vector<std::string>& AArgs,
                 std::string_view AInput = {})
      : TServerProcess(OSTRELL_SERVER_PATH, ADir, AArgs, AInput) {}
  // AProgram runs in its place, a wrapper that ends by running the server.
  TServerProcess(const std::string& AProgram, const fs::path& ADir,
                 const std::vector<std::string>& AArgs, std::string_view AInput = {})
      : FErr(ADir / "stderr"), FChild(AProgram, AArgs, {}, ADir / "stdout", FErr,
                                      (WriteFile(ADir / "stdin", AInput), ADir / "stdin")) {}

  bool Started() const { return FChild.Started(); }
  void Signal(int ASignal) const { FChild.Signal(ASignal); }
  // The first line on stdout; nothing when the server ended first or no line came in time.
  std::optional<std::string> FirstLine() const { return FChild.FirstLine(CWaitMS); }
  // The exit code; nothing (and the child killed) when it does not end in time or dies by a
  // signal.
  std::optional<int> Wait() {
    const TRun run = FChild.Wait(CWaitMS);
    // A timeout and a death by signal both become an empty optional, which equals no number. A
    // check such as Wait() == 0 therefore fails for either, without a separate test.
    if (run.ExitCode < 0 || run.Signal != 0) {
      return std::nullopt;
    }
    return run.ExitCode;
  }
  // Reads the file anew at each call, so while the server runs this is only what it has written so
  // far. Checks that a text is absent from the whole log belong after Wait().
  std::string Err() const { return ReadFile(FErr); }
  // Waits until stderr holds AText; false when it does not within the bound.
  bool WaitForErr(std::string_view AText) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
    // Searches the whole log each time, not just what is new, so a text that is already there ends
    // the wait at once. A test that reloads several times must wait for a different text each
    // time, such as "2 user(s)" and then "1 user(s)".
    while (Err().find(AText) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The port of the "listening on HOST:PORT" line; 0 when none came.
  uint16_t Port() const {
    const auto line = FirstLine();
    return line ? static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1))) : 0;
  }

private:
  // Must stay before FChild: members are initialised in the order of their declaration, and
  // FChild's initialiser reads this path. That initialiser also writes the stdin file before it
  // passes its path on, so the input is complete when the child opens it.
  fs::path FErr;
  TChildProcess FChild;
};

// Gives each test a temporary directory with an empty root and a users file of one account in the
// old md5 form. Servers run in that directory, account options in subdirectories of it.
class ServerProcess : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(Root());
    WriteFile(Users(), CUser + ":" + CPasswordDigest + "\n");
    // The server refuses a users file that group or others can read, so without this the tests
    // that serve would depend on the umask.
    ASSERT_EQ(::chmod(Users().c_str(), 0600), 0);
  }

  fs::path Root() const { return FDir.Path() / "root"; }
  fs::path Users() const { return FDir.Path() / "users"; }
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // Port() then reads the real one. With a fail delay of 0, the refused logins that tests provoke
  // are not held up.
  std::vector<std::string> ServeArgs() const {
    return {"--root",      Root().string(),         "--users", Users().string(), "--listen",
            "127.0.0.1:0", "--login-fail-delay-ms", "0"};
  }
  // Runs an account option of the program with AInput on stdin; its exit code.
  std::optional<int> Account(const std::vector<std::string>& AArgs, std::string_view AInput = {}) {
    // A directory per run, since a server is often running in FDir itself and its stderr, which
    // the test still reads, has the same file name.
    const fs::path dir = FDir.Path() / ("account-" + std::to_string(++FAccountRuns));
    fs::create_directory(dir);
    TServerProcess run(dir, AArgs, AInput);
    EXPECT_TRUE(run.Started());
    const auto code = run.Wait();
    // Kept for the messages of failed checks and for tests that read it. The next run replaces it.
    FAccountErr = run.Err();
    return code;
  }

  TTempDir FDir;
  int FAccountRuns = 0;
  std::string FAccountErr;
};

// Opens a new connection for each attempt, so an earlier login has no part in the result. What
// goes over the wire is the MD5 digest of the password, whatever form the users file has. False
// covers any refusal, whatever its code.
bool LogsIn(uint16_t APort, const std::string& AUser, const std::string& APassword) {
  TRawClient client(APort, sfUpload);
  return client.Exchange("Login", {{"UserName", AUser}, {"Password", MD5Hex(APassword)}}).Code == 0;
}

// The parameter is the number of the signal that stops the server.
class ServerStopSignal : public ServerProcess, public ::testing::WithParamInterface<int> {};

TEST_P(ServerStopSignal, PrintsTheBoundPortServesAndStopsCleanly) {
  std::vector<std::string> args = ServeArgs();
  // The debug level writes the lines of the other levels too, so the search for the digest at the
  // end covers as much of the log as there can be.
  args.insert(args.end(), {"--log-level", "debug"});
  TServerProcess server(FDir.Path(), args);
  ASSERT_TRUE(server.Started());
  const auto line = server.FirstLine();
  ASSERT_TRUE(line) << server.Err();
  std::smatch match;
  // The whole line has to match, so nothing may stand before or after the address. The group
  // captures the port.
  ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
      << *line;
  const int port = std::stoi(match[1]);
  // The announced port must be the one really bound, not the 0 that was asked for.
  ASSERT_GT(port, 0);

  TRawClient client(static_cast<uint16_t>(port), sfUpload);
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "made"}}).Code, 0u);
  EXPECT_TRUE(fs::is_directory(Root() / "made"));

  // The client is still connected here, so the stop has to end an open session and still exit with
  // 0.
  server.Signal(GetParam());
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_TRUE(client.WaitClosed()) << "open connections are ended";
  const std::string log = server.Err();
  EXPECT_NE(log.find("CreateDir -> 0; ParentDir=\"\" DirName=\"made\""), std::string::npos) << log;
  // The digest is what a client logs in with, so a log that held it would give the account away.
  EXPECT_EQ(log.find(CPasswordDigest), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(ServerProcess, RefusesToServeWithAUsersFileOthersCanRead) {
  ASSERT_EQ(::chmod(Users().c_str(), 0644), 0);
  TServerProcess server(FDir.Path(), ServeArgs());
  ASSERT_TRUE(server.Started());
  // Empty because the server ended without a line: the refusal has to come before it announces a
  // port.
  EXPECT_FALSE(server.FirstLine().has_value());
  const auto code = server.Wait();
  // Makes sure that the server ended by itself. One killed after the timeout has no code and must
  // not pass for a refusal.
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(server.Err().find("chmod 600"), std::string::npos) << server.Err();
}

TEST_F(ServerProcess, RefusesAUsersFileOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  // The mode remains 0600, so the owner is the only thing left to refuse.
  ASSERT_EQ(::chown(Users().c_str(), 65534, 65534), 0);
  TServerProcess server(FDir.Path(), ServeArgs());
  ASSERT_TRUE(server.Started());
  EXPECT_FALSE(server.FirstLine().has_value());
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_NE(server.Err().find("belongs to uid 65534"), std::string::npos) << server.Err();
}

TEST_F(ServerProcess, UsageErrorsNameTheMistakeInOneLine) {
  // One line without --users, one address without a port, and one number below its range.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", Root().string()},
        std::vector<std::string>{"--root", Root().string(), "--users", Users().string(), "--listen",
                                 "127.0.0.1"},
        std::vector<std::string>{"--root", Root().string(), "--users", Users().string(),
                                 "--max-connections=0"}}) {
    TServerProcess server(FDir.Path(), args);
    ASSERT_TRUE(server.Started());
    // Usage errors exit with 2, while a users file that is refused gives 1.
    EXPECT_EQ(server.Wait(), 2);
    const std::string err = server.Err();
    EXPECT_TRUE(err.starts_with("ostrell-server: ")) << err;
    EXPECT_TRUE(err.ends_with("\nTry 'ostrell-server --help'.\n")) << err;
    // Exactly two line breaks: one ends the reason, the other the hint.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
  TServerProcess help(FDir.Path(), {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help.FirstLine().value_or("").rfind("Usage: ostrell-server", 0), 0u);
}

TEST_F(ServerProcess, SighupReloadsTheUsersFileAndKeepsTheOldOneWhenTheNewIsRefused) {
  TServerProcess server(FDir.Path(), ServeArgs());
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Err();
  const std::string users = Users().string();

  // The account options change only the file. The running server goes on with the accounts it has
  // loaded until SIGHUP.
  ASSERT_EQ(Account({"--add-user", "carol", "--users", users}, "first\n"), 0) << FAccountErr;
  EXPECT_FALSE(LogsIn(port, "carol", "first")) << "not before the reload";
  server.Signal(SIGHUP);
  // A signal is handled at some later moment, so the test waits for the log line before it logs
  // in. The two users are the fixture's account and carol.
  ASSERT_TRUE(server.WaitForErr("reloaded " + users + ": 2 user(s)")) << server.Err();
  EXPECT_TRUE(LogsIn(port, "carol", "first"));

  ASSERT_EQ(Account({"--passwd", "carol", "--users", users}, "second\n"), 0) << FAccountErr;
  ASSERT_EQ(Account({"--remove-user", CUser, "--users", users}), 0) << FAccountErr;
  // A password for an unknown account is an error and must not create the account; if it did, the
  // reload below would count 2 users instead of 1.
  EXPECT_NE(Account({"--passwd", "nobody", "--users", users}, "x\n"), 0);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForErr("reloaded " + users + ": 1 user(s)")) << server.Err();
  // The reload replaces the accounts as a whole: carol's old password and the removed account both
  // stop working, while the server was never restarted.
  EXPECT_FALSE(LogsIn(port, "carol", "first"));
  EXPECT_TRUE(LogsIn(port, "carol", "second"));
  EXPECT_FALSE(LogsIn(port, CUser, CPassword));

  // A users file caught empty, as while it is written in place, is not taken either.
  const std::string kept = ReadFile(Users());
  WriteFile(Users(), "");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForErr("holds no account")) << server.Err();
  // Carol can still log in, so the refused reload left the loaded accounts in place.
  EXPECT_TRUE(LogsIn(port, "carol", "second"));
  WriteFile(Users(), kept);

  // A users file the server may not trust is not taken; the accounts stay as they were.
  ASSERT_EQ(::chmod(Users().c_str(), 0644), 0);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForErr("open to group or others")) << server.Err();
  EXPECT_TRUE(LogsIn(port, "carol", "second"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerProcess, OldLinesStillLogInAndPasswdRewritesThemInTheNewForm) {
  WriteFile(Users(), CUser + ":" + CPasswordDigest + "\nbob:" + MD5Hex("hunter2") + "\n");
  TServerProcess server(FDir.Path(), ServeArgs());
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Err();
  const std::string users = Users().string();
  // The first line of the log says how many lines are still of the old form.
  const std::string log = server.Err();
  // The first 25 characters are left out, so what stands there may differ between runs. The log is
  // read as soon as the port is known, with no further wait, so this line has to be written before
  // the one on stdout. The 64 connections are the default.
  EXPECT_EQ(log.substr(0, log.find('\n')).substr(25),
            "serving " + Root().string() +
                " for 2 user(s), 2 of them in the old md5 form (ostrell-server --passwd NAME "
                "rewrites a line), at most 64 connections")
      << log;
  EXPECT_TRUE(LogsIn(port, CUser, CPassword));

  // Sets the same password again, so that only the form of the line changes and the logins below
  // must go on working.
  ASSERT_EQ(Account({"--passwd", CUser, "--users", users}, CPassword + "\n"), 0) << FAccountErr;
  const std::string file = ReadFile(Users());
  EXPECT_TRUE(file.starts_with(CUser + ":$scrypt$N=8192,r=8,p=1$")) << file;
  EXPECT_EQ(file.find(CPasswordDigest), std::string::npos);
  // Only the named account is rewritten; bob's line stays byte for byte in the old form.
  EXPECT_TRUE(file.ends_with("\nbob:" + MD5Hex("hunter2") + "\n")) << file;
  server.Signal(SIGHUP);
  // The count of old lines goes from 2 to 1.
  ASSERT_TRUE(server.WaitForErr("reloaded " + users + ": 2 user(s), 1 of them in the old md5 form"))
      << server.Err();
  EXPECT_TRUE(LogsIn(port, CUser, CPassword));
  // Each account accepts only its own password, also while the two forms stand side by side in one
  // file.
  EXPECT_FALSE(LogsIn(port, CUser, "hunter2"));
  EXPECT_TRUE(LogsIn(port, "bob", "hunter2"));

  // The rest without their passwords: each line is rewritten from the digest it holds.
  WriteFile(Users(), ReadFile(Users()) + "carol:" + MD5Hex("carol's") + ":home=c\n");
  // Rewrites two of the three lines, bob's and carol's, as the first already has the new form. No
  // password is fed in; the digests in the file are enough.
  ASSERT_EQ(Account({"--upgrade-users", "--users", users}), 0) << FAccountErr;
  EXPECT_NE(FAccountErr.find("rewrote 2 line(s) of the old md5 form in " + users),
            std::string::npos)
      << FAccountErr;
  const std::string upgraded = ReadFile(Users());
  // Compares the entire first line with the one that --passwd wrote.
  EXPECT_TRUE(upgraded.starts_with(file.substr(0, file.find('\n') + 1)))
      << "a line of the new form stays as it was";
  EXPECT_EQ(upgraded.find(MD5Hex("hunter2")), std::string::npos) << upgraded;
  EXPECT_EQ(upgraded.find(MD5Hex("carol's")), std::string::npos) << upgraded;
  // The home at the end of carol's line survives the rewriting.
  EXPECT_TRUE(upgraded.ends_with(":home=c\n")) << upgraded;
  server.Signal(SIGHUP);
  // The line break in the text matters: it rules out a remark about old lines after the count.
  ASSERT_TRUE(server.WaitForErr("reloaded " + users + ": 3 user(s)\n")) << server.Err();
  // The original passwords still work, although the file now holds neither them nor their MD5
  // digests.
  EXPECT_TRUE(LogsIn(port, "bob", "hunter2"));
  EXPECT_TRUE(LogsIn(port, "carol", "carol's"));
  // A second run finds nothing to do, reports 0 lines and leaves the file exactly as it was.
  ASSERT_EQ(Account({"--upgrade-users", "--users", users}), 0) << FAccountErr;
  EXPECT_NE(FAccountErr.find("rewrote 0 line(s)"), std::string::npos) << FAccountErr;
  EXPECT_EQ(ReadFile(Users()), upgraded);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerProcess, HomesComeFromTheLineOrWithHomePerUserFromTheName) {
  const std::string users = Users().string();
  ASSERT_EQ(Account({"--add-user", "carol", "--home", "shared/carol", "--users", users}, "c\n"), 0)
      << FAccountErr;
  EXPECT_TRUE(ReadFile(Users()).ends_with(":home=shared/carol\n")) << ReadFile(Users());
  // --passwd keeps the home.
  ASSERT_EQ(Account({"--passwd", "carol", "--users", users}, "new\n"), 0) << FAccountErr;
  EXPECT_TRUE(ReadFile(Users()).ends_with(":home=shared/carol\n")) << ReadFile(Users());
  // Only the parent is made by hand. Carol's directory in it, like the one named after the other
  // user, is left for the server to make.
  fs::create_directory(Root() / "shared");
  std::vector<std::string> args = ServeArgs();
  args.push_back("--home-per-user");
  TServerProcess server(FDir.Path(), args);
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Err();
  EXPECT_NE(server.Err().find(", a home per user"), std::string::npos) << server.Err();
  {
    // Both clients create a directory in "", the top of what they see. Where it appears under the
    // real root shows which home each one has.
    TRawClient alice(port, sfUpload);
    ASSERT_TRUE(alice.Login());
    EXPECT_EQ(alice.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "a"}}).Code, 0u);
    TRawClient carol(port, sfUpload);
    ASSERT_TRUE(carol.Login("carol", "new"));
    EXPECT_EQ(carol.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "c"}}).Code, 0u);
  }
  // The first account's line names no home, so the home comes from its name. Carol's line names
  // one, and that wins over her name even with --home-per-user.
  EXPECT_TRUE(fs::is_directory(Root() / CUser / "a"));
  EXPECT_TRUE(fs::is_directory(Root() / "shared" / "carol" / "c"));
  // A name that cannot be a directory has no home of its name: the file is refused whole.
  WriteFile(Users(), ReadFile(Users()) + "x/y:" + MD5Hex("x") + "\n");
  server.Signal(SIGHUP);
  // The ":3:" is the line in the users file: the new entry follows the first account and carol.
  ASSERT_TRUE(server.WaitForErr("reload refused, the accounts stay as they were: " + users +
                                ":3: the user \"x/y\" cannot have the home of its name"))
      << server.Err();
  EXPECT_TRUE(LogsIn(port, "carol", "new"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerProcess, VersionAndTheListOfAccountsNeedNoServer) {
  {
    // A directory of its own, so that its stdout file holds the output of this run alone.
    const fs::path dir = FDir.Path() / "version";
    fs::create_directory(dir);
    TServerProcess version(dir, {"--version"});
    ASSERT_TRUE(version.Started());
    EXPECT_EQ(version.Wait(), 0) << version.Err();
    EXPECT_TRUE(std::regex_match(ReadFile(dir / "stdout"),
                                 std::regex("ostrell-server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << ReadFile(dir / "stdout");
  }
  WriteFile(Users(), ReadFile(Users()) + "bob:" + MD5Hex("hunter2") + ":home=b\n");
  const fs::path dir = FDir.Path() / "list";
  fs::create_directory(dir);
  {
    TServerProcess list(dir, {"--list-users", "--users", Users().string()});
    ASSERT_TRUE(list.Started());
    EXPECT_EQ(list.Wait(), 0) << list.Err();
    // Compares the whole output, so the widths of the columns and the order of the accounts, that
    // of the file, count too. An account without a home is shown with the whole root, as
    // --home-per-user is not given.
    EXPECT_EQ(ReadFile(dir / "stdout"),
              "USER   FORM            HOME\n"
              "alice  md5 (old form)  (the whole root)\n"
              "bob    md5 (old form)  b\n"
              "2 user(s), 2 of them in the old md5 form (ostrell-server --passwd NAME rewrites "
              "a line)\n");
    EXPECT_EQ(list.Err(), "");
  }
  // The file must be one the server would trust: it tells what it holds.
  ASSERT_EQ(::chmod(Users().c_str(), 0644), 0);
  // Listing refuses the file as serving does, with the same advice and the exit code 1.
  TServerProcess refused(dir, {"--list-users", "--users", Users().string()});
  ASSERT_TRUE(refused.Started());
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find("chmod 600"), std::string::npos) << refused.Err();
}

// A disk that fills during an upload: the server's root is a tmpfs of 64 KiB, mounted in a
// mount namespace of the server's own (and a user namespace where the test is not root), so
// that nothing outside the server sees it. Where neither may be made, the test is skipped;
// ServerTransfer covers the same path with a failed write of another kind.
TEST_F(ServerProcess, AFullDiskDuringAnUploadIsAnsweredWithItsOwnError) {
  // The command is built from the outside in: unshare makes the namespaces, sh mounts the tmpfs,
  // and the server takes the place of the shell.
  std::vector<std::string> args = {"--mount"};
  if (::geteuid() != 0) {
    // Mounting needs root's rights. In a user namespace that maps the caller to root, an ordinary
    // user has them for the mounts of that namespace.
    args.insert(args.end(), {"--user", "--map-root-user"});
  }
  // The shell sees the server's root as $0, and the server's path with its arguments as "$@". The
  // && keeps the server from starting on the ordinary disk when the mount fails. exec replaces the
  // shell, so the SIGTERM at the end reaches the server itself.
  args.insert(args.end(),
              {"sh", "-c", "mount -t tmpfs -o size=64k ostrell-full \"$0\" && exec \"$@\"",
               Root().string(), OSTRELL_SERVER_PATH});
  for (const std::string& arg : ServeArgs()) {
    args.push_back(arg);
  }
  TServerProcess server("/usr/bin/unshare", FDir.Path(), args);
  ASSERT_TRUE(server.Started());
  const uint16_t port = server.Port();
  // No announced port is taken to mean that the namespace or the mount was not allowed. The log in
  // the message shows the actual cause.
  if (port == 0) {
    GTEST_SKIP() << "no tmpfs of its own for the server here: " << server.Err();
  }
  TRawClient client(port, sfUpload);
  ASSERT_TRUE(client.Login());
  ASSERT_EQ(client.Exchange("Upload", {{"DirName", ""}, {"FileName", "big.bin"}}).Code, 0u);
  // Four times the size of the disk, so the upload cannot fit, whatever the file system needs for
  // itself.
  const std::string content = RandomBytes(256 * 1024, 13);
  for (size_t at = 0; at < content.size(); at += 16384) {
    // The disk is full after at most 4 of the 16 pieces, yet the sending must go on without an
    // error: the server keeps taking the data and reports the failure only in its answer to Eof.
    ASSERT_TRUE(client.SendData(std::string_view(content).substr(at, 16384)));
  }
  const TPacket eof = client.Exchange("Eof", {{"FileSize", std::to_string(content.size())}});
  EXPECT_EQ(eof.Code, CIFILESIZEERROR);
  const std::string message = eof.Value("Message");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(message, match,
                               std::regex(R"(writing the file failed \(No space left on device\); )"
                                          R"(the server holds (\d+) bytes of it \((\d+) from this )"
                                          R"(upload\))")))
      << message;
  // A match has three entries, the whole text and two groups. Without one there are none, and
  // std::stoi would throw on the empty text.
  if (match.size() == 3) {
    // The upload began with a new file, so all that the server holds of it came from this upload.
    EXPECT_EQ(match[1], match[2]);
    EXPECT_LE(std::stoi(match[1]), 64 * 1024);
  }
  // The session goes on: the next request is answered.
  EXPECT_EQ(client.Exchange("FileList", {{"DirName", ""}}).Code, 0u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(server.Err().find("kept: writing failed: No space left on device"), std::string::npos)
      << server.Err();
}

TEST_F(ServerProcess, AddUserTakesThePasswordFromStandardInput) {
  // This file does not exist yet: --add-user has to create it.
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
  // The mask leaves only the permission bits. The new file must have the exact mode that the
  // server demands before it serves.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string written = ReadFile(users);
  EXPECT_TRUE(written.starts_with("bob:$scrypt$N=8192,r=8,p=1$")) << written;
  // Clients send this digest to log in, so whoever read it in the file could log in without
  // knowing the password.
  EXPECT_EQ(written.find(MD5Hex("hunter2")), std::string::npos) << "no password equivalent";
  {
    // Adding a name that exists is an error and does not change its password.
    TServerProcess again(FDir.Path(), {"--add-user", "bob", "--users", users.string()}, "other\n");
    ASSERT_TRUE(again.Started());
    const auto code = again.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
  }
  {
    // With an empty stdin there is no password, so no account is made.
    TServerProcess empty(FDir.Path(), {"--add-user", "carol", "--users", users.string()}, "");
    ASSERT_TRUE(empty.Started());
    const auto code = empty.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
  }
  // Checked after both refusals: neither may have touched the file.
  EXPECT_EQ(ReadFile(users), written);

  // The account it wrote lets bob in.
  TServerProcess server(FDir.Path(), {"--root", Root().string(), "--users", users.string(),
                                      "--listen", "127.0.0.1:0"});
  const auto line = server.FirstLine();
  ASSERT_TRUE(line) << server.Err();
  const auto port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  TRawClient client(port, sfDownload);
  // Succeeds with "hunter2" alone, so neither the line break nor the second line of the input
  // became part of the password.
  EXPECT_EQ(client.Exchange("Login", {{"UserName", "bob"}, {"Password", MD5Hex("hunter2")}}).Code,
            0u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

} // namespace
} // namespace ostrell::server::test
