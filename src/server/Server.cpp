#include "server/Server.h"

#include "platform/LocalDirs.h"
#include "server/Partials.h"
#include "server/Session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace ostrell::server {

namespace {

std::string AddressOf(const sockaddr_storage& AAddress) {
  char host[INET6_ADDRSTRLEN] = {};
  if (AAddress.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(AAddress);
    ::inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(address.sin6_port));
  }
  const auto& address = reinterpret_cast<const sockaddr_in&>(AAddress);
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// The host part of an address, the key under which the login guard counts refusals.
std::string HostOf(const sockaddr_storage& AAddress) {
  char host[INET6_ADDRSTRLEN] = {};
  if (AAddress.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_addr, host,
                sizeof host);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(AAddress).sin_addr, host,
                sizeof host);
  }
  return host;
}

constexpr char CWakeStop = 'S';
constexpr char CWakeReload = 'H';
constexpr char CWakeRoom = 'A';

} // namespace

TServer::TServer(const TRootDir& ARoot, TUserStore& AUsers, TLog& ALog, TServerSettings ASettings)
    : FRoot(ARoot), FUsers(AUsers), FLog(ALog), FSettings(std::move(ASettings)),
      FGuard(FSettings.Guard),
      FAdmission({FSettings.MaxConnections, std::max(1, FSettings.MaxConnections / 2),
                  FSettings.MaxPreLoginPerAddress, FSettings.MaxSessionsPerUser},
                 [this](const std::string& AHost) { return FGuard.IsSuspect(AHost); }),
      FQuiet(FLog, FSettings.LogWindow) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    FWakeRead.Reset(pipe[0]);
    FWakeWrite.Reset(pipe[1]);
  }
  FAdmission.OnRoom([this] {
    [[maybe_unused]] const ssize_t written = ::write(FWakeWrite.Get(), &CWakeRoom, 1);
  });
}

TServer::~TServer() {
  // Run joins its threads before it returns; this covers a Run left by an exception.
  StopSweeping();
  ShutDownAll();
  for (TConnection& connection : FConnections) {
    if (connection.Thread.joinable()) {
      connection.Thread.join();
    }
  }
}

namespace {

TResult<TUniqueFd> ListenOn(const std::string& AHost, uint16_t APort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(APort);
  const int resolved =
      ::getaddrinfo(AHost.empty() ? nullptr : AHost.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    return LocalFailure("cannot resolve " + AHost + ": " + ::gai_strerror(resolved));
  }
  std::string lastError = "no address";
  TUniqueFd listening;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    TUniqueFd fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    const int on = 1;
    if (fd.Valid() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.Get(), address->ai_addr, address->ai_addrlen) == 0 &&
        ::listen(fd.Get(), SOMAXCONN) == 0) {
      listening = std::move(fd);
      break;
    }
    lastError = SystemErrorText(errno);
  }
  ::freeaddrinfo(found);
  if (!listening.Valid()) {
    return LocalFailure("cannot listen on " + AHost + ":" + port + ": " + lastError);
  }
  return listening;
}

