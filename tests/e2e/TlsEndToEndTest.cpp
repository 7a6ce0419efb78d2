// ostrell-cli against ostrell-server over TLS: the server's own TLS listener with
// certificates made at test time, what the client trusts, and the mismatches (a plain
// client at a TLS port, a TLS client at a plain one), each ending fast with what to do.
#include "e2e/E2eSupport.h"
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"
#include "support/TestFiles.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TChildProcess;
using test::TRun;
using test::WriteFile;
using namespace std::chrono_literals;

constexpr int CRunTimeoutMS = 60000;
const std::string CUser = "tls";
const std::string CPassword = "under cover";

class TlsEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Certificates().Made()) {
      GTEST_SKIP() << "the openssl tool could not make the test certificates";
    }
    FDir = test::MakeScratch("ostrell-tls", CPassword);
    ASSERT_FALSE(FDir.empty());
    ASSERT_TRUE(test::AddAccount(FDir, CUser, CRunTimeoutMS));
    // The server reads its pair from here, so that a test can replace it and reload.
    fs::copy_file(Certificates().File("server.pem"), FDir / "cert.pem");
    fs::copy_file(Certificates().File("server.key"), FDir / "key.pem");
    WriteFile(FDir / "hello.txt", "hello over TLS\n");
  }

  void TearDown() override {
    for (auto& server : FServers) {
      server->Signal(SIGTERM);
      server->Wait(CRunTimeoutMS);
    }
    FServers.clear();
    if (!FDir.empty()) {
      fs::remove_all(FDir);
    }
  }

  static const test::TTestCertificates& Certificates() { return test::TestCertificates(); }

  // Starts a server, TLS or plain, and returns its port from its first line.
  std::string StartServer(bool ATls) {
    std::vector<std::string> args = {"--root", (FDir / "root").string(), "--users",
                                     (FDir / "users").string()};
    if (ATls) {
      args.insert(args.end(),
                  {"--listen-tls", "127.0.0.1:0", "--tls-cert", (FDir / "cert.pem").string(),
                   "--tls-key", (FDir / "key.pem").string()});
    } else {
      args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    const std::string name = ATls ? "tls" : "plain";
    FServers.push_back(
        std::make_unique<TChildProcess>(OSTRELL_SERVER_PATH, args, std::vector<std::string>{},
                                        FDir / (name + ".out"), FDir / (name + ".err")));
    EXPECT_TRUE(FServers.back()->Started());
    const auto line = FServers.back()->FirstLine(30000);
    const std::string expected = ATls ? "listening with TLS on " : "listening on ";
    EXPECT_TRUE(line && line->starts_with(expected)) << ReadFile(FDir / (name + ".err"));
    return line ? line->substr(line->rfind(':') + 1) : "";
  }

  TRun Cli(const std::string& APort, std::vector<std::string> AWords) {
    std::vector<std::string> args = {"--port",          APort,
                                     "--user",          CUser,
                                     "--password-file", (FDir / "password").string(),
                                     "--attempts",      "3",
                                     "--interval-ms",   "0"};
    args.insert(args.end(), AWords.begin(), AWords.end());
    TChildProcess cli(OSTRELL_CLI_PATH, args, {}, FDir / "cli.out", FDir / "cli.err");
    EXPECT_TRUE(cli.Started());
    return cli.Wait(CRunTimeoutMS);
  }

  fs::path FDir;
  std::vector<std::unique_ptr<TChildProcess>> FServers;
};

// What the client trusts, by the same exit statuses a script branches on; a refusal is never
// tried again (one attempt of the three allowed) and never falls back to plain text, and it
// ends well within a second.
TEST_F(TlsEndToEnd, TheClientTrustsTheCaTheNameOrThePinAndNothingElse) {
  const std::string port = StartServer(true);
  const std::string ca = Certificates().File("ca.pem");
  const std::string hello = (FDir / "hello.txt").string();
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    int Exit;
    std::string Err; // the last line of stderr
  } cases[] = {
      {"the CA given", {"--cacert", ca, "upload", hello, "/"}, 0, ""},
      {"a host name it names", {"--cacert", ca, "--server", "localhost", "ls", "/"}, 0, ""},
      {"the pinned key", {"--pin-sha256", Certificates().KeyDigest("server"), "ls", "/"}, 0, ""},
      {"the system's store",
       {"--tls", "ls", "/"},
       8,
       "ostrell-cli: ls failed (server 127.0.0.1:" + port +
           "): the server's certificate is not trusted: unable to get local issuer certificate"},
      {"another CA",
       {"--cacert", Certificates().File("other-ca.pem"), "upload", hello, "/"},
       8,
       "upload of " + hello +
           " failed after 1 attempt: the server's certificate is not trusted: unable to get "
           "local issuer "
           "certificate"},
      {"another key pinned",
       {"--pin-sha256", Certificates().KeyDigest("self"), "ls", "/"},
       8,
       "ostrell-cli: ls failed (server 127.0.0.1:" + port +
           "): the server's key is not the pinned one: its SHA-256 is " +
           Certificates().KeyDigest("server")},
      {"a plain client",
       {"ls", "/"},
       7,
       "ostrell-cli: ls failed (server 127.0.0.1:" + port + "): the server speaks TLS; add --tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto begun = std::chrono::steady_clock::now();
    const TRun run = Cli(port, c.Words);
    EXPECT_EQ(run.ExitCode, c.Exit) << run.Err;
    if (c.Exit != 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
      std::string err = run.Err;
      while (!err.empty() && err.back() == '\n') {
        err.pop_back();
      }
      EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.Err);
    }
  }
  // What went over TLS arrived whole, and the listing over TLS showed it.
  EXPECT_EQ(ReadFile(FDir / "root" / "hello.txt"), "hello over TLS\n");
}

