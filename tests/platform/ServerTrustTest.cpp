#include "ostrell/platform/ServerTrust.h"

#include "support/TestFiles.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Two digests as known_servers writes them.
const std::string CKeyA = KeyDigestText(std::string(32, 'A'));
const std::string CKeyB = KeyDigestText(std::string(32, 'B'));

mode_t ModeOf(const std::string& APath) {
  struct stat info {};
  EXPECT_EQ(::stat(APath.c_str(), &info), 0) << APath;
  return info.st_mode & 07777;
}

TEST(ServerTrust, NamesAndDigestsHaveOneSpelling) {
  const struct {
    std::string Host;
    uint16_t Port;
    std::string Name;
  } names[] = {
      {"127.0.0.1", 8999, "127.0.0.1:8999"},
      {"LocalHost", 1, "localhost:1"},
      {"::1", 65535, "[::1]:65535"},
      {"[0:0::1]", 443, "[::1]:443"},
      {"FE80:0:0:0:0:0:0:1", 8, "[fe80::1]:8"},
  };
  for (const auto& n : names) {
    EXPECT_EQ(ServerKeyName(n.Host, n.Port), n.Name) << n.Host;
  }
  EXPECT_EQ(CKeyA, "sha256/QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  const struct {
    std::string Text;
    bool Valid;
  } digests[] = {
      {CKeyA, true},
      {"sha256/" + CKeyA.substr(7, 43), false},                       // the padding missing
      {"SHA256/" + CKeyA.substr(7), false},                           // the prefix is lower case
      {"sha256/QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUF=", false}, // bits below the padding
      {"sha256/QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU==", false}, // 31 bytes
      {"sha256/QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU*BQUE=", false}, // no base64
      {"", false},
  };
  for (const auto& d : digests) {
    EXPECT_EQ(IsKeyDigestText(d.Text), d.Valid) << d.Text;
  }
}

// What a check of 127.0.0.1:4000 (or [::1]:4000) showing key A finds in a file.
TEST(ServerTrust, TheFileTrustsTheRecordedKeyAndNamesTheLineOfAnother) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Server;
    TPeerTrust Trust;
    int Line;
    std::string Recorded;
  } cases[] = {
      {"no records", "", "127.0.0.1:4000", TPeerTrust::Unknown, 0, ""},
      {"only other servers", "127.0.0.1:4001 " + CKeyB + "\nlocalhost:4000 " + CKeyB + "\n",
       "127.0.0.1:4000", TPeerTrust::Unknown, 0, ""},
      {"recorded, below comments and blank lines",
       "# servers\n\n  \t\n127.0.0.1:4000 " + CKeyA + "\n", "127.0.0.1:4000", TPeerTrust::Trusted,
       4, CKeyA},
      {"recorded with tabs, blanks and a CR line end", "\t127.0.0.1:4000 \t " + CKeyA + " \r\n",
       "127.0.0.1:4000", TPeerTrust::Trusted, 1, CKeyA},
      {"another key", "# a\n127.0.0.1:4000 " + CKeyB + "\n", "127.0.0.1:4000", TPeerTrust::Changed,
       2, CKeyB},
      {"a key being replaced: either line", "127.0.0.1:4000 " + CKeyB + "\n127.0.0.1:4000 " + CKeyA,
       "127.0.0.1:4000", TPeerTrust::Trusted, 2, CKeyA},
      {"IPv6 in another spelling", "[0:0:0::1]:4000 " + CKeyA + "\n", "[::1]:4000",
       TPeerTrust::Trusted, 1, CKeyA},
      {"a name in capitals", "LOCALHOST:4000 " + CKeyA + "\n", "localhost:4000",
       TPeerTrust::Trusted, 1, CKeyA},
  };
  const test::TTempDir dir;
  const std::string file = dir / "known_servers";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(file, c.Text);
    const TPeerCheck check = TKnownServers(file).Check(c.Server, CKeyA);
    EXPECT_EQ(check.Trust, c.Trust);
    EXPECT_EQ(check.Line, c.Line);
    EXPECT_EQ(check.RecordedDigest, c.Recorded);
    EXPECT_EQ(check.File, file);
    EXPECT_EQ(check.Server, c.Server);
    EXPECT_EQ(check.Digest, CKeyA);
  }
  EXPECT_EQ(TKnownServers(dir / "missing").Check("127.0.0.1:4000", CKeyA).Trust,
            TPeerTrust::Unknown);
}

