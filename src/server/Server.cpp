#include "server/Server.h"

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

} // namespace

TServer::TServer(const TRootDir& ARoot, TUserStore& AUsers, TLog& ALog, TServerSettings ASettings)
    : FRoot(ARoot), FUsers(AUsers), FLog(ALog), FSettings(std::move(ASettings)),
      FGuard(FSettings.Guard) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    FWakeRead.Reset(pipe[0]);
    FWakeWrite.Reset(pipe[1]);
  }
}

TServer::~TServer() {
  // Run joins its threads before it returns; this covers a Run left by an exception.
  FStopping.Raise();
  ShutDownAll();
  for (TConnection& connection : FConnections) {
    if (connection.Thread.joinable()) {
      connection.Thread.join();
    }
  }
}

bool TServer::Listen(std::string& AError) {
  if (!FWakeRead.Valid()) {
    AError = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(FSettings.Port);
  const int resolved = ::getaddrinfo(FSettings.Host.empty() ? nullptr : FSettings.Host.c_str(),
                                     port.c_str(), &hints, &found);
  if (resolved != 0) {
    AError = "cannot resolve " + FSettings.Host + ": " + ::gai_strerror(resolved);
    return false;
  }
  std::string lastError = "no address";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    TUniqueFd fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    const int on = 1;
    if (fd.Valid() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.Get(), address->ai_addr, address->ai_addrlen) == 0 &&
        ::listen(fd.Get(), SOMAXCONN) == 0) {
      FListen = std::move(fd);
      break;
    }
    lastError = std::strerror(errno);
  }
  ::freeaddrinfo(found);
  if (!FListen.Valid()) {
    AError = "cannot listen on " + FSettings.Host + ":" + port + ": " + lastError;
    return false;
  }
  return true;
}

std::string TServer::Address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(FListen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  return AddressOf(address);
}

uint16_t TServer::Port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(FListen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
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
  pollfd watched[2] = {{FListen.Get(), POLLIN, 0}, {FWakeRead.Get(), POLLIN, 0}};
  bool stop = false;
  while (!stop) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      FLog.Line(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (watched[1].revents != 0) {
      char wakes[64];
      bool reload = false;
      for (ssize_t got; (got = ::read(FWakeRead.Get(), wakes, sizeof wakes)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
          stop = stop || wakes[i] == CWakeStop;
          reload = reload || wakes[i] == CWakeReload;
        }
      }
      if (reload && !stop && FReloadHandler) {
        FReloadHandler();
      }
    }
    if (!stop && watched[0].revents != 0) {
      Accept();
    }
  }
  FListen.Reset();
  FStopping.Raise();
  ShutDownAll();
  for (TConnection& connection : FConnections) {
    connection.Thread.join();
  }
  FConnections.clear();
  FLog.Line("stopped");
}

void TServer::Accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // Non-blocking: the session's reads and sends wait in poll, with their deadlines.
  TUniqueFd fd(::accept4(FListen.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.Valid()) {
    // The peer gave up before it was accepted, or descriptors ran out: the next one may do.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      FLog.Line(std::string("accept failed: ") + std::strerror(errno));
    }
    return;
  }
  ReapEnded();
  const int id = FNextId++;
  const std::string peerHost = HostOf(peer);
  if (!HasRoom(id, AddressOf(peer))) {
    return;
  }
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  FLog.Line("#" + std::to_string(id) + " connected from " + AddressOf(peer));
  TConnection& connection = FConnections.emplace_back();
  connection.Fd = std::move(fd);
  ++FActive;
  ++FNotLoggedIn;
  try {
    connection.Thread =
        std::thread([this, &connection, id, peerHost] { Serve(connection, id, peerHost); });
  } catch (const std::system_error& e) {
    // Out of threads: this connection is dropped, the server goes on.
    --FActive;
    --FNotLoggedIn;
    FConnections.pop_back();
    FLog.Line("#" + std::to_string(id) + " dropped: " + e.what());
  }
}

bool TServer::HasRoom(int AId, const std::string& APeer) {
  const int maxNotLoggedIn = std::max(1, FSettings.MaxConnections / 2);
  std::string why;
  if (FActive.load() >= FSettings.MaxConnections) {
    why = std::to_string(FSettings.MaxConnections) + " connections open";
  } else if (FNotLoggedIn.load() >= maxNotLoggedIn) {
    why = std::to_string(maxNotLoggedIn) + " connections not logged in";
  } else {
    return true;
  }
  // A flood of connections must not become a flood of log lines.
  ++FRefusedUnlogged;
  const TClock::time_point now = TClock::now();
  if (now - FLastRefusalLog >= std::chrono::seconds(1)) {
    FLog.Line("#" + std::to_string(AId) + " from " + APeer + " refused: " + why +
              (FRefusedUnlogged > 1
                   ? " (" + std::to_string(FRefusedUnlogged) + " refused since the last such line)"
                   : std::string()));
    FRefusedUnlogged = 0;
    FLastRefusalLog = now;
  }
  return false;
}

void TServer::Serve(TConnection& AConnection, int AId, const std::string& APeer) {
  // A peer that goes away during sendfile raises SIGPIPE (sendfile has no MSG_NOSIGNAL);
  // blocked here, it stays pending on this thread and harms nobody.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  std::string reason;
  {
    TSession session(
        AConnection.Fd.Get(), AId, APeer,
        {FRoot, FUsers, FMarks, FGuard, FLog, FStopping, FSettings.Session, &FNotLoggedIn});
    reason = session.Run();
  } // the session's upload and its mark end here
  {
    // Closed here, not when the thread is reaped, so that the peer learns of the end now.
    const std::lock_guard lock(FFdMutex);
    AConnection.Fd.Reset();
  }
  --FActive;
  FLog.Line("#" + std::to_string(AId) + " closed: " + reason);
  AConnection.Ended = true;
}

void TServer::ShutDownAll() {
  // Wakes every session out of its read or write; each then ends as after a lost peer.
  const std::lock_guard lock(FFdMutex);
  for (TConnection& connection : FConnections) {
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

} // namespace ostrell::server
