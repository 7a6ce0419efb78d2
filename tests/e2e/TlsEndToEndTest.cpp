// ostrell-cli against ostrell-server over TLS: the server's own TLS listener with
// certificates made at test time, what the client trusts, and the mismatches (a plain
// client at a TLS port, a TLS client at a plain one), each ending fast with what to do.
#include "e2e/E2eSupport.h"
#include "support/ChildProcess.h"
#include "support/PtyProcess.h"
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

  // The words of a run of ostrell-cli against APort, before AWords.
  std::vector<std::string> CliArgs(const std::string& APort,
                                   const std::vector<std::string>& AWords) const {
    std::vector<std::string> args = {"--port",          APort,
                                     "--user",          CUser,
                                     "--password-file", (FDir / "password").string(),
                                     "--attempts",      "3",
                                     "--interval-ms",   "0"};
    args.insert(args.end(), AWords.begin(), AWords.end());
    return args;
  }

  // Its environment: a config directory of the test's own (known_servers), and AMore.
  std::vector<std::string> CliEnvironment(std::vector<std::string> AMore = {}) const {
    AMore.push_back("XDG_CONFIG_HOME=" + (FDir / "config").string());
    return AMore;
  }

  TRun Cli(const std::string& APort, std::vector<std::string> AWords,
           std::vector<std::string> AEnvironment = {}) {
    TChildProcess cli(OSTRELL_CLI_PATH, CliArgs(APort, AWords), CliEnvironment(AEnvironment),
                      FDir / "cli.out", FDir / "cli.err");
    EXPECT_TRUE(cli.Started());
    return cli.Wait(CRunTimeoutMS);
  }

  // The server's next pair: the certificate and key ANAME.pem and ANAME.key.
  void UseCertificate(const std::string& AName) {
    fs::copy_file(Certificates().File(AName + ".pem"), FDir / "cert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(Certificates().File(AName + ".key"), FDir / "key.pem",
                  fs::copy_options::overwrite_existing);
  }

  // SIGHUP to the last server, and the wait until its log has AExpectedLines lines about
  // the certificate.
  void Reload(size_t AExpectedLines) {
    const auto reloadedLines = [&] {
      const std::string log = ReadFile(FDir / "tls.err");
      size_t count = 0;
      for (size_t at = log.find("TLS certificate"); at != std::string::npos;
           at = log.find("TLS certificate", at + 1)) {
        ++count;
      }
      return count;
    };
    FServers.back()->Signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reloadedLines() < AExpectedLines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reloadedLines(), AExpectedLines) << ReadFile(FDir / "tls.err");
  }

  fs::path KnownServers() const { return FDir / "config" / "Ostrell" / "known_servers"; }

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
      {"the system's store, and no record to fall back on",
       {"--tls", "ls", "/"},
       8,
       "ostrell-cli: ls failed (server 127.0.0.1:" + port +
           "): the server's certificate is not trusted (unable to get local issuer certificate) "
           "and 127.0.0.1:" +
           port + " has no key recorded in " + KnownServers().string() + "; its key is " +
           Certificates().RecordedDigest("server") +
           "; run it on a terminal to be asked, or add --accept-new to record the key"},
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

  // A key that does not belong to the certificate: the old pair stays.
  fs::copy_file(Certificates().File("other.pem"), FDir / "cert.pem",
                fs::copy_options::overwrite_existing);
  Reload(1);
  EXPECT_NE(ReadFile(FDir / "tls.err").find("TLS certificate not reloaded, the one in use stays"),
            std::string::npos);
  EXPECT_EQ(Cli(port, oldCa).ExitCode, 0);

  // The whole new pair: the next connection shows it.
  fs::copy_file(Certificates().File("other.key"), FDir / "key.pem",
                fs::copy_options::overwrite_existing);
  Reload(2);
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
  EXPECT_EQ(listed.Out, "hello.txt\n");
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

// The last line of a run's stderr.
std::string LastLine(std::string AText) {
  while (!AText.empty() && AText.back() == '\n') {
    AText.pop_back();
  }
  return AText.substr(AText.rfind('\n') + 1);
}

