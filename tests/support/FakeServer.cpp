/*
 * Plays the server side of the packet protocol on a loopback socket so that tests can script
 * answers and inspect what a client sent. One thread accepts connections and starts a further
 * thread per connection, which reads packets, records them, asks FHandler for a reply and carries
 * it out. FMutex guards the connection list, the recorded bytes and requests, and FStopping; each
 * change to them is counted in FChanges and announced through FChanged, on which the waiting
 * methods sleep. The destructor sets FStopping, wakes the threads, joins them and only then closes
 * the descriptors.
 */
#include "support/FakeServer.h"

#include "net/Packet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrell::test {

// Held by unique_ptr in FConnections, so its address stays the same when the vector grows; the
// serving thread keeps a reference to it. Received and Ended are accessed under FMutex.
struct TFakeServer::TConnection {
  int Index = 0;
  int Fd = -1;
  std::string Received;
  bool Ended = false;
  std::thread Thread;
};

TFakeServer::TFakeServer(THandler AHandler, std::shared_ptr<TTlsContext> ATls)
    : FHandler(std::move(AHandler)), FTls(std::move(ATls)) {
  if (!FHandler) {
    FHandler = [](const TFakeRequest& ARequest) {
      // An empty TFakeReply writes nothing and leaves the connection open for the next packet.
      return ARequest.Command == "Data" ? TFakeReply{} : Reply({"Code=0"});
    };
  }
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(FWakePipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  FPort = ntohs(addr.sin_port);
  // Started last, since AcceptLoop uses the listening socket and the pipe at once.
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TFakeServer::~TFakeServer() {
  {
    std::lock_guard lock(FMutex);
    // Set under the same lock that AcceptLoop holds while adding a connection: a new connection is
    // either in the list and shut down here, or AcceptLoop sees FStopping and closes it. The
    // shutdown wakes a thread blocked on the socket while its descriptor number stays taken until
    // the join.
    FStopping = true;
    for (auto& c : FConnections) {
      ::shutdown(c->Fd, SHUT_RDWR);
    }
    ++FChanges;
    FChanged.notify_all();
  }
  const char stop = 0;
  [[maybe_unused]] const ssize_t n = ::write(FWakePipe[1], &stop, 1);
  // The accept thread goes first because it alone adds connections; after that the list is stable
  // and can be walked without FMutex. Holding the lock here would deadlock, as Serve takes it
  // before it returns.
  FAcceptThread.join();
  for (auto& c : FConnections) {
    c->Thread.join();
    ::close(c->Fd);
  }
  ::close(FListenFd);
  ::close(FWakePipe[0]);
  ::close(FWakePipe[1]);
}

void TFakeServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The wake pipe is looked at before the listening socket, so a stop wins over a connection
    // that arrives at the same moment.
    if (fds[1].revents != 0) {
      return;
    }
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(FMutex);
    if (FStopping) {
      ::close(fd);
      return;
    }
    auto connection = std::make_unique<TConnection>();
    // The index equals the position in FConnections, which Received and WaitForClose rely on.
    connection->Index = static_cast<int>(FConnections.size());
    connection->Fd = fd;
    TConnection& c = *connection;
    FConnections.push_back(std::move(connection));
    c.Thread = std::thread([this, &c] { Serve(c); });
    ++FChanges;
    FChanged.notify_all();
  }
}

