// ostrell-server: the reference server of the upload and the download service. See
// ServerUsageText() for the command line.

#include "server/Log.h"
#include "server/RootDir.h"
#include "server/Server.h"
#include "server/ServerOptions.h"
#include "server/Users.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace ostrell::server {

namespace {

constexpr int CExitDone = 0;
constexpr int CExitFailed = 1;
constexpr int CExitUsage = 2;

// Lock-free, so the signal handler may read it.
std::atomic<TServer*> GServer{nullptr};
static_assert(std::atomic<TServer*>::is_always_lock_free);

void OnStopSignal(int) {
  if (TServer* server = GServer.load()) {
    server->Stop();
  }
}

int Fail(const std::string& AText, int ACode = CExitFailed) {
  std::fprintf(stderr, "ostrell-server: %s\n", AText.c_str());
  return ACode;
}

int RunAddUser(const TServerOptions& AOptions) {
  if (!IsValidUserName(AOptions.NewUser)) {
    return Fail("the user name must not be empty and must not hold \":\" or control characters");
  }
  std::string error;
  const auto password = ReadNewPassword(AOptions.NewUser, error);
  if (!password) {
    return Fail(error);
  }
  error = AddUser(AOptions.UsersFile, AOptions.NewUser, *password);
  if (!error.empty()) {
    return Fail(error);
  }
  std::fprintf(stderr, "ostrell-server: added %s to %s\n", AOptions.NewUser.c_str(),
               AOptions.UsersFile.c_str());
  return CExitDone;
}

int RunServer(const TServerOptions& AOptions) {
  std::string error;
  const auto users = TUsers::Load(AOptions.UsersFile, error);
  if (!users) {
    return Fail(error);
  }
  const auto root = TRootDir::Open(AOptions.Root, error);
  if (!root) {
    return Fail(error);
  }
  TLog log;
  TServer server(*root, *users, log,
                 {AOptions.Host, AOptions.Port, AOptions.MaxConnections, AOptions.IdleTimeoutMS});
  if (!server.Listen(error)) {
    return Fail(error);
  }
  // sendfile cannot be told MSG_NOSIGNAL; a vanished peer must cost a connection, not the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  GServer = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  log.Line("serving " + AOptions.Root + " for " + std::to_string(users->Count()) +
           " user(s), at most " + std::to_string(AOptions.MaxConnections) + " connections");
  // Scripts and tests read the port from this line, so it goes out at once.
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  server.Run();
  GServer = nullptr;
  return CExitDone;
}

} // namespace

} // namespace ostrell::server

int main(int argc, char** argv) {
  using namespace ostrell::server;
  const TServerParseResult parsed =
      ParseServerArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.Options.Mode == TServerMode::Help) {
    std::fputs(ServerUsageText().c_str(), stdout);
    return CExitDone;
  }
  if (!parsed.Error.empty()) {
    Fail(parsed.Error);
    std::fputs(("\n" + ServerUsageText()).c_str(), stderr);
    return CExitUsage;
  }
  return parsed.Options.Mode == TServerMode::AddUser ? RunAddUser(parsed.Options)
                                                     : RunServer(parsed.Options);
}
