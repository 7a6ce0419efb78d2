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

  parsed = ParseServerArguments({"--listen=[::1]:0", "--max-connections", "3", "--root=/r",
                                 "--idle-timeout-ms=250", "--users", "u"});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_EQ(parsed.Options.Host, "::1");
  EXPECT_EQ(parsed.Options.Port, 0);
  EXPECT_EQ(parsed.Options.MaxConnections, 3);
  EXPECT_EQ(parsed.Options.IdleTimeoutMS, 250);
  EXPECT_EQ(parsed.Options.Root, "/r");
}

TEST(ServerOptions, AddUserAndHelp) {
  const TServerParseResult parsed = ParseServerArguments({"--add-user", "bob", "--users", "u"});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_EQ(parsed.Options.Mode, TServerMode::AddUser);
  EXPECT_EQ(parsed.Options.NewUser, "bob");
  EXPECT_EQ(ParseServerArguments({"--root", "x", "--help"}).Options.Mode, TServerMode::Help);
}

TEST(ServerOptions, UnusableCommandLinesAreRefusedWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--root", "/srv"},
      {"--users", "u"},
      {"--root", "/srv", "--users"},
      {"--root", "/srv", "--users", "u", "extra"},
      {"--root", "/srv", "--users", "u", "--port", "1"},
      {"--root", "/srv", "--users", "u", "--listen", "8999"},
      {"--root", "/srv", "--users", "u", "--listen", "host:65536"},
      {"--root", "/srv", "--users", "u", "--listen", "host:-1"},
      {"--root", "/srv", "--users", "u", "--listen", ":80"},
      {"--root", "/srv", "--users", "u", "--listen", "::1:80"},
      {"--root", "/srv", "--users", "u", "--max-connections", "0"},
      {"--root", "/srv", "--users", "u", "--idle-timeout-ms", "soon"},
      {"--add-user", "bob"},
      {"--add-user", "bob", "--users", "u", "--root", "/srv"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& arg : args) {
      line += arg + " ";
    }
    EXPECT_NE(ParseServerArguments(args).Error, "") << line;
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

} // namespace
} // namespace ostrell::server
