// The command line of ostrell-server.

#include "server/ServerOptions.h"

#include <gtest/gtest.h>

namespace ostrell::server {
namespace {

// Feeds argument lists straight to ParseServerArguments and ParseListen and searches the text of
// ServerUsageText, without starting a server. A usable line gives a TResult that holds the
// options, a refused one a Failure whose Text is the reason, so the tests assert success before
// they read the options. Usable lines are checked field by field. Refused ones stand in tables
// whose rows pair a command line with a part of its reason. The tests share no state and can run
// in any order.
TEST(ServerOptions, ServeWithDefaultsAndWithEveryOption) {
  // Only the two options that serving requires are given, so each other value checked below is a
  // default.
  TResult<TServerOptions> parsed = ParseServerArguments({"--root", "/srv", "--users", "u"});
  ASSERT_TRUE(parsed) << parsed.Failure().Text;
  EXPECT_EQ(parsed->Mode, TServerMode::Serve);
  EXPECT_EQ(parsed->Root, "/srv");
  EXPECT_EQ(parsed->UsersFile, "u");
  EXPECT_EQ(parsed->Settings.Host, "127.0.0.1");
  EXPECT_EQ(parsed->Settings.Port, 8999);
  EXPECT_EQ(parsed->Settings.MaxConnections, 64);
  EXPECT_EQ(parsed->Settings.Session.IdleTimeoutMS, 120000);
  EXPECT_EQ(parsed->Settings.Session.LoginTimeoutMS, 10000);
  EXPECT_EQ(parsed->Settings.Session.LoginFailDelayMS, 1000);
  EXPECT_EQ(parsed->Settings.PartialMaxAgeHours, 168);
  EXPECT_FALSE(parsed->Settings.Session.Fsync);
  EXPECT_FALSE(parsed->HomePerUser);
  EXPECT_EQ(parsed->LogLevel, TLogLevel::Info);

  // Mixes both ways of giving a value, "--name=value" and "--name value", with flags between them,
  // in no fixed order. The brackets belong to the address syntax and not to the host: "[::1]:0"
  // gives the host "::1" and port 0. Zero is accepted for the port, the fail delay and the partial
  // age, but not for the login timeout, as a case further down shows.
  parsed = ParseServerArguments(
      {"--listen=[::1]:0", "--max-connections", "3", "--root=/r", "--idle-timeout-ms=250",
       "--users", "u", "--fsync", "--login-timeout-ms", "77", "--login-fail-delay-ms=0",
       "--partial-max-age-hours", "0", "--home-per-user", "--log-level=debug"});
  ASSERT_TRUE(parsed) << parsed.Failure().Text;
  EXPECT_EQ(parsed->Settings.Host, "::1");
  EXPECT_EQ(parsed->Settings.Port, 0);
  EXPECT_EQ(parsed->Settings.MaxConnections, 3);
  EXPECT_EQ(parsed->Settings.Session.IdleTimeoutMS, 250);
  EXPECT_EQ(parsed->Settings.Session.LoginTimeoutMS, 77);
  EXPECT_EQ(parsed->Settings.Session.LoginFailDelayMS, 0);
  EXPECT_EQ(parsed->Settings.PartialMaxAgeHours, 0);
  EXPECT_TRUE(parsed->Settings.Session.Fsync);
  EXPECT_TRUE(parsed->HomePerUser);
  EXPECT_EQ(parsed->LogLevel, TLogLevel::Debug);
  EXPECT_EQ(parsed->Root, "/r");
}

TEST(ServerOptions, AccountModesAndHelp) {
  // Each of these options selects the mode and takes the account's name as its value. There is no
  // --root here, because the account modes refuse it.
  const std::pair<std::string, TServerMode> modes[] = {
      {"--add-user", TServerMode::AddUser},
      {"--remove-user", TServerMode::RemoveUser},
      {"--passwd", TServerMode::Passwd},
  };
  for (const auto& [option, mode] : modes) {
    SCOPED_TRACE(option);
    const TResult<TServerOptions> parsed = ParseServerArguments({option, "bob", "--users", "u"});
    ASSERT_TRUE(parsed) << parsed.Failure().Text;
    EXPECT_EQ(parsed->Mode, mode);
    EXPECT_EQ(parsed->Account, "bob");
    // Without --home the value is absent, which is not the same as an empty home: an empty one is
    // refused.
    EXPECT_FALSE(parsed->Home.has_value());
  }
  // --remove-user is missing from this list because it refuses --home.
  for (const char* option : {"--add-user", "--passwd"}) {
    SCOPED_TRACE(option);
    const TResult<TServerOptions> parsed =
        ParseServerArguments({option, "bob", "--home", "homes/bob", "--users", "u"});
    ASSERT_TRUE(parsed) << parsed.Failure().Text;
    // The home stays the relative text that was given and is not joined to a root.
    EXPECT_EQ(parsed->Home, "homes/bob");
  }
  const TResult<TServerOptions> upgrade = ParseServerArguments({"--upgrade-users", "--users", "u"});
  ASSERT_TRUE(upgrade) << upgrade.Failure().Text;
  EXPECT_EQ(upgrade->Mode, TServerMode::UpgradeUsers);
  // Help wins over what the line lacks: "--root x" alone would be refused for want of --users.
  EXPECT_EQ(ParseServerArguments({"--root", "x", "--help"})->Mode, TServerMode::Help);
  EXPECT_EQ(ParseServerArguments({"-h"})->Mode, TServerMode::Help);
  // Without --users, which everything else needs.
  EXPECT_EQ(ParseServerArguments({"--version"})->Mode, TServerMode::Version);
  // --home-per-user goes with listing as it does with serving, while --add-user refuses it.
  const TResult<TServerOptions> list =
      ParseServerArguments({"--list-users", "--home-per-user", "--users", "u"});
  ASSERT_TRUE(list) << list.Failure().Text;
  EXPECT_EQ(list->Mode, TServerMode::ListUsers);
  EXPECT_TRUE(list->HomePerUser);
}

// One row of the table below: the arguments without the program's name, and the text to look for.
struct TRefusal {
  std::vector<std::string> Args;
  const char* Says; // a part of the one-line reason
};

TEST(ServerOptions, UnusableCommandLinesAreRefusedWithAOneLineReason) {
  // A row that begins with "--root /srv --users u" adds one mistake to a usable line, so the
  // reason must come from the addition. Numbers sit just outside their ranges: 0 and 10001 for 1
  // to 10000, 65536 for a port. "::1:80" is refused because without brackets nothing tells the
  // address from the port. A repeated --root is an error too; the last one does not win.
  const TRefusal cases[] = {
      {{}, "--users"},
      {{"--root", "/srv"}, "--users"},
      {{"--users", "u"}, "--root"},
      {{"--root", "/srv", "--users"}, "--users"},
      {{"--root", "/srv", "--users", "u", "extra"}, "extra"},
      {{"--root", "/srv", "--users", "u", "--port", "1"}, "--port 1"},
      {{"--root", "/srv", "--users", "u", "--listen", "8999"}, "HOST:PORT"},
      {{"--root", "/srv", "--users", "u", "--listen", "host:65536"}, "HOST:PORT"},
      {{"--root", "/srv", "--users", "u", "--listen", "host:-1"}, "HOST:PORT"},
      {{"--root", "/srv", "--users", "u", "--listen", ":80"}, "HOST:PORT"},
      {{"--root", "/srv", "--users", "u", "--listen", "::1:80"}, "HOST:PORT"},
      {{"--root", "/srv", "--users", "u", "--max-connections", "0"}, "1 to 10000"},
      {{"--root", "/srv", "--users", "u", "--max-connections=10001"}, "1 to 10000"},
      {{"--root", "/srv", "--users", "u", "--idle-timeout-ms", "soon"}, "--idle-timeout-ms"},
      {{"--root", "/srv", "--users", "u", "--login-timeout-ms", "0"}, "--login-timeout-ms"},
      {{"--root", "/srv", "--users", "u", "--login-fail-delay-ms", "-1"}, "0 to 60000"},
      {{"--root", "/srv", "--users", "u", "--partial-max-age-hours", "x"}, "--partial-max-age"},
      {{"--root", "/srv", "--users", "u", "--root", "/other"}, "--root"},
      {{"--root", "/srv", "--users", "u", "--fsync=maybe"}, "--fsync"},
      {{"--add-user", "bob"}, "--users"},
      {{"--add-user", "bob", "--users", "u", "--root", "/srv"}, "--root"},
      {{"--add-user", "bob", "--users", "u", "--fsync"}, "--fsync"},
      {{"--add-user", "bob", "--remove-user", "bob", "--users", "u"}, "--remove-user"},
      {{"--add-user", "bob", "--users", "u", "--home-per-user"}, "--home-per-user"},
      {{"--add-user", "bob", "--users", "u", "--home", "../out"}, "relative to the root"},
      {{"--add-user", "bob", "--users", "u", "--home", "/srv/bob"}, "relative to the root"},
      {{"--add-user", "bob", "--users", "u", "--home", "a:b"}, "relative to the root"},
      {{"--add-user", "bob", "--users", "u", "--home", ""}, "relative to the root"},
      {{"--remove-user", "bob", "--users", "u", "--home", "b"}, "--home goes with"},
      {{"--upgrade-users", "--users", "u", "--home", "b"}, "--home goes with"},
      {{"--root", "/srv", "--users", "u", "--home", "b"}, "--home"},
      {{"--upgrade-users", "--passwd", "bob", "--users", "u"}, "--passwd"},
      {{"--root", "/srv", "--users", "u", "--log-level", "loud"}, "error, info or debug"},
      {{"--root", "/srv", "--users", "u", "--log-level", "INFO"}, "error, info or debug"},
      {{"--list-users", "--users", "u", "--log-level", "debug"}, "--log-level"},
      {{"--list-users", "--users", "u", "--root", "/srv"}, "--root"},
      {{"--list-users", "--remove-user", "bob", "--users", "u"}, "--remove-user"},
  };
  for (const TRefusal& c : cases) {
    // The joined arguments name the row when a check fails.
    std::string line;
    for (const std::string& arg : c.Args) {
      line += arg + " ";
    }
    SCOPED_TRACE(line);
    const std::string error = ParseServerArguments(c.Args).Failure().Text;
    EXPECT_NE(error.find(c.Says), std::string::npos) << error;
    // The program prints this reason as one line followed by a hint of its own, so a line break
    // inside it would spoil that form.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(ServerOptions, ListenAddresses) {
  // 65535 is the highest port. "[::1]8999" lacks the colon after the bracket, and "host:+80" has a
  // sign that common number parsers would let through. The port of a refused row is not looked at.
  const struct {
    const char* Text;
    const char* Host; // nullptr: refused
    uint16_t Port;
  } cases[] = {
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"localhost:65535", "localhost", 65535},
      {"[fe80::1]:8999", "fe80::1", 8999},
      {"[::1]8999", nullptr, 0},
      {"host:+80", nullptr, 0},
      {"::1:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TResult<TListenAddress> listen = ParseListen(c.Text);
    // Success must agree with the row in both directions. The assertion also ends the test before
    // a failed result is read as an address.
    ASSERT_EQ(listen.Ok(), c.Host != nullptr);
    if (c.Host != nullptr) {
      EXPECT_EQ(listen->Host, c.Host);
      EXPECT_EQ(listen->Port, c.Port);
    }
  }
}

TEST(ServerOptions, HelpNamesEveryOptionWithItsValueAndRange) {
  const std::string help = ServerUsageText();
  // These texts are written out by hand and not taken from the parser, so a new option has to be
  // added here as well to be covered.
  for (const char* text : {"Usage: ostrell-server --root DIR --users FILE",
                           "--listen HOST:PORT",
                           "--max-connections N",
                           "1 to 10000",
                           "--idle-timeout-ms N",
                           "--login-timeout-ms N",
                           "--login-fail-delay-ms N",
                           "0 to 60000",
                           "--partial-max-age-hours N",
                           "--fsync",
                           "--add-user NAME",
                           "--remove-user NAME",
                           "--passwd NAME",
                           "--home DIR",
                           "--home-per-user",
                           "--upgrade-users",
                           "--list-users",
                           "--log-level LEVEL",
                           "--version",
                           "SIGHUP",
                           "SIGTERM"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // Walks the help line by line and holds each to 100 bytes, not counting its line break. A last
  // line without a break is measured to the end of the text.
  size_t start = 0;
  while (start < help.size()) {
    const size_t end = help.find('\n', start);
    EXPECT_LE((end == std::string::npos ? help.size() : end) - start, 100u)
        << help.substr(start, end - start);
    // The end of the text needs its own case: npos + 1 wraps to 0, which would start the walk
    // again and never finish.
    start = end == std::string::npos ? help.size() : end + 1;
  }
}

} // namespace
} // namespace ostrell::server