// Trust on first use without a terminal, as scripts meet it: refused with how to accept,
// --accept-new records, the record is trusted from then on by every command, a CA file stays
// strict, and a changed key is refused with the file and line, --accept-new or not. None of
// it is tried again, and each refusal ends well within a second.
TEST_F(TlsEndToEnd, FirstUseIsRecordedOnceAndAChangedKeyIsRefused) {
  UseCertificate("self");
  const std::string port = StartServer(true);
  const std::string server = "127.0.0.1:" + port;
  const std::string file = KnownServers().string();
  const std::string self = Certificates().RecordedDigest("self");
  const std::string hello = (FDir / "hello.txt").string();
  const std::string record = server + " " + self + "\n";
  fs::create_directory(FDir / "tree");
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    int Exit;
    std::string Err;     // the last line of stderr, for a refusal
    std::string Records; // known_servers afterwards; "-": none
  } steps[] = {
      {"first use, nobody to ask",
       {"--tls", "ls", "/"},
       8,
       "ostrell-cli: ls failed (server " + server +
           "): the server's certificate is not trusted (self-signed certificate) and " + server +
           " has no key recorded in " + file + "; its key is " + self +
           "; run it on a terminal to be asked, or add --accept-new to record the key",
       "-"},
      {"a CA file does not record",
       {"--cacert", Certificates().File("ca.pem"), "ls", "/"},
       8,
       "ostrell-cli: ls failed (server " + server +
           "): the server's certificate is not trusted: self-signed certificate",
       "-"},
      {"--accept-new records", {"--accept-new", "ls", "/"}, 0, "", record},
      {"then trusted: an upload", {"--tls", "upload", hello, "/"}, 0, "", record},
      {"then trusted: a download",
       {"--tls", "download", "hello.txt", (FDir / "back.txt").string()},
       0,
       "",
       record},
      {"then trusted: a tree",
       {"--tls", "-j", "3", "download", "-r", "/", (FDir / "tree").string()},
       0,
       "",
       record},
      {"a CA file is strict: the record does not count",
       {"--cacert", Certificates().File("ca.pem"), "ls", "/"},
       8,
       "ostrell-cli: ls failed (server " + server +
           "): the server's certificate is not trusted: self-signed certificate",
       record},
      {"a pinned key is strict: the record does not count",
       {"--pin-sha256", Certificates().KeyDigest("server"), "ls", "/"},
       8,
       "ostrell-cli: ls failed (server " + server +
           "): the server's key is not the pinned one: its SHA-256 is " +
           Certificates().KeyDigest("self"),
       record},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    const auto begun = std::chrono::steady_clock::now();
    const TRun run = Cli(port, step.Words);
    EXPECT_EQ(run.ExitCode, step.Exit) << run.Err;
    if (step.Exit != 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
      EXPECT_EQ(LastLine(run.Err), step.Err);
    }
    EXPECT_EQ(fs::exists(KnownServers()) ? ReadFile(KnownServers()) : "-", step.Records);
  }
  EXPECT_EQ(ReadFile(FDir / "back.txt"), "hello over TLS\n");
  EXPECT_EQ(ReadFile(FDir / "tree" / "hello.txt"), "hello over TLS\n");
  EXPECT_EQ(fs::status(KnownServers()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another key at the same address, below a comment the user wrote.
  WriteFile(KnownServers(), "# my servers\n" + record);
  UseCertificate("other");
  Reload(1);
  const std::string changed = "THE KEY OF " + server + " HAS CHANGED: it is " +
                              Certificates().RecordedDigest("other") + ", but " + file +
                              ":2 records " + self +
                              "; someone may be intercepting the connection; if the new key is "
                              "known to be right, delete line 2 of " +
                              file + " and connect again";
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    std::string Err;
  } refusals[] = {
      {"ls", {"--tls", "ls", "/"}, "ostrell-cli: ls failed (server " + server + "): " + changed},
      {"with --accept-new",
       {"--accept-new", "ls", "/"},
       "ostrell-cli: ls failed (server " + server + "): " + changed},
      {"a download, one attempt of three",
       {"--tls", "download", "hello.txt", (FDir / "again.txt").string()},
       "download of hello.txt failed after 1 attempt: " + changed},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Name);
    const auto begun = std::chrono::steady_clock::now();
    const TRun run = Cli(port, refusal.Words);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    EXPECT_EQ(run.ExitCode, 8) << run.Err;
    EXPECT_EQ(LastLine(run.Err), refusal.Err);
    EXPECT_EQ(ReadFile(KnownServers()), "# my servers\n" + record);
  }
  EXPECT_FALSE(fs::exists(FDir / "again.txt"));
}

// A known_servers file that cannot be used stops the run with the file (and the line), as a
// local problem; it is never read as "no record" nor as "trusted". A chain the system's store
// vouches for never reaches the file at all.
TEST_F(TlsEndToEnd, AKnownServersFileThatCannotBeUsedIsNeverTrustAll) {
  UseCertificate("self");
  const std::string port = StartServer(true);
  const std::string file = KnownServers().string();
  fs::create_directories(KnownServers().parent_path());
  const struct {
    const char* Name;
    std::string Text; // empty: a directory in the file's place
    std::string Err;
  } cases[] = {
      {"malformed", "# mine\n127.0.0.1 " + Certificates().RecordedDigest("self") + "\n",
       "ostrell-cli: ls failed (server 127.0.0.1:" + port + "): " + file +
           ":2: the server is written HOST:PORT"},
      {"unreadable", "",
       "ostrell-cli: ls failed (server 127.0.0.1:" + port + "): " + file +
           ": cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(KnownServers());
    if (c.Text.empty()) {
      fs::create_directory(KnownServers());
    } else {
      WriteFile(KnownServers(), c.Text);
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--tls", "ls", "/"},
          std::vector<std::string>{"--accept-new", "ls", "/"}}) {
      const TRun run = Cli(port, words);
      EXPECT_EQ(run.ExitCode, 6) << run.Err;
      EXPECT_EQ(LastLine(run.Err), c.Err);
    }
    EXPECT_EQ(c.Text.empty() ? "" : ReadFile(KnownServers()), c.Text);
  }

  // The system's store (here the test CA, as SSL_CERT_FILE makes it) vouches for the
  // server's chain: the broken file is not read, nothing is asked or recorded.
  UseCertificate("server");
  Reload(1);
  fs::remove_all(KnownServers());
  WriteFile(KnownServers(), "not a record\n");
  const TRun trusted =
      Cli(port, {"--tls", "ls", "/"}, {"SSL_CERT_FILE=" + Certificates().File("ca.pem")});
  EXPECT_EQ(trusted.ExitCode, 0) << trusted.Err;
  EXPECT_EQ(ReadFile(KnownServers()), "not a record\n");
}

