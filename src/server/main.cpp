// ostrell-server: the reference server of the upload and the download service. See
// ServerUsageText() for the command line.

#include "ostrell/platform/TlsStream.h"
#include "server/Log.h"
#include "server/RootDir.h"
#include "server/Server.h"
#include "server/ServerOptions.h"
#include "server/Users.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ostrell::server {

namespace {

// Turns the parsed command line into one run: help or version text, a listing of accounts, one
// edit of the users file, or serving until told to stop. The run's result becomes the exit code.
// Serving builds the account store, log and server as locals, and the signal handlers reach that
// server only through one global pointer, set once listening has succeeded and cleared when Run
// returns. An edit changes only the file; a running server takes it up on SIGHUP.
constexpr int CExitDone = 0;
constexpr int CExitFailed = 1;
constexpr int CExitUsage = 2;

// Lock-free, so the signal handlers may read it.
std::atomic<TServer*> GServer{nullptr};
static_assert(std::atomic<TServer*>::is_always_lock_free);

// The pointer is loaded once into a local, so the test and the call use the same value. Before a
// server is published or after it is withdrawn, the signal does nothing.
void OnStopSignal(int) {
  if (TServer* server = GServer.load()) {
    server->Stop();
  }
}

void OnReloadSignal(int) {
  if (TServer* server = GServer.load()) {
    server->Reload();
  }
}

int Fail(const std::string& AText, int ACode = CExitFailed) {
  std::fprintf(stderr, "ostrell-server: %s\n", AText.c_str());
  return ACode;
}

int RunAccountEdit(const TServerOptions& AOptions) {
  const std::string& name = AOptions.Account;
  // The upgrade branch never assigns this, so its success message depends on a default-constructed
  // result counting as success.
  TResult<void> edited;
  std::string done;
  if (AOptions.Mode == TServerMode::UpgradeUsers) {
    const TResult<size_t> upgraded = UpgradeUsers(AOptions.UsersFile);
    if (!upgraded) {
      return Fail(upgraded.Failure().Text);
    }
    done = "rewrote " + std::to_string(*upgraded) + " line(s) of the old md5 form in ";
  } else if (AOptions.Mode == TServerMode::RemoveUser) {
    edited = RemoveUser(AOptions.UsersFile, name);
    done = "removed " + name + " from ";
  } else {
    // Checked before the prompt, so nobody types a password for a name that cannot be stored.
    if (!IsValidUserName(name)) {
      return Fail("the user name must not be empty and must not hold \":\" or control characters");
    }
    const TResult<std::string> password = ReadNewPassword(name);
    if (!password) {
      return Fail(password.Failure().Text);
    }
    if (AOptions.Mode == TServerMode::AddUser) {
      // A missing home becomes "", which means no home field. ChangePassword gets the optional
      // itself, because there a missing home means keeping the one in the line.
      edited = AddUser(AOptions.UsersFile, name, *password, AOptions.Home.value_or(""));
      done = "added " + name + " to ";
    } else {
      edited = ChangePassword(AOptions.UsersFile, name, *password, AOptions.Home);
      done = "changed the password of " + name + " in ";
    }
  }
  if (!edited) {
    return Fail(edited.Failure().Text);
  }
  std::fprintf(stderr, "ostrell-server: %s%s; a running server takes it up on SIGHUP\n",
               done.c_str(), AOptions.UsersFile.c_str());
  return CExitDone;
}

int RunListUsers(const TServerOptions& AOptions) {
  // Loaded with the same home setting as the server uses, so the listing shows the homes its
  // sessions would get.
  const TResult<std::unique_ptr<TUsers>> users =
      TUsers::Load(AOptions.UsersFile, AOptions.HomePerUser);
  if (!users) {
    return Fail(users.Failure().Text);
  }
  std::fputs(UsersListing(**users).c_str(), stdout);
  return CExitDone;
}

int RunServer(const TServerOptions& AOptions) {
  TResult<std::unique_ptr<TUsers>> loaded = TUsers::Load(AOptions.UsersFile, AOptions.HomePerUser);
  if (!loaded) {
    return Fail(loaded.Failure().Text);
  }
  // This reference keeps the first table alive until RunServer returns, even after a reload has
  // replaced it in the store.
  std::shared_ptr<const TUsers> users = std::move(loaded.Value());
  const TResult<std::unique_ptr<TRootDir>> root = TRootDir::Open(AOptions.Root);
  if (!root) {
    return Fail(root.Failure().Text);
  }
  TLog log({}, AOptions.LogLevel);
  TUserStore store(users);
  TServerSettings settings = AOptions.Settings;
  // The TLS listener's configuration: every connection takes the one in use when it starts,
  // and a reload puts a new one in place only when the whole pair can be used.
  auto tls = std::make_shared<std::atomic<std::shared_ptr<TTlsContext>>>();
  if (settings.ListenTls) {
    try {
      tls->store(TTlsContext::Server(AOptions.TlsCert, AOptions.TlsKey));
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    // The context is loaded on each call; capturing it directly would tie every later connection
    // to the first certificate.
    settings.NewTlsStream = [tls] { return std::make_unique<TTlsStream>(tls->load()); };
  }
  TServer server(**root, store, log, settings);
  if (const TResult<void> listening = server.Listen(); !listening) {
    return Fail(listening.Failure().Text);
  }
  // Captures locals by reference, so it must not run after RunServer returns. Accounts and
  // certificate reload independently: a refused users file does not stop the new certificate.
  server.SetReloadHandler([&] {
    const TReload reload = ReloadUsers(store, AOptions.UsersFile, AOptions.HomePerUser);
    log.Line(reload.Taken ? TLogLevel::Notice : TLogLevel::Error, reload.Line);
    if (settings.ListenTls) {
      try {
        // If building the context throws, the store is not reached and the old one remains.
        tls->store(TTlsContext::Server(AOptions.TlsCert, AOptions.TlsKey));
        log.Line(TLogLevel::Notice, "TLS certificate reloaded from " + AOptions.TlsCert);
      } catch (const std::exception& e) {
        log.Line(TLogLevel::Error,
                 std::string("TLS certificate not reloaded, the one in use stays: ") + e.what());
      }
    }
  });
  // sendfile cannot be told MSG_NOSIGNAL; a vanished peer must cost a connection, not the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a limit on the size of files (LimitFSIZE=): the write fails, the upload says so.
  std::signal(SIGXFSZ, SIG_IGN);
  // Set before the handlers are installed, so the first signal they catch already finds the
  // server.
  GServer = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnReloadSignal;
  sigaction(SIGHUP, &action, nullptr);

  log.Line(TLogLevel::Notice,
           "serving " + AOptions.Root + " for " + AccountsText(*users) + ", at most " +
               std::to_string(AOptions.Settings.MaxConnections) + " connections" +
               (AOptions.HomePerUser ? ", a home per user" : "") +
               (AOptions.Settings.Session.Fsync ? ", completed uploads flushed to disk" : ""));
  // Scripts and tests read the port from this line, so it goes out at once.
  if (settings.ListenPlain) {
    std::printf("listening on %s\n", server.Address().c_str());
  }
  if (settings.ListenTls) {
    std::printf("listening with TLS on %s\n", server.TlsAddress().c_str());
  }
  std::fflush(stdout);
  server.Run();
  // Withdrawn before the server is destroyed on return, since the handlers stay installed.
  GServer = nullptr;
  return CExitDone;
}

} // namespace

} // namespace ostrell::server

int main(int argc, char** argv) {
  using namespace ostrell::server;
  const ostrell::TResult<TServerOptions> parsed =
      ParseServerArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed && parsed->Mode == TServerMode::Help) {
    std::fputs(ServerUsageText().c_str(), stdout);
    return CExitDone;
  }
  if (parsed && parsed->Mode == TServerMode::Version) {
    std::puts(ServerVersionText().c_str());
    return CExitDone;
  }
  if (!parsed) {
    // Fail's own code, 1, is dropped so that a bad command line exits with 2.
    Fail(parsed.Failure().Text);
    std::fputs("Try 'ostrell-server --help'.\n", stderr);
    return CExitUsage;
  }
  switch (parsed->Mode) {
  case TServerMode::Serve:
    return RunServer(*parsed);
  case TServerMode::ListUsers:
    return RunListUsers(*parsed);
  // A new mode without its own case would land here and, in RunAccountEdit, fall through to the
  // password change.
  default:
    return RunAccountEdit(*parsed);
  }
}