std::string BoundAddress(const TUniqueFd& AListen) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (!AListen.Valid() ||
      ::getsockname(AListen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  return AddressOf(address);
}

uint16_t BoundPort(const TUniqueFd& AListen) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (!AListen.Valid() ||
      ::getsockname(AListen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

} // namespace

TResult<void> TServer::Listen() {
  if (!FWakeRead.Valid()) {
    return LocalFailure("cannot create a pipe: " + SystemErrorText(errno), errno);
  }
  if (FSettings.ListenPlain) {
    TResult<TUniqueFd> plain = ListenOn(FSettings.Host, FSettings.Port);
    if (!plain) {
      return plain.Failure();
    }
    FListen = std::move(plain.Value());
  }
  if (FSettings.ListenTls) {
    TResult<TUniqueFd> tls = ListenOn(FSettings.TlsHost, FSettings.TlsPort);
    if (!tls) {
      return tls.Failure();
    }
    FListenTls = std::move(tls.Value());
  }
  return {};
}

std::string TServer::Address() const {
  return BoundAddress(FListen);
}

uint16_t TServer::Port() const {
  return BoundPort(FListen);
}

std::string TServer::TlsAddress() const {
  return BoundAddress(FListenTls);
}

uint16_t TServer::TlsPort() const {
  return BoundPort(FListenTls);
}

void TServer::Stop() noexcept {
  // A full pipe holds wake-ups enough; a stop lost then is the rare price of a handler that
  // must not block. (The pipe holds 64 KiB of them.)
  [[maybe_unused]] const ssize_t written = ::write(FWakeWrite.Get(), &CWakeStop, 1);
}

void TServer::Reload() noexcept {
  [[maybe_unused]] const ssize_t written = ::write(FWakeWrite.Get(), &CWakeReload, 1);
}

void TServer::Run() {
  // The wake-up pipe, then the listeners there are (a missing one is -1, which poll skips).
  pollfd watched[3] = {{FWakeRead.Get(), POLLIN, 0},
                       {FListen.Valid() ? FListen.Get() : -1, POLLIN, 0},
                       {FListenTls.Valid() ? FListenTls.Get() : -1, POLLIN, 0}};
  // The summary of the log is looked at this often, so that it goes out on time.
  const int tick = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(FQuiet.Window()).count() / 2, 1, 1000));
  // The first sweep runs now that the server listens: a large root does not keep it waiting.
  FSweeper = std::thread([this] { Sweep(); });
  bool stop = false;
  while (!stop) {
    // A newcomer that waits for a place goes first; until it has one, no other is accepted.
    if (FWaiting) {
      TNewcomer newcomer = std::move(*FWaiting);
      FWaiting.reset();
      Admit(std::move(newcomer));
    }
    watched[1].fd = FWaiting || !FListen.Valid() ? -1 : FListen.Get();
    watched[2].fd = FWaiting || !FListenTls.Valid() ? -1 : FListenTls.Get();
    int timeout = tick;
    if (FWaiting && FRetryAt != TClock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(FRetryAt - TClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(until.count(), 0, tick));
    }
    const int ready = ::poll(watched, 3, timeout);
    FQuiet.Flush(TClock::now());
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      FLog.Line(TLogLevel::Error, std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (watched[0].revents != 0) {
      char wakes[64];
      bool reload = false;
      for (ssize_t got; (got = ::read(FWakeRead.Get(), wakes, sizeof wakes)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
          stop = stop || wakes[i] == CWakeStop;
          reload = reload || wakes[i] == CWakeReload;
        }
      }
      if (reload && !stop) {
        if (FReloadHandler) {
          FReloadHandler();
        }
        AskForSweep();
      }
    }
    if (!stop && watched[1].fd >= 0 && watched[1].revents != 0) {
      Accept(FListen.Get(), false);
    }
    if (!stop && watched[2].fd >= 0 && watched[2].revents != 0 && !FWaiting) {
      Accept(FListenTls.Get(), true);
    }
  }
  FWaiting.reset();
  FListen.Reset();
  FListenTls.Reset();
  StopSweeping();
  ShutDownAll();
  for (TConnection& connection : FConnections) {
    connection.Thread.join();
  }
  FConnections.clear();
  FQuiet.Flush(TClock::now(), true);
  FLog.Line(TLogLevel::Notice, "stopped");
}

void TServer::Accept(int AListen, bool ATls) {
  TNewcomer newcomer;
  socklen_t length = sizeof newcomer.Peer;
  // Non-blocking: the session's reads and sends wait in poll, with their deadlines.
  newcomer.Fd.Reset(::accept4(AListen, reinterpret_cast<sockaddr*>(&newcomer.Peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!newcomer.Fd.Valid()) {
    // The peer gave up before it was accepted, or descriptors ran out: the next one may do.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      FLog.Line(TLogLevel::Error, std::string("accept failed: ") + std::strerror(errno));
    }
    return;
  }
  newcomer.Tls = ATls;
  Admit(std::move(newcomer));
}

bool TServer::Admit(TNewcomer ANewcomer) {
  ReapEnded();
  const std::string host = HostOf(ANewcomer.Peer);
  const TAdmission::TDecision decision = FAdmission.Admit(FNextId, host);
  if (decision.Wait) {
    FWaiting = std::move(ANewcomer);
    FRetryAt = decision.RetryAt;
    return false;
  }
  if (!decision.Admitted) {
    // A flood of connections must not become a flood of log lines: they are counted.
    FQuiet.Count(TQuietLog::TEvent::TurnedAway, host, TClock::now());
    return true;
  }
  const int id = FNextId++;
  if (decision.Evicted != 0) {
    Evict(decision.Evicted);
  }
  const int on = 1;
  ::setsockopt(ANewcomer.Fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  TConnection& connection = FConnections.emplace_back();
  connection.Id = id;
  connection.Fd = std::move(ANewcomer.Fd);
  connection.Tls = ANewcomer.Tls;
  try {
    connection.Thread = std::thread([this, &connection, host] { Serve(connection, host); });
  } catch (const std::system_error&) {
    // Out of threads: this connection is dropped, the server goes on.
    FAdmission.End(id);
    FConnections.pop_back();
    FQuiet.Count(TQuietLog::TEvent::TurnedAway, host, TClock::now());
  }
  return true;
}

void TServer::Evict(int AId) {
  for (TConnection& connection : FConnections) {
    if (connection.Id == AId) {
      connection.Evicted = true;
      // The reason first: the session reads it when its read or its wait is broken off.
      connection.Stop.Raise("made room for a newer connection");
      const std::lock_guard lock(FFdMutex);
      if (connection.Fd.Valid()) {
        ::shutdown(connection.Fd.Get(), SHUT_RDWR);
      }
      return;
    }
  }
}

void TServer::Serve(TConnection& AConnection, const std::string& AHost) {
  // A peer that goes away during sendfile raises SIGPIPE (sendfile has no MSG_NOSIGNAL);
  // blocked here, it stays pending on this thread and harms nobody.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  const int id = AConnection.Id;
  std::string reason;
  std::string who;
  bool loggedIn = false;
  int64_t budget = 0;
  {
    TSession session(AConnection.Fd.Get(), id, AHost,
                     {FRoot, FUsers, FMarks, FGuard, FLog, AConnection.Stop, FSettings.Session,
                      &FAdmission, TClock::now, &FQuiet,
                      AConnection.Tls ? FSettings.NewTlsStream : FSettings.NewStream});
    reason = session.Run();
    loggedIn = session.EverLoggedIn();
    budget = session.LogBudget();
    who = session.Who();
  } // the session's upload and its mark end here
  {
    // Closed here, not when the thread is reaped, so that the peer learns of the end now.
    const std::lock_guard lock(FFdMutex);
    AConnection.Fd.Reset();
  }
  FAdmission.End(id);
  if (loggedIn) {
    // A client that is done closes; any other end is a failure of the connection.
    const bool normal = reason == CSClosedByPeer || reason == CSServerStopped;
    FLog.Line(normal ? TLogLevel::Debug : TLogLevel::Error, who + " closed: " + reason);
  } else if (!FQuiet.Line(who + " closed before login: " + reason, budget, TClock::now())) {
    FQuiet.Count(AConnection.Evicted ? TQuietLog::TEvent::MadeRoom
                                     : TQuietLog::TEvent::ClosedBeforeLogin,
                 AHost, TClock::now());
  }
  AConnection.Ended = true;
}

void TServer::ShutDownAll() {
  // Wakes every session out of its read, its send or its wait; each then ends as after a
  // lost peer.
  const std::lock_guard lock(FFdMutex);
  for (TConnection& connection : FConnections) {
    connection.Stop.Raise();
    if (connection.Fd.Valid()) {
      ::shutdown(connection.Fd.Get(), SHUT_RDWR);
    }
  }
}

void TServer::ReapEnded() {
  for (auto it = FConnections.begin(); it != FConnections.end();) {
    if (it->Ended) {
      it->Thread.join();
      it = FConnections.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Sweeping partials ----------------------------------------------------------------------

void TServer::Sweep() {
  TClock::time_point next = TClock::now();
  std::unique_lock lock(FSweepMutex);
  for (;;) {
    FSweepWake.wait_until(lock, next, [this] { return FSweepStop || FSweepAsked; });
    if (FSweepStop) {
      return;
    }
    if (!FSweepAsked && TClock::now() < next) {
      continue;
    }
    FSweepAsked = false;
    lock.unlock();
    const TOpenedDir root = FRoot.OpenDir(std::vector<std::string_view>());
    if (root.Fd.Valid()) {
      const TSweep sweep =
          SweepPartials(root.Fd.Get(), FSettings.PartialMaxAgeHours, FMarks, FSweepStop);
      if (const std::string line = SweepLine(sweep, FSettings.PartialMaxAgeHours); !line.empty()) {
        FLog.Line(TLogLevel::Info, line);
      }
    } else {
      FLog.Line(TLogLevel::Error, "partial sweep: " + root.Failure.Message);
    }
    lock.lock();
    next = TClock::now() + FSettings.SweepInterval;
  }
}

void TServer::AskForSweep() {
  {
    const std::lock_guard lock(FSweepMutex);
    FSweepAsked = true;
  }
  FSweepWake.notify_all();
}

void TServer::StopSweeping() {
  {
    const std::lock_guard lock(FSweepMutex);
    FSweepStop = true;
  }
  FSweepWake.notify_all();
  if (FSweeper.joinable()) {
    FSweeper.join();
  }
}

} // namespace ostrell::server