TEST_F(TlsEndToEnd, AcceptNewDoesNotGoWithAStrictSetting) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--accept-new", "--cacert", Certificates().File("ca.pem"), "ls"},
        std::vector<std::string>{"--pin-sha256", Certificates().KeyDigest("self"), "--accept-new",
                                 "ls"}}) {
    const TRun run = Cli("1", words);
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_NE(run.Err.find("--accept-new goes with known_servers, which --cacert and "
                           "--pin-sha256 leave out"),
              std::string::npos)
        << run.Err;
  }
}

// The question on the terminal, as a person meets it: the server and its key's digest, the
// answer read from the terminal and never from stdin (which here says "yes" to whatever reads
// it), a yes recorded and the command carried out, a no or Ctrl+C refused without a record, and
// a changed key refused without a question.
TEST_F(TlsEndToEnd, TheQuestionOnTheTerminal) {
  fs::copy_file(FDir / "hello.txt", FDir / "root" / "hello.txt");
  UseCertificate("self");
  const std::string port = StartServer(true);
  const std::string server = "127.0.0.1:" + port;
  const std::string self = Certificates().RecordedDigest("self");
  WriteFile(FDir / "stdin-says-yes", "yes\nyes\nyes\n");
  const std::string question = "The authenticity of server " + server +
                               " cannot be established: its certificate is not trusted "
                               "(self-signed certificate).\r\nThe server's key is " +
                               self + ".\r\nRecord this key in " + KnownServers().string() +
                               " and connect (yes/no)? ";
  const struct {
    const char* Name;
    std::string Certificate;
    std::string Records; // before
    std::vector<std::string> Keys;
    int Exit;
    std::string Err; // the last line of stderr
    bool Asked;
    std::string RecordsAfter; // "-": none
  } cases[] = {
      {"no",
       "self",
       "",
       {"no\n"},
       8,
       "ostrell-cli: ls failed (server " + server + "): the key " + self + " of " + server +
           " was not accepted",
       true,
       "-"},
      {"Ctrl+C", "self", "", {"\x03"}, 130, "ostrell-cli: ls cancelled", true, "-"},
      {"something else, then yes",
       "self",
       "",
       {"sure\n", "YES\n"},
       0,
       "",
       true,
       server + " " + self + "\n"},
      {"recorded: not asked",
       "self",
       server + " " + self + "\n",
       {},
       0,
       "",
       false,
       server + " " + self + "\n"},
      {"changed: not asked",
       "other",
       server + " " + self + "\n",
       {},
       8,
       "",
       false,
       server + " " + self + "\n"},
  };
  std::string current = "self";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Certificate != current) {
      UseCertificate(c.Certificate);
      Reload(1);
      current = c.Certificate;
    }
    fs::remove_all(FDir / "config");
    if (!c.Records.empty()) {
      fs::create_directories(KnownServers().parent_path());
      WriteFile(KnownServers(), c.Records);
    }
    test::TPtyProcess cli(OSTRELL_CLI_PATH, CliArgs(port, {"--tls", "ls", "/"}), CliEnvironment(),
                          FDir / "cli.out", FDir / "cli.err", FDir / "stdin-says-yes");
    ASSERT_TRUE(cli.Started());
    if (c.Asked) {
      ASSERT_TRUE(cli.WaitFor(question, CRunTimeoutMS)) << cli.Screen();
      for (size_t i = 0; i < c.Keys.size(); ++i) {
        if (i > 0) {
          ASSERT_TRUE(cli.WaitFor("Please type \"yes\" or \"no\": ", CRunTimeoutMS))
              << cli.Screen();
        }
        cli.Type(c.Keys[i]);
      }
    }
    const auto answered = std::chrono::steady_clock::now();
    const TRun run = cli.Wait(CRunTimeoutMS);
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 1s);
    EXPECT_EQ(run.ExitCode, c.Exit) << run.Err << cli.Screen();
    if (!c.Err.empty()) {
      EXPECT_EQ(LastLine(run.Err), c.Err);
    }
    if (!c.Asked) {
      EXPECT_EQ(cli.Screen().find("authenticity"), std::string::npos) << cli.Screen();
    }
    if (c.Exit == 0) {
      EXPECT_EQ(run.Out, "hello.txt\n");
    }
    EXPECT_EQ(fs::exists(KnownServers()) ? ReadFile(KnownServers()) : "-", c.RecordsAfter);
  }
}

} // namespace
} // namespace ostrell
