#include "server/ServerOptions.h"

#include "platform/Convert.h"
#include "platform/Exception.h"

#include <optional>

namespace ostrell::server {

namespace {

constexpr int CMaxConnectionsLimit = 10000;
constexpr int CMaxIdleTimeoutMS = 24 * 60 * 60 * 1000;

std::optional<int> Bounded(std::string_view AText, int AMin, int AMax) {
  try {
    const int64_t value = StrToInt64(AText);
    if (value >= AMin && value <= AMax) {
      return static_cast<int>(value);
    }
  } catch (const EConvertError&) {
  }
  return std::nullopt;
}

} // namespace

bool ParseListen(std::string_view AText, std::string& AHost, uint16_t& APort) {
  std::string_view host;
  std::string_view port;
  if (!AText.empty() && AText.front() == '[') {
    const size_t close = AText.find("]:");
    if (close == std::string_view::npos) {
      return false;
    }
    host = AText.substr(1, close - 1);
    port = AText.substr(close + 2);
  } else {
    const size_t colon = AText.rfind(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    host = AText.substr(0, colon);
    port = AText.substr(colon + 1);
    // An unbracketed IPv6 address would make the port ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return false;
    }
  }
  const auto number = Bounded(port, 0, 65535);
  if (host.empty() || !number || port.front() == '+' || port.front() == '-') {
    return false;
  }
  AHost = host;
  APort = static_cast<uint16_t>(*number);
  return true;
}

TServerParseResult ParseServerArguments(const std::vector<std::string>& AArgs) {
  TServerParseResult result;
  TServerOptions& options = result.Options;
  bool serveOption = false; // one of the options that only serving takes
  bool addUser = false;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    std::string_view word = AArgs[i];
    if (word == "-h" || word == "--help") {
      options.Mode = TServerMode::Help;
      return result;
    }
    std::string_view name = word;
    std::optional<std::string> value;
    if (const size_t equals = word.find('='); word.starts_with("--") && equals != word.npos) {
      name = word.substr(0, equals);
      value = std::string(word.substr(equals + 1));
    }
    const auto takeValue = [&]() -> bool {
      if (!value) {
        if (i + 1 >= AArgs.size()) {
          result.Error = std::string(name) + " needs a value";
          return false;
        }
        value = AArgs[++i];
      }
      return true;
    };
    if (name == "--root" || name == "--users" || name == "--listen" || name == "--add-user" ||
        name == "--max-connections" || name == "--idle-timeout-ms") {
      if (!takeValue()) {
        return result;
      }
    } else {
      result.Error = "unknown argument " + std::string(word);
      return result;
    }
    if (name == "--root") {
      options.Root = *value;
      serveOption = true;
    } else if (name == "--users") {
      options.UsersFile = *value;
    } else if (name == "--add-user") {
      options.NewUser = *value;
      addUser = true;
    } else if (name == "--listen") {
      if (!ParseListen(*value, options.Host, options.Port)) {
        result.Error = "--listen expects HOST:PORT (port 0 to 65535), not " + *value;
        return result;
      }
      serveOption = true;
    } else if (name == "--max-connections") {
      const auto number = Bounded(*value, 1, CMaxConnectionsLimit);
      if (!number) {
        result.Error = "--max-connections expects 1 to " + std::to_string(CMaxConnectionsLimit);
        return result;
      }
      options.MaxConnections = *number;
      serveOption = true;
    } else {
      const auto number = Bounded(*value, 1, CMaxIdleTimeoutMS);
      if (!number) {
        result.Error = "--idle-timeout-ms expects 1 to " + std::to_string(CMaxIdleTimeoutMS);
        return result;
      }
      options.IdleTimeoutMS = *number;
      serveOption = true;
    }
  }
  if (options.UsersFile.empty()) {
    result.Error = "--users FILE is required";
  } else if (addUser) {
    options.Mode = TServerMode::AddUser;
    if (serveOption) {
      result.Error = "--add-user takes no other option than --users";
    }
  } else if (options.Root.empty()) {
    result.Error = "--root DIR is required";
  }
  return result;
}

std::string ServerUsageText() {
  return R"(Usage: ostrell-server --root DIR --users FILE [--listen HOST:PORT]
                      [--max-connections N] [--idle-timeout-ms N]
       ostrell-server --add-user NAME --users FILE

Serves the upload and the download service of Ostrell, keeping the files under DIR.

  --root DIR             directory whose contents the clients see; they cannot leave it
  --users FILE           accounts, one "name:md5hex" line each; must be mode 0600 or stricter
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8999); port 0 picks a free
                         one. The bound address is printed as "listening on HOST:PORT".
  --max-connections N    connections served at once (default 64); more are closed at once
  --idle-timeout-ms N    a connection that sends nothing for this long is closed
                         (default 120000)
  --add-user NAME        add an account to FILE (created with mode 0600); the password is
                         asked twice on a terminal, else read as one line from stdin

SIGINT or SIGTERM stops the server: it stops accepting, ends every connection, exits 0.
)";
}

} // namespace ostrell::server
