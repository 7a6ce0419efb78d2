#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::server {

enum class TServerMode { Serve, AddUser, RemoveUser, Passwd, Help };

struct TServerOptions {
  TServerMode Mode = TServerMode::Serve;
  std::string Root;
  std::string UsersFile;
  std::string Account; // the NAME of --add-user, --remove-user or --passwd
  std::string Host = "127.0.0.1";
  uint16_t Port = 8999;
  int MaxConnections = 64;
  int MaxSessionsPerUser = 48;
  int MaxPreLoginPerAddress = 0;
  int IdleTimeoutMS = 120000;
  int LoginTimeoutMS = 10000;
  int LoginFailDelayMS = 1000;
  int PartialMaxAgeHours = 168;
  bool Fsync = false;
};

struct TServerParseResult {
  TServerOptions Options;
  std::string Error; // the mistake in one line; empty when Options is valid
};

// AArgs without the program name. Options take their value as the next word or after "=".
TServerParseResult ParseServerArguments(const std::vector<std::string>& AArgs);

// "HOST:PORT" or "[IPV6]:PORT"; false when it is neither or the port is not 0 to 65535.
bool ParseListen(std::string_view AText, std::string& AHost, uint16_t& APort);

std::string ServerUsageText();

} // namespace ostrell::server