// A line that is no record, or a file that cannot be read, stops the check with the file and
// the line: it never reads as "no record" (which could be accepted) nor as "trusted".
TEST(ServerTrust, AMalformedOrUnreadableFileIsAnErrorWithItsLine) {
  const struct {
    std::string Line;
    std::string Error;
  } cases[] = {
      {"127.0.0.1:4000", "a line is \"HOST:PORT sha256/BASE64\"; this one has no key"},
      {"127.0.0.1:4000 " + CKeyA + " extra", "this one has more"},
      {"127.0.0.1 " + CKeyA, "the server is written HOST:PORT"},
      {"127.0.0.1:0 " + CKeyA, "\"0\" is no port (1 to 65535)"},
      {"127.0.0.1:65536 " + CKeyA, "\"65536\" is no port"},
      {"127.0.0.1:99999999999 " + CKeyA, "is no port"},
      {"127.0.0.1:http " + CKeyA, "\"http\" is no port"},
      {":4000 " + CKeyA, "\"\" is no host name"},
      {"::1:4000 " + CKeyA, "an IPv6 address goes in brackets"},
      {"[::1:4000 " + CKeyA, "an IPv6 address is written \"[ADDRESS]:PORT\""},
      {"[example]:4000 " + CKeyA, "\"example\" is no IPv6 address"},
      {"host/x:4000 " + CKeyA, "\"host/x\" is no host name"},
      {"127.0.0.1:4000 " + CKeyA.substr(0, 40), "is no key digest"},
      {"127.0.0.1:4000 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "is no key digest"},
  };
  const test::TTempDir dir;
  const std::string file = dir / "known_servers";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // The broken line is the third; a good record of the server comes after it.
    WriteFile(file, "# mine\nlocalhost:1 " + CKeyB + "\n" + c.Line + "\n127.0.0.1:4000 " + CKeyA);
    try {
      TKnownServers(file).Check("127.0.0.1:4000", CKeyA);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with(file + ":3: ")) << text;
      EXPECT_NE(text.find(c.Error), std::string::npos) << text;
    }
  }
  // A directory where the file should be cannot be read.
  fs::create_directory(dir / "a-directory");
  try {
    TKnownServers(dir / "a-directory").Check("127.0.0.1:4000", CKeyA);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), dir / "a-directory" + ": cannot be read: Is a directory");
  }
  // Nor is a file no list of servers could fill, which is not read to its end.
  WriteFile(file, std::string(17 * 1024 * 1024, '#'));
  try {
    TKnownServers(file).Check("127.0.0.1:4000", CKeyA);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), file + ": larger than 16 MiB, which no list of servers is");
  }
}

TEST(ServerTrust, ARecordIsAddedWholeAndTheOtherLinesStay) {
  const test::TTempDir dir;
  // A directory that does not exist yet, for the owner alone; a new file for the owner alone.
  const std::string file = dir / "config/Ostrell/known_servers";
  const TKnownServers known(file);
  known.Record("127.0.0.1:4000", CKeyA);
  EXPECT_EQ(ReadFile(file), "127.0.0.1:4000 " + CKeyA + "\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/Ostrell"), 0700u);

  // Comments, blank lines, CR line ends and a last line without its end stay as they were;
  // the file's own mode stays too.
  WriteFile(file, "# my servers\r\n\n[::1]:4000 " + CKeyB);
  ::chmod(file.c_str(), 0644);
  known.Record("localhost:4000", CKeyA);
  EXPECT_EQ(ReadFile(file),
            "# my servers\r\n\n[::1]:4000 " + CKeyB + "\nlocalhost:4000 " + CKeyA + "\n");
  EXPECT_EQ(ModeOf(file), 0644u);
  // Once is enough.
  known.Record("localhost:4000", CKeyA);
  EXPECT_EQ(ReadFile(file),
            "# my servers\r\n\n[::1]:4000 " + CKeyB + "\nlocalhost:4000 " + CKeyA + "\n");
  // A changed key is never written over, nor added beside the old one.
  try {
    known.Record("[0::1]:4000", CKeyA);
    ADD_FAILURE() << "recorded over another key";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              file + ":3 records another key for [::1]:4000; it is not written over");
  }
  EXPECT_EQ(known.Check("[::1]:4000", CKeyA).Trust, TPeerTrust::Changed);
  // Nothing is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "config/Ostrell")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // A malformed file is not rewritten (its broken line would be kept as a record's neighbour
  // that every later check refuses).
  WriteFile(file, "garbage\n");
  EXPECT_THROW(known.Record("127.0.0.2:1", CKeyA), Exception);
  EXPECT_EQ(ReadFile(file), "garbage\n");
}

