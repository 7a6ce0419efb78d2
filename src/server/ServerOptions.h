#pragma once

#include "ostrell/platform/Failure.h"
#include "server/Log.h"
#include "server/Server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::server {

enum class TServerMode {
  Serve,
  AddUser,
  RemoveUser,
  Passwd,
  UpgradeUsers,
  ListUsers,
  Help,
  Version
};

struct TServerOptions {
  TServerMode Mode = TServerMode::Serve;
  std::string Root;
  std::string UsersFile;
  std::string Account; // the NAME of --add-user, --remove-user or --passwd
  // The home of --add-user or --passwd (--home DIR), when given.
  std::optional<std::string> Home;
  // Every account without a home field of its own gets the directory of its name.
  bool HomePerUser = false;
  // The most detailed lines the log writes.
  TLogLevel LogLevel = TLogLevel::Info;
  // The TLS listener's certificate chain and key (PEM), with --listen-tls.
  std::string TlsCert;
  std::string TlsKey;
  // What the server runs with, filled by the options and handed down whole.
  TServerSettings Settings;
};

// AArgs without the program name. Options take their value as the next word or after "=".
// The mistake in one line when they do not form a command.
TResult<TServerOptions> ParseServerArguments(const std::vector<std::string>& AArgs);

struct TListenAddress {
  std::string Host;
  uint16_t Port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT"; a failure when it is neither or the port is not 0 to 65535.
TResult<TListenAddress> ParseListen(std::string_view AText);

std::string ServerUsageText();
// "ostrell-server VERSION".
std::string ServerVersionText();

} // namespace ostrell::server