TEST_F(TlsEndToEnd, ATlsClientAtAPlainServerIsToldToLeaveTlsOut) {
  const std::string port = StartServer(false);
  const auto begun = std::chrono::steady_clock::now();
  const TRun run = Cli(port, {"--cacert", Certificates().File("ca.pem"), "ls", "/"});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(run.ExitCode, 7) << run.Err;
  EXPECT_EQ(run.Err, "ostrell-cli: ls failed (server 127.0.0.1:" + port +
                         "): the server does not speak TLS (it ended the connection during the "
                         "handshake); is it a plain server? then leave out --tls\n");
}

// SIGHUP reads the pair again: a new certificate serves the next connections, and a pair
// that cannot be used leaves the one in use, with a line in the log.
TEST_F(TlsEndToEnd, ReloadTakesANewPairWholeOrKeepsTheOld) {
  const std::string port = StartServer(true);
  const std::vector<std::string> oldCa = {"--cacert", Certificates().File("ca.pem"), "ls", "/"};
  const std::vector<std::string> newCa = {"--cacert", Certificates().File("other-ca.pem"), "ls",
                                          "/"};
  ASSERT_EQ(Cli(port, oldCa).ExitCode, 0);

  const auto reloadedLines = [&] {
    const std::string log = ReadFile(FDir / "tls.err");
    size_t count = 0;
    for (size_t at = log.find("TLS certificate"); at != std::string::npos;
         at = log.find("TLS certificate", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto reload = [&](size_t AExpectedLines) {
    FServers.back()->Signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reloadedLines() < AExpectedLines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reloadedLines(), AExpectedLines) << ReadFile(FDir / "tls.err");
  };

  // A key that does not belong to the certificate: the old pair stays.
  fs::copy_file(Certificates().File("other.pem"), FDir / "cert.pem",
                fs::copy_options::overwrite_existing);
  reload(1);
  EXPECT_NE(ReadFile(FDir / "tls.err").find("TLS certificate not reloaded, the one in use stays"),
            std::string::npos);
  EXPECT_EQ(Cli(port, oldCa).ExitCode, 0);

  // The whole new pair: the next connection shows it.
  fs::copy_file(Certificates().File("other.key"), FDir / "key.pem",
                fs::copy_options::overwrite_existing);
  reload(2);
  EXPECT_EQ(Cli(port, oldCa).ExitCode, 8);
  EXPECT_EQ(Cli(port, newCa).ExitCode, 0);
}

// Any server of this protocol behind a TLS terminator: stunnel in front of a plain
// ostrell-server, as users would run it. The client's bytes inside TLS are the plain ones.
TEST_F(TlsEndToEnd, ThroughStunnelInFrontOfAPlainServer) {
  ASSERT_EQ(std::system("command -v stunnel4 >/dev/null"), 0)
      << "stunnel4 is missing: scripts/install-deps.sh installs it";
  const std::string plain = StartServer(false);
  // A port of 127.0.0.1 that nothing holds, for stunnel, which cannot pick one and say which.
  const std::string port = std::to_string(test::ClosedPort());
  WriteFile(FDir / "stunnel.conf",
            "foreground = yes\npid =\n[ostrell]\naccept = 127.0.0.1:" + port +
                "\nconnect = 127.0.0.1:" + plain + "\ncert = " + Certificates().File("server.pem") +
                "\nkey = " + Certificates().File("server.key") + "\n");
  TChildProcess stunnel("/usr/bin/stunnel4", {(FDir / "stunnel.conf").string()}, {},
                        FDir / "stunnel.out", FDir / "stunnel.err");
  ASSERT_TRUE(stunnel.Started());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ReadFile(FDir / "stunnel.err").find("Configuration successful") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(FDir / "stunnel.err");
    std::this_thread::sleep_for(20ms);
  }

  const std::vector<std::string> tls = {"--cacert", Certificates().File("ca.pem")};
  std::vector<std::string> upload = tls;
  upload.insert(upload.end(), {"upload", (FDir / "hello.txt").string(), "/"});
  const TRun sent = Cli(port, upload);
  EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
  std::vector<std::string> list = tls;
  list.insert(list.end(), {"ls", "/"});
  const TRun listed = Cli(port, list);
  EXPECT_EQ(listed.ExitCode, 0) << listed.Err;
  EXPECT_EQ(listed.Out, "hello.txt\t15\n");
  std::vector<std::string> download = tls;
  download.insert(download.end(), {"download", "hello.txt", (FDir / "back.txt").string()});
  const TRun fetched = Cli(port, download);
  EXPECT_EQ(fetched.ExitCode, 0) << fetched.Err;
  EXPECT_EQ(ReadFile(FDir / "back.txt"), "hello over TLS\n");
  // A client that forgot --tls is told, whatever the terminator answers a plain request.
  const TRun forgot = Cli(port, {"ls", "/"});
  EXPECT_EQ(forgot.ExitCode, 7) << forgot.Err;

  stunnel.Signal(SIGTERM);
  stunnel.Wait(CRunTimeoutMS);
}

} // namespace
} // namespace ostrell