TEST(ServerTrust, ARecordThroughALinkLandsInItsTarget) {
  const test::TTempDir dir;
  fs::create_directory(dir / "dotfiles");
  WriteFile(dir / "dotfiles/known_servers", "# kept elsewhere\n");
  fs::create_symlink(dir / "dotfiles/known_servers", dir / "known_servers");
  TKnownServers(dir / "known_servers").Record("127.0.0.1:4000", CKeyA);
  EXPECT_TRUE(fs::is_symlink(dir / "known_servers"));
  EXPECT_EQ(ReadFile(dir / "dotfiles/known_servers"),
            "# kept elsewhere\n127.0.0.1:4000 " + CKeyA + "\n");
}

// Programs that record at the same time lose none of each other's records.
TEST(ServerTrust, RecordsMadeAtOnceAreAllKept) {
  const test::TTempDir dir;
  const std::string file = dir / "known_servers";
  constexpr int CThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < CThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Each thread with its own TKnownServers, as separate programs would be.
        TKnownServers(file).Record("127.0.0.1:" + std::to_string(4000 + i), CKeyA);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < CThreads; ++i) {
    EXPECT_EQ(TKnownServers(file).Check("127.0.0.1:" + std::to_string(4000 + i), CKeyA).Trust,
              TPeerTrust::Trusted)
        << i;
  }
}

