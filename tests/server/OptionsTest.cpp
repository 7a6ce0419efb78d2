// The command line of ostrell-server.

#include "server/ServerOptions.h"

#include <gtest/gtest.h>

namespace ostrell::server {
namespace {

TEST(ServerOptions, ServeWithDefaultsAndWithEveryOption) {
  TServerParseResult parsed = ParseServerArguments({"--root", "/srv", "--users", "u"});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_EQ(parsed.Options.Mode, TServerMode::Serve);
  EXPECT_EQ(parsed.Options.Root, "/srv");
  EXPECT_EQ(parsed.Options.UsersFile, "u");
  EXPECT_EQ(parsed.Options.Host, "127.0.0.1");
  EXPECT_EQ(parsed.Options.Port, 8999);
  EXPECT_EQ(parsed.Options.MaxConnections, 64);
  EXPECT_EQ(parsed.Options.IdleTimeoutMS, 120000);
  EXPECT_EQ(parsed.Options.LoginTimeoutMS, 10000);
  EXPECT_EQ(parsed.Options.LoginFailDelayMS, 1000);
  EXPECT_EQ(parsed.Options.PartialMaxAgeHours, 168);
  EXPECT_FALSE(parsed.Options.Fsync);

  parsed = ParseServerArguments({"--listen=[::1]:0", "--max-connections", "3", "--root=/r",
                                 "--idle-timeout-ms=250", "--users", "u", "--fsync",
                                 "--login-timeout-ms", "77", "--login-fail-delay-ms=0",
                                 "--partial-max-age-hours", "0"});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_EQ(parsed.Options.Host, "::1");
  EXPECT_EQ(parsed.Options.Port, 0);
  EXPECT_EQ(parsed.Options.MaxConnections, 3);
  EXPECT_EQ(parsed.Options.IdleTimeoutMS, 250);
  EXPECT_EQ(parsed.Options.LoginTimeoutMS, 77);
  EXPECT_EQ(parsed.Options.LoginFailDelayMS, 0);
  EXPECT_EQ(parsed.Options.PartialMaxAgeHours, 0);
  EXPECT_TRUE(parsed.Options.Fsync);
  EXPECT_EQ(parsed.Options.Root, "/r");
}

TEST(ServerOptions, AccountModesAndHelp) {
  const std::pair<std::string, TServerMode> modes[] = {
      {"--add-user", TServerMode::AddUser},
      {"--remove-user", TServerMode::RemoveUser},
      {"--passwd", TServerMode::Passwd},
  };
  for (const auto& [option, mode] : modes) {
    SCOPED_TRACE(option);
    const TServerParseResult parsed = ParseServerArguments({option, "bob", "--users", "u"});
    ASSERT_EQ(parsed.Error, "");
    EXPECT_EQ(parsed.Options.Mode, mode);
    EXPECT_EQ(parsed.Options.Account, "bob");
  }
  EXPECT_EQ(ParseServerArguments({"--root", "x", "--help"}).Options.Mode, TServerMode::Help);
  EXPECT_EQ(ParseServerArguments({"-h"}).Options.Mode, TServerMode::Help);
}

struct TRefusal {
  std::vector<std::string> Args;
  const char* Says; // a part of the one-line reason
};

TEST(ServerOptions, UnusableCommandLinesAreRefusedWithAOneLineReason) {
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
  };
  for (const TRefusal& c : cases) {
    std::string line;
    for (const std::string& arg : c.Args) {
      line += arg + " ";
    }
    SCOPED_TRACE(line);
    const std::string error = ParseServerArguments(c.Args).Error;
    EXPECT_NE(error.find(c.Says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(ServerOptions, ListenAddresses) {
  std::string host;
  uint16_t port = 1;
  ASSERT_TRUE(ParseListen("0.0.0.0:0", host, port));
  EXPECT_EQ(host, "0.0.0.0");
  EXPECT_EQ(port, 0);
  ASSERT_TRUE(ParseListen("localhost:65535", host, port));
  EXPECT_EQ(host, "localhost");
  EXPECT_EQ(port, 65535);
  ASSERT_TRUE(ParseListen("[fe80::1]:8999", host, port));
  EXPECT_EQ(host, "fe80::1");
  EXPECT_FALSE(ParseListen("[::1]8999", host, port));
  EXPECT_FALSE(ParseListen("host:+80", host, port));
}

TEST(ServerOptions, HelpNamesEveryOptionWithItsValueAndRange) {
  const std::string help = ServerUsageText();
  for (const char* text :
       {"Usage: ostrell-server --root DIR --users FILE", "--listen HOST:PORT",
        "--max-connections N", "1 to 10000", "--idle-timeout-ms N", "--login-timeout-ms N",
        "--login-fail-delay-ms N", "0 to 60000", "--partial-max-age-hours N", "--fsync",
        "--add-user NAME", "--remove-user NAME", "--passwd NAME", "SIGHUP", "SIGTERM"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  size_t start = 0;
  while (start < help.size()) {
    const size_t end = help.find('\n', start);
    EXPECT_LE((end == std::string::npos ? help.size() : end) - start, 100u)
        << help.substr(start, end - start);
    start = end == std::string::npos ? help.size() : end + 1;
  }
}

} // namespace
} // namespace ostrell::server