namespace {

// Writes all of ABytes, through ATls when the connection speaks TLS.
bool WriteAll(int AFd, TTlsStream* ATls, std::string_view ABytes) {
  while (!ABytes.empty()) {
    iovec piece{const_cast<char*>(ABytes.data()), ABytes.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const ssize_t n = ATls != nullptr ? ATls->Send(AFd, message, MSG_NOSIGNAL)
                                      : ::sendmsg(AFd, &message, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    // A send may take only part of the bytes: if 4 of 10 went out, the next round sends the
    // remaining 6.
    ABytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace

void TFakeServer::Serve(TConnection& AConnection) {
  std::unique_ptr<TTlsStream> tls;
  if (FTls) {
    tls = std::make_unique<TTlsStream>(FTls);
    try {
      tls->Open(AConnection.Fd, 5000);
    } catch (const std::exception&) {
      tls.reset();
      ::shutdown(AConnection.Fd, SHUT_RDWR);
    }
  }
  // Reads exactly ACount bytes, recording them as they arrive; false when the connection
  // ended first.
  auto read = [&](char* AOut, size_t ACount) {
    while (ACount > 0) {
      const ssize_t n = tls ? tls->Receive(AConnection.Fd, AOut, ACount, 0)
                            : ::recv(AConnection.Fd, AOut, ACount, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        return false;
      }
      std::lock_guard lock(FMutex);
      AConnection.Received.append(AOut, static_cast<size_t>(n));
      ++FChanges;
      FChanged.notify_all();
      AOut += n;
      ACount -= static_cast<size_t>(n);
    }
    return true;
  };
  // The flag byte comes once per connection, ahead of the first packet, and is copied into each
  // request read from it.
  char flag = 0;
  if (read(&flag, 1)) {
    for (;;) {
      char words[8];
      if (!read(words, sizeof words)) {
        break;
      }
      const uint32_t total = Packet::GetUInt32(words);
      const uint32_t headerLength = Packet::GetUInt32(words + 4);
      if (Packet::CheckLengths(total, headerLength)) {
        break;
      }
      // The total counts the second length word but not itself. With total 24 and headerLength 15,
      // 20 bytes follow: 15 of header and 5 of payload. CheckLengths has to come first, because
      // total is unsigned and the subtraction would wrap below 4.
      std::string rest(total - 4, '\0');
      if (!read(rest.data(), rest.size())) {
        break;
      }

      TFakeRequest request;
      request.Connection = AConnection.Index;
      request.Flag = static_cast<uint8_t>(flag);
      request.Lines = SplitLines(std::string_view(rest).substr(0, headerLength));
      request.Command = std::string(FindValue(request.Lines, "Command").value_or(""));
      request.Payload = rest.substr(headerLength);
      size_t index = 0;
      {
        std::lock_guard lock(FMutex);
        // The position is kept because other connections may append to FRequests before
        // NextBeforeAnswer is filled in. The request is recorded before the handler runs, so a
        // test can see it while the answer is still pending.
        index = FRequests.size();
        FRequests.push_back(request);
        ++FChanges;
        FChanged.notify_all();
      }
      // Called without FMutex, so a handler may use the server's own methods; handlers of
      // different connections can run at the same time.
      const TFakeReply reply = FHandler(request);
      if (reply.WaitForNextMS > 0) {
        pollfd next = {AConnection.Fd, POLLIN, 0};
        const bool arrived = ::poll(&next, 1, reply.WaitForNextMS) > 0;
        std::lock_guard lock(FMutex);
        FRequests[index].NextBeforeAnswer = arrived;
      }
      if (!WriteAll(AConnection.Fd, tls.get(), reply.Send) || reply.Close) {
        break;
      }
      if (!reply.Trickle.empty()) {
        std::unique_lock lock(FMutex);
        while (!FStopping) {
          // The write may block on a slow peer, and the destructor needs FMutex to shut the socket
          // down, so the lock is released around it.
          lock.unlock();
          const bool sent = WriteAll(AConnection.Fd, tls.get(), reply.Trickle);
          lock.lock();
          if (!sent) {
            break;
          }
          // Other notifications do not shorten the pause; only FStopping ends it early.
          FChanged.wait_for(lock, std::chrono::milliseconds(reply.TrickleEveryMS),
                            [&] { return FStopping; });
        }
        break;
      }
      if (reply.Stall) {
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [&] { return FStopping; });
        break;
      }
    }
  }
  ::shutdown(AConnection.Fd, SHUT_RDWR);
  std::lock_guard lock(FMutex);
  // The descriptor stays open here; the destructor closes it after joining this thread.
  AConnection.Ended = true;
  ++FChanges;
  FChanged.notify_all();
}

int TFakeServer::ConnectionCount() const {
  std::lock_guard lock(FMutex);
  return static_cast<int>(FConnections.size());
}

std::string TFakeServer::Received(int AConnection) const {
  std::lock_guard lock(FMutex);
  if (AConnection < 0 || static_cast<size_t>(AConnection) >= FConnections.size()) {
    return {};
  }
  return FConnections[static_cast<size_t>(AConnection)]->Received;
}

std::vector<TFakeRequest> TFakeServer::Requests() const {
  std::lock_guard lock(FMutex);
  return FRequests;
}

bool TFakeServer::WaitUntil(const std::function<bool()>& APredicate, int AMilliseconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  std::unique_lock lock(FMutex);
  for (;;) {
    // The predicate may call back into the server, so it runs unlocked; a change made
    // meanwhile still counts, or its notification would be lost and the wait run out.
    const uint64_t seen = FChanges;
    lock.unlock();
    const bool done = APredicate();
    lock.lock();
    if (done) {
      return true;
    }
    if (!FChanged.wait_until(lock, deadline, [&] { return FChanges != seen; })) {
      // Time is up without a further change, so one last check, again unlocked, decides the
      // result.
      lock.unlock();
      return APredicate();
    }
  }
}

bool TFakeServer::WaitForRequests(size_t ACount, int AMilliseconds) const {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                           [&] { return FRequests.size() >= ACount; });
}

bool TFakeServer::WaitForClose(int AConnection, int AMilliseconds) const {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] {
    // The range is tested on each wake-up, so a caller may wait for a connection that has not been
    // accepted yet.
    return AConnection >= 0 && static_cast<size_t>(AConnection) < FConnections.size() &&
           FConnections[static_cast<size_t>(AConnection)]->Ended;
  });
}

std::string TFakeServer::Response(const TStrings& ALines, std::string_view APayload) {
  return Packet::BuildPacket(Packet::ResponseHeader(ALines), APayload);
}

TFakeReply TFakeServer::Reply(const TStrings& ALines, std::string_view APayload) {
  // Only Send is set; the defaults of the other fields keep the connection open and reading.
  return TFakeReply{Response(ALines, APayload)};
}

} // namespace ostrell::test