// The decision after a store that rejected the chain: who is asked, what is recorded, what is
// refused without a question.
TEST(ServerTrust, TheDecisionAsksOnlyAboutAServerWithoutARecord) {
  enum class TExpect { GoOn, ConnectAgain, Unknown, Declined, Changed, FileError };
  const struct {
    const char* Name;
    std::string Text; // of known_servers before
    bool AcceptNew;
    std::optional<TFirstUseAnswer> Answer; // none: no Ask
    TExpect Expect;
    int Questions;
    bool Recorded; // key A of 127.0.0.1:4000 is in the file afterwards
  } cases[] = {
      {"recorded", "127.0.0.1:4000 " + CKeyA + "\n", false, TFirstUseAnswer::Decline, TExpect::GoOn,
       0, true},
      {"new, accepted by a person", "", false, TFirstUseAnswer::Accept, TExpect::ConnectAgain, 1,
       true},
      {"new, declined", "", false, TFirstUseAnswer::Decline, TExpect::Declined, 1, false},
      {"new, nobody to ask", "", false, TFirstUseAnswer::CannotAsk, TExpect::Unknown, 1, false},
      {"new, no question given", "", false, std::nullopt, TExpect::Unknown, 0, false},
      {"new, accepted without asking", "", true, TFirstUseAnswer::Decline, TExpect::GoOn, 0, true},
      {"changed", "127.0.0.1:4000 " + CKeyB + "\n", false, TFirstUseAnswer::Accept,
       TExpect::Changed, 0, false},
      {"changed, with accept-new", "127.0.0.1:4000 " + CKeyB + "\n", true, TFirstUseAnswer::Accept,
       TExpect::Changed, 0, false},
      {"a malformed file", "127.0.0.1:4000\n", true, TFirstUseAnswer::Accept, TExpect::FileError, 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TTempDir dir;
    const std::string file = dir / "known_servers";
    if (!c.Text.empty()) {
      WriteFile(file, c.Text);
    }
    int questions = 0;
    TFirstUse firstUse;
    firstUse.KnownServersFile = file;
    firstUse.AcceptNew = c.AcceptNew;
    if (c.Answer) {
      firstUse.Ask = [&](const TPeerCheck& ACheck) {
        ++questions;
        EXPECT_EQ(ACheck.Trust, TPeerTrust::Unknown);
        EXPECT_EQ(ACheck.Server, "127.0.0.1:4000");
        EXPECT_EQ(ACheck.Digest, CKeyA);
        EXPECT_EQ(ACheck.Reason, "self-signed certificate");
        return *c.Answer;
      };
    }
    TServerTrust trust(firstUse);
    std::optional<TExpect> got;
    try {
      got = trust.Decide("127.0.0.1:4000", CKeyA, "self-signed certificate") == TTrustOutcome::GoOn
                ? TExpect::GoOn
                : TExpect::ConnectAgain;
    } catch (const ETrustError& e) {
      const TPeerCheck& check = e.Check();
      got = check.Trust == TPeerTrust::Unknown    ? TExpect::Unknown
            : check.Trust == TPeerTrust::Declined ? TExpect::Declined
            : check.Trust == TPeerTrust::Changed  ? TExpect::Changed
                                                  : TExpect::GoOn;
      EXPECT_EQ(std::string(e.what()), PeerCheckText(check));
      EXPECT_EQ(e.Reason(), ETlsError::TReason::Untrusted);
      if (check.Trust == TPeerTrust::Changed) {
        EXPECT_EQ(std::string(e.what()), "THE KEY OF 127.0.0.1:4000 HAS CHANGED: it is " + CKeyA +
                                             ", but " + file + ":1 records " + CKeyB +
                                             "; someone may be intercepting the connection");
      }
      if (check.Trust == TPeerTrust::Unknown) {
        EXPECT_EQ(std::string(e.what()),
                  "the server's certificate is not trusted (self-signed certificate) and "
                  "127.0.0.1:4000 has no key recorded in " +
                      file + "; its key is " + CKeyA);
      }
    } catch (const Exception& e) {
      got = TExpect::FileError;
      EXPECT_TRUE(std::string(e.what()).starts_with(file + ":1: ")) << e.what();
    }
    EXPECT_EQ(got, c.Expect);
    EXPECT_EQ(questions, c.Questions);
    if (c.Expect != TExpect::FileError) {
      EXPECT_EQ(TKnownServers(file).Check("127.0.0.1:4000", CKeyA).Trust == TPeerTrust::Trusted,
                c.Recorded);
    }
  }
}

// Connections at once to a server without a record: one question; after a no the others are
// refused without one, after a yes they find the record.
TEST(ServerTrust, ConnectionsAtOnceAskOneQuestion) {
  for (const TFirstUseAnswer answer : {TFirstUseAnswer::Accept, TFirstUseAnswer::Decline}) {
    const test::TTempDir dir;
    std::atomic<int> questions{0};
    std::atomic<int> asking{0};
    std::atomic<bool> overlapped{false};
    TFirstUse firstUse;
    firstUse.KnownServersFile = dir / "known_servers";
    firstUse.Ask = [&](const TPeerCheck&) {
      overlapped = overlapped || ++asking > 1;
      ++questions;
      std::this_thread::yield();
      --asking;
      return answer;
    };
    TServerTrust trust(firstUse);
    std::atomic<int> goOn{0};
    std::atomic<int> declined{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        try {
          trust.Decide("127.0.0.1:4000", CKeyA, "self-signed certificate");
          ++goOn;
        } catch (const ETrustError& e) {
          declined += e.Check().Trust == TPeerTrust::Declined ? 1 : 0;
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(questions.load(), 1);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(goOn.load(), answer == TFirstUseAnswer::Accept ? 6 : 0);
    EXPECT_EQ(declined.load(), answer == TFirstUseAnswer::Accept ? 0 : 6);
  }
}

TEST(ServerTrust, TheDefaultFileFollowsTheConfigDirectory) {
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdg = savedXdg != nullptr ? savedXdg : "";
  const std::string home = savedHome != nullptr ? savedHome : "";
  ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(DefaultKnownServersFile(), "/somewhere/config/Ostrell/known_servers");
  // A relative one counts as none, as the base directory rules say.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultKnownServersFile(), "/home/someone/.config/Ostrell/known_servers");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultKnownServersFile(), "/home/someone/.config/Ostrell/known_servers");
  savedXdg != nullptr ? ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  savedHome != nullptr ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

} // namespace
} // namespace ostrell
