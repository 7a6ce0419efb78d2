/*
 * Checks how the program's settings come together from an INI file, the environment's password and
 * the command line. LoadSettings gets a file name, whether that file has to exist, and the
 * optional password; it hands back the settings with separate lists of errors and warnings. The
 * tests hold these lists apart: an unusable value is an error, while a doubtful setup such as a
 * missing password or a misspelled key only warns. Tests that need files write them into a
 * temporary directory of their own.
 */
#include "app/AppSettings.h"

#include "jobs/JobFixtures.h"
#include "ostrell/platform/TlsStream.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ostrell {
namespace {

using test::TTempDir;
using test::WriteFile;

// One text of all messages, used both to explain a failed check and to search every message at
// once.
std::string Joined(const std::vector<std::string>& ATexts) {
  std::string all;
  for (const auto& text : ATexts) {
    all += text + "\n";
  }
  return all;
}

// Mode 0600 keeps the warning about a readable password file out of tests that are about something
// else. The file counts as named by the user, so it has to exist.
TSettingsLoad LoadFile(const std::string& AFileName, const std::string& AIni,
                       std::optional<std::string> AEnvironmentPassword = std::nullopt) {
  WriteFile(AFileName, AIni);
  ::chmod(AFileName.c_str(), 0600);
  return LoadSettings({AFileName, true, std::move(AEnvironmentPassword)});
}

TEST(AppSettings, WithoutAFileTheDefaultsHoldAndThePasswordComesFromTheEnvironment) {
  TTempDir dir;
  // With false as the second value an absent file is neither an error nor a warning;
  // AFileNamedOnTheCommandLineHasToBeThere passes true for the same path and expects an error.
  const TSettingsLoad load = LoadSettings({dir / "absent.ini", false, "from-env"});
  EXPECT_TRUE(load.Errors.empty()) << Joined(load.Errors);
  EXPECT_TRUE(load.Warnings.empty()) << Joined(load.Warnings);
  const TAppSettings& s = load.Settings;
  EXPECT_EQ(s.Server, "127.0.0.1");
  EXPECT_EQ(s.Port, 8999);
  // No particular name is expected, only that there is one.
  EXPECT_FALSE(s.UserName.empty());
  EXPECT_EQ(s.Password, "from-env");
  EXPECT_EQ(s.Direction, EnumTransDirection::Upload);
  EXPECT_EQ(s.PacketSize, 131072);
  EXPECT_EQ(s.SourceFile, "GirlsLikeYou.mp4");
  EXPECT_EQ(s.TargetFile, "GirlsLikeYou.mp4");
  EXPECT_EQ(s.AttemptCount, 3);
  EXPECT_EQ(s.AttemptIntervalMS, 15000);
  EXPECT_EQ(s.ConnectTimeoutMS, 60000u);
  EXPECT_EQ(s.ReadTimeoutMS, 60000u);
}

TEST(AppSettings, WithoutAnyPasswordTheProgramWarnsAndStarts) {
  TTempDir dir;
  const TSettingsLoad load = LoadSettings({dir / "absent.ini", false, std::nullopt});
  EXPECT_TRUE(load.Errors.empty());
  EXPECT_EQ(load.Settings.Password, "");
  ASSERT_EQ(load.Warnings.size(), 1u);
  // The warning has to name the variable, so that the user learns where a password can be set.
  EXPECT_NE(load.Warnings[0].find("OSTRELL_PASSWORD"), std::string::npos);
}

// The quoted values hold commas, which have to come through as part of the text; the unquoted
// "a,b" in the next test is an error. The file also goes to the edges of what is accepted: a
// packet size of 0, a time-out of 2147483647 and a direction in lower case.
TEST(AppSettings, AFileSetsEveryValueAndItsPasswordWinsOverTheEnvironment) {
  TTempDir dir;
  const TSettingsLoad load = LoadFile(dir / "ostrell.ini",
                                      "[Server]\n"
                                      "Address=files.example\n"
                                      "Port=9100\n"
                                      "UserName=anna\n"
                                      "Password=\"s3cret, with comma\"\n"
                                      "ConnectTimeoutMS=2500\n"
                                      "ReadTimeoutMS=2147483647\n"
                                      "[Transfer]\n"
                                      "Direction=download\n"
                                      "PacketSize=0\n"
                                      "SourceFile=\"remote/a, b.bin\"\n"
                                      "TargetFile=/tmp/a.bin\n"
                                      "AttemptCount=5\n"
                                      "AttemptIntervalMS=250\n",
                                      "from-env");
  EXPECT_TRUE(load.Errors.empty()) << Joined(load.Errors);
  EXPECT_TRUE(load.Warnings.empty()) << Joined(load.Warnings);
  const TAppSettings& s = load.Settings;
  EXPECT_EQ(s.Server, "files.example");
  EXPECT_EQ(s.Port, 9100);
  EXPECT_EQ(s.UserName, "anna");
  EXPECT_EQ(s.Password, "s3cret, with comma");
  EXPECT_EQ(s.Direction, EnumTransDirection::Download);
  EXPECT_EQ(s.PacketSize, 0);
  EXPECT_EQ(s.SourceFile, "remote/a, b.bin");
  EXPECT_EQ(s.TargetFile, "/tmp/a.bin");
  EXPECT_EQ(s.AttemptCount, 5);
  EXPECT_EQ(s.AttemptIntervalMS, 250);
  EXPECT_EQ(s.ConnectTimeoutMS, 2500u);
  EXPECT_EQ(s.ReadTimeoutMS, 2147483647u);
}

TEST(AppSettings, UnusableValuesAreErrorsThatNameTheKeyButNeverThePassword) {
  struct TCase {
    std::string Ini;
    const char* Key;
  };
  // Several values lie one step outside their range: port 65536 is one above the highest port, and
  // 2147483648 is one above the largest signed 32-bit number. The password case has an unquoted
  // comma with a distinct text on each side, so that a message leaking either half is caught. The
  // last case gives a CA file together with a pin of full length, and the error has to name the
  // pin.
  const TCase cases[] = {
      {"[Server]\nPort=abc\n", "Server/Port"},
      {"[Server]\nPort=0\n", "Server/Port"},
      {"[Server]\nPort=65536\n", "Server/Port"},
      {"[Server]\nPassword=zq81x,yv27\n", "Server/Password"},
      {"[Transfer]\nDirection=Sideways\n", "Transfer/Direction"},
      {"[Transfer]\nPacketSize=-1\n", "Transfer/PacketSize"},
      {"[Transfer]\nPacketSize=2147483648\n", "Transfer/PacketSize"},
      {"[Transfer]\nSourceFile=a,b\n", "Transfer/SourceFile"},
      {"[Transfer]\nAttemptCount=0\n", "Transfer/AttemptCount"},
      {"[Transfer]\nAttemptIntervalMS=70000\n", "Transfer/AttemptIntervalMS"},
      // No time-out at all would let a silent server hold a transfer for ever.
      {"[Server]\nConnectTimeoutMS=0\n", "Server/ConnectTimeoutMS"},
      {"[Server]\nReadTimeoutMS=0\n", "Server/ReadTimeoutMS"},
      {"[Server]\nReadTimeoutMS=2147483648\n", "Server/ReadTimeoutMS"},
      {"[Server]\nReadTimeoutMS=1m\n", "Server/ReadTimeoutMS"},
      {"[Server]\nTLS=maybe\n", "Server/TLS"},
      {"[Server]\nPinSha256=abc\n", "Server/PinSha256"},
      {"[Server]\nCaFile=/nonexistent/ca.pem\n", "Server/CaFile"},
      {"[Server]\nCaFile=/etc/hostname\nPinSha256=" + std::string(64, 'a') + "\n",
       "Server/PinSha256"},
  };
  TTempDir dir;
  int number = 0;
  for (const TCase& c : cases) {
    // QSettings caches a file's contents and may not notice a rewrite of the same size.
    const std::string file = dir / ("bad" + std::to_string(++number) + ".ini");
    const TSettingsLoad load = LoadFile(file, c.Ini);
    // Exactly one error, although no password is passed in: a missing password goes to the
    // warnings and does not disturb this count.
    ASSERT_EQ(load.Errors.size(), 1u) << c.Ini << Joined(load.Errors);
    EXPECT_NE(load.Errors[0].find(c.Key), std::string::npos) << load.Errors[0];
    EXPECT_NE(load.Errors[0].find(file), std::string::npos) << load.Errors[0];
    // Warnings are searched as well, since the password must not appear in any message.
    const std::string all = Joined(load.Errors) + Joined(load.Warnings);
    EXPECT_EQ(all.find("zq81x"), std::string::npos) << all;
    EXPECT_EQ(all.find("yv27"), std::string::npos) << all;
  }
}

// TLS from the file: off by default; a CA file or a pin turns it on, so that it never goes
// plain; the known_servers file is the user's one.
TEST(AppSettings, TlsSettingsMakeTheConfigurationTheConnectionsShare) {
  // The configuration directory is moved into the temporary one, which makes the path of
  // known_servers predictable and keeps the test away from the real one of whoever runs it.
  TTempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // A pin is 64 characters here, the length of a SHA-256 digest in hex.
  const std::string pin(64, 'b');
  const struct {
    std::string Ini;
    bool Tls;
    std::string CaFile;
    std::string Pin;
  } cases[] = {
      {"[Server]\nPort=9000\n", false, "", ""},
      {"[Server]\nTLS=true\n", true, "", ""},
      {"[Server]\nTLS=FALSE\n", false, "", ""},
      {"[Server]\nTLS=1\n", true, "", ""},
      {"[Server]\nPinSha256=" + pin + "\n", true, "", pin},
      {"[Server]\nTLS=false\nPinSha256=" + pin + "\n", true, "", pin},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ini);
    const TSettingsLoad load =
        LoadFile(dir / ("tls" + std::to_string(++number) + ".ini"), c.Ini, "pw");
    ASSERT_TRUE(load.Errors.empty()) << Joined(load.Errors);
    const TAppSettings& s = load.Settings;
    EXPECT_EQ(s.Tls, c.Tls);
    EXPECT_EQ(s.PinSha256, c.Pin);
    EXPECT_EQ(s.KnownServersFile, dir / "config/Ostrell/known_servers");
    // The context exists exactly when TLS is on. In the case with TLS=false and a pin the pin
    // wins, so a context is expected there too.
    EXPECT_EQ(s.TlsContext != nullptr, c.Tls);
    // The transfers must get the very same context, not an equal one; without TLS both pointers
    // are null.
    EXPECT_EQ(TransferSettingsOf(s).Tls, s.TlsContext);
    if (c.Tls) {
      EXPECT_EQ(s.TlsContext->PinSha256(), c.Pin);
      // Without a CA file or a pin, a chain the store rejects goes to known_servers.
      EXPECT_EQ(s.TlsContext->FirstUse() != nullptr, c.Pin.empty());
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AppSettings, AFileNamedOnTheCommandLineHasToBeThere) {
  TTempDir dir;
  const TSettingsLoad named = LoadSettings({dir / "absent.ini", true, "pw"});
  ASSERT_EQ(named.Errors.size(), 1u);
  EXPECT_NE(named.Errors[0].find(dir / "absent.ini"), std::string::npos);
}

// The misspelled key is not taken for the password, which still comes from the environment.
// Passing "pw" also matters for the count: without it the warning about a missing password would
// be added to the one expected here.
TEST(AppSettings, AMisspelledKeyIsReported) {
  TTempDir dir;
  const TSettingsLoad load = LoadFile(dir / "ostrell.ini", "[Server]\nPasswort=x\n", "pw");
  EXPECT_TRUE(load.Errors.empty());
  EXPECT_EQ(load.Settings.Password, "pw");
  ASSERT_EQ(load.Warnings.size(), 1u) << Joined(load.Warnings);
  EXPECT_NE(load.Warnings[0].find("Server/Passwort"), std::string::npos);
}

TEST(AppSettings, AFileHoldingThePasswordWarnsWhenOthersMayReadIt) {
  struct TCase {
    mode_t Mode;
    bool HoldsPassword;
    bool Warns;
  };
  // The warning needs both a password in the file and a read bit for group or others: 0640 and
  // 0604 have one such bit each, 0600 and 0400 have none, and 0644 has both but its file holds no
  // password.
  const TCase cases[] = {
      {0600, true, false}, {0640, true, true},   {0604, true, true},
      {0400, true, false}, {0644, false, false},
  };
  TTempDir dir;
  int number = 0;
  for (const TCase& c : cases) {
    const std::string file = dir / ("ostrell" + std::to_string(++number) + ".ini");
    // Written before the mode is set, since 0400 leaves even the owner no right to write.
    WriteFile(file, c.HoldsPassword ? "[Server]\nPassword=hunter2\n" : "[Server]\nPort=9000\n");
    ::chmod(file.c_str(), c.Mode);
    const TSettingsLoad load = LoadSettings({file, true, "from-env"});
    EXPECT_TRUE(load.Errors.empty()) << Joined(load.Errors);
    const std::string warnings = Joined(load.Warnings);
    EXPECT_EQ(warnings.find("readable by group or others") != std::string::npos, c.Warns)
        << std::oct << c.Mode << ": " << warnings;
    EXPECT_EQ(warnings.find("hunter2"), std::string::npos) << warnings;
    // The warning does not stop the load: the file's password is used even when others may read
    // it, and the environment's only when the file has none.
    EXPECT_EQ(load.Settings.Password, c.HoldsPassword ? "hunter2" : "from-env");
  }
}

TEST(AppSettings, TheCommandLineNamesTheSettingsFile) {
  struct TCase {
    std::vector<std::string> Arguments;
    std::optional<std::string> ConfigFile;
    bool Help;
    bool Error;
  };
  // The arguments come without the program's name. Both spellings of the option are accepted,
  // while an option without its value, an unknown option and a stray word are errors.
  const TCase cases[] = {
      {{}, std::nullopt, false, false},
      {{"--config", "a.ini"}, "a.ini", false, false},
      {{"--config=b.ini"}, "b.ini", false, false},
      {{"--help"}, std::nullopt, true, false},
      {{"--config"}, std::nullopt, false, true},
      {{"--bogus"}, std::nullopt, false, true},
      {{"extra"}, std::nullopt, false, true},
  };
  for (const TCase& c : cases) {
    const TCommandLine line = ParseCommandLine(c.Arguments);
    const std::string what = Joined(c.Arguments);
    EXPECT_EQ(!line.Error.empty(), c.Error) << what << ": " << line.Error;
    // After an error the other fields are left unchecked, so nothing here promises what they hold.
    if (!c.Error) {
      EXPECT_EQ(line.ConfigFile, c.ConfigFile) << what;
      EXPECT_EQ(line.Help, c.Help) << what;
    }
  }
}

} // namespace
} // namespace ostrell
