// A wide-area link on loopback, for the benchmark: a TCP proxy on 127.0.0.1 that forwards
// every connection to a port on 127.0.0.1 the way a long, narrow link would carry it.
//
//   delayproxy --listen PORT --target PORT --rtt-ms N [--mbit M] [-v]
//
//   --listen PORT   where to listen on 127.0.0.1 (0: any free port); the port is printed on
//                   stdout as "listening on 127.0.0.1:PORT"
//   --target PORT   the server on 127.0.0.1 every connection goes to
//   --rtt-ms N      the round trip: each direction delays every chunk by N/2 ms
//   --mbit M        the link's capacity in Mbit/s (10^6 bit/s) per direction, shared by all
//                   connections (0, the default: no cap)
//   -v              a line on stderr per connection when it opens and ends
//
// What it models, per direction (client to server and back):
//   - propagation: a chunk read at t is written at t + RTT/2 at the earliest;
//   - one link: all connections' chunks leave in the order they were read, each after the
//     previous one has been clocked out at the cap (a token bucket without burst);
//   - a window: at most max(bandwidth-delay product, 256 KiB) bytes per connection and
//     direction are held (16 MiB without a cap); with that much queued the proxy stops
//     reading that side, the sender's socket fills and it blocks, as behind a full window;
//   - the handshake: a client's bytes leave no earlier than one round trip after its
//     connect (SYN, SYN-ACK), the server's no earlier than one and a half (the server
//     accepts on the final ACK), so a server that speaks first is heard after two;
//   - half-closes: a shutdown travels behind the bytes sent before it; a reset (or a side
//     that goes away while bytes are still coming for it) resets the other side at once.
// SIGTERM or SIGINT stops it; it prints the number of connections and bytes on stderr then.
// It connects nowhere but 127.0.0.1:TARGET.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <queue>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using TNanos = int64_t;

constexpr size_t CBlockSize = 64 * 1024;
// A read into a block's last few bytes would make a chunk of its own for little data.
constexpr size_t CMinRead = 4096;
constexpr size_t CMinWindow = 256 * 1024;
constexpr size_t CUncappedWindow = 16 * 1024 * 1024;
constexpr int CMaxIov = 16;
constexpr int CAcceptsPerEvent = 64;
// When the descriptors run out, the listening socket stays readable: stop listening this long.
constexpr TNanos CAcceptPause = 100'000'000;

constexpr uint64_t CListenKey = 1;
constexpr uint64_t CSignalKey = 2;
constexpr uint64_t CTimerKey = 3;
// Connection ids start here; a key is id * 2 + side.
constexpr uint64_t CFirstId = 8;

TNanos Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<TNanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Die(const char* AWhat) {
  std::fprintf(stderr, "delayproxy: %s: %s\n", AWhat, std::strerror(errno));
  std::exit(1);
}

struct TOptions {
  int Listen = -1;
  int Target = -1;
  long RttMs = -1;
  double Mbit = 0;
  bool Verbose = false;
};

struct TBlock {
  char Data[CBlockSize];
};

// Blocks go back here, not to the heap: a steady transfer allocates nothing.
class TBlockPool {
public:
  TBlock* Get() {
    if (FFree.empty())
      return new TBlock;
    TBlock* block = FFree.back();
    FFree.pop_back();
    return block;
  }
  void Put(TBlock* ABlock) { FFree.push_back(ABlock); }
  ~TBlockPool() {
    for (TBlock* block : FFree)
      delete block;
  }

private:
  std::vector<TBlock*> FFree;
};

struct TChunk {
  size_t Left;
  TNanos Due;
};

// One direction of one connection: the bytes read from one side and not yet written to the
// other, in blocks, with the time each chunk may leave.
struct TSegment {
  TBlock* Block;
  size_t Fill;
};

struct TPipe {
  std::deque<TSegment> Blocks;
  size_t HeadOff = 0; // first unsent byte in Blocks.front()
  std::deque<TChunk> Chunks;
  size_t Queued = 0;
  bool ReadEof = false; // the source sent its FIN
  TNanos EofDue = 0;
  bool ShutDone = false; // the FIN went on to the destination
  bool Blocked = false;  // the destination's socket was full
  uint64_t Bytes = 0;
};

enum ESide { CClient = 0, CServer = 1 };

struct TConn {
  uint64_t Id = 0;
  int Fd[2] = {-1, -1};
  uint32_t Mask[2] = {0, 0};
  bool Registered[2] = {false, false};
  bool Connected = false;  // the upstream connect finished
  TNanos Gate[2] = {0, 0}; // no byte read from side i leaves before this
  TPipe Pipe[2];           // Pipe[i] carries what side i sends
};

// The shared link of one direction: when the last chunk read is clocked out.
struct TLink {
  TNanos Free = 0;
  double NanosPerByte = 0;
};

class TProxy {
public:
  explicit TProxy(const TOptions& AOptions);
  int Run();

private:
  void Accept();
  void OnEvent(uint64_t AKey, uint32_t AEvents);
  void ReadSide(TConn& AConn, int ASide);
  // Writes what is due in both directions, forwards due FINs, ends a finished connection.
  // Returns false when the connection is gone.
  bool Service(TConn& AConn);
  bool Flush(TConn& AConn, int AFrom);
  void Update(TConn& AConn);
  void Reset(TConn& AConn);
  void Close(TConn& AConn);
  void Schedule(TNanos AWhen, uint64_t AId);
  void ArmTimer();
  size_t Window() const { return FWindow; }

  TOptions FOptions;
  TNanos FHalfRtt;
  TNanos FRtt;
  size_t FWindow;
  TLink FLink[2];
  int FEpoll = -1;
  int FListen = -1;
  int FSignal = -1;
  int FTimer = -1;
  TNanos FArmed = -1;
  bool FListening = true;
  TNanos FResumeAccept = 0;
  uint64_t FNextId = CFirstId;
  std::unordered_map<uint64_t, std::unique_ptr<TConn>> FConns;
  using TEntry = std::pair<TNanos, uint64_t>;
  std::priority_queue<TEntry, std::vector<TEntry>, std::greater<>> FTimers;
  TBlockPool FPool;
  uint64_t FAccepted = 0;
  uint64_t FResets = 0;
  uint64_t FTotal[2] = {0, 0};
};

TProxy::TProxy(const TOptions& AOptions)
    : FOptions(AOptions), FHalfRtt(AOptions.RttMs * 500'000), FRtt(AOptions.RttMs * 1'000'000) {
  if (AOptions.Mbit > 0) {
    const double bytesPerSecond = AOptions.Mbit * 1e6 / 8;
    FWindow = std::max(CMinWindow, static_cast<size_t>(bytesPerSecond *
                                                       static_cast<double>(AOptions.RttMs) / 1e3));
    for (TLink& link : FLink)
      link.NanosPerByte = 1e9 / bytesPerSecond;
  } else {
    FWindow = CUncappedWindow;
  }
}

void TProxy::Schedule(TNanos AWhen, uint64_t AId) {
  FTimers.emplace(AWhen, AId);
}

void TProxy::ArmTimer() {
  const TNanos next = FTimers.empty() ? 0 : FTimers.top().first;
  if (next == FArmed)
    return;
  itimerspec due{};
  if (next > 0) {
    due.it_value.tv_sec = next / 1'000'000'000;
    due.it_value.tv_nsec = next % 1'000'000'000;
  }
  if (::timerfd_settime(FTimer, TFD_TIMER_ABSTIME, &due, nullptr) != 0)
    Die("timerfd_settime");
  FArmed = next;
}

int TProxy::Run() {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0)
    Die("epoll_create1");

  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FListen < 0)
    Die("socket");
  int one = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(FOptions.Listen));
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Die("bind");
  if (::listen(FListen, 1024) != 0)
    Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  FSignal = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  FTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FSignal < 0 || FTimer < 0)
    Die("signalfd/timerfd");

  for (auto [fd, key] : {std::pair{FListen, CListenKey}, std::pair{FSignal, CSignalKey},
                         std::pair{FTimer, CTimerKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0)
      Die("epoll_ctl");
  }

  std::printf("listening on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<epoll_event> events(256);
  bool running = true;
  while (running) {
    const TNanos now = Now();
    while (!FTimers.empty() && FTimers.top().first <= now) {
      const uint64_t id = FTimers.top().second;
      FTimers.pop();
      if (id == CListenKey) {
        if (!FListening && now >= FResumeAccept) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = CListenKey;
          ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListen, &ev);
          FListening = true;
        }
        continue;
      }
      auto it = FConns.find(id);
      if (it != FConns.end() && Service(*it->second))
        Update(*it->second);
    }
    ArmTimer();
    const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      if (key == CSignalKey) {
        running = false;
      } else if (key == CTimerKey) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = ::read(FTimer, &expirations, sizeof expirations);
        FArmed = -1;
      } else if (key == CListenKey) {
        Accept();
      } else {
        OnEvent(key, events[static_cast<size_t>(i)].events);
      }
    }
  }

  for (auto& [id, conn] : FConns) {
    for (int fd : conn->Fd)
      if (fd >= 0)
        ::close(fd);
    for (TPipe& pipe : conn->Pipe)
      for (TSegment& segment : pipe.Blocks)
        FPool.Put(segment.Block);
  }
  std::fprintf(stderr,
               "delayproxy: %llu connections (%llu reset), %llu bytes to the server, %llu bytes "
               "back\n",
               static_cast<unsigned long long>(FAccepted), static_cast<unsigned long long>(FResets),
               static_cast<unsigned long long>(FTotal[CClient]),
               static_cast<unsigned long long>(FTotal[CServer]));
  return 0;
}

void TProxy::Accept() {
  for (int i = 0; i < CAcceptsPerEvent; ++i) {
    const int client = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::fprintf(stderr, "delayproxy: accept: %s; pausing\n", std::strerror(errno));
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FListen, nullptr);
        FListening = false;
        FResumeAccept = Now() + CAcceptPause;
        Schedule(FResumeAccept, CListenKey);
      }
      return; // EAGAIN, or a connection that went before we took it
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (server < 0) {
      ::close(client);
      continue;
    }
    int one = 1;
    // The delay queue does the batching; the kernel must not add its own on top.
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(FOptions.Target));
    const int rc = ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(server);
      linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      ++FResets;
      continue;
    }
    auto conn = std::make_unique<TConn>();
    conn->Id = FNextId++;
    conn->Fd[CClient] = client;
    conn->Fd[CServer] = server;
    conn->Connected = rc == 0;
    const TNanos now = Now();
    conn->Gate[CClient] = now + FRtt;
    conn->Gate[CServer] = now + FRtt + FHalfRtt;
    ++FAccepted;
    if (FOptions.Verbose)
      std::fprintf(stderr, "delayproxy: connection %llu opened\n",
                   static_cast<unsigned long long>(conn->Id - CFirstId + 1));
    TConn& ref = *conn;
    FConns.emplace(ref.Id, std::move(conn));
    Update(ref);
  }
}

void TProxy::OnEvent(uint64_t AKey, uint32_t AEvents) {
  auto it = FConns.find(AKey >> 1);
  if (it == FConns.end())
    return;
  TConn& conn = *it->second;
  const int side = static_cast<int>(AKey & 1);
  if (AEvents & EPOLLERR) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(conn.Fd[side], SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      Reset(conn);
      return;
    }
  }
  if (side == CServer && !conn.Connected && (AEvents & (EPOLLOUT | EPOLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(conn.Fd[CServer], SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      Reset(conn);
      return;
    }
    conn.Connected = true;
  }
  if (AEvents & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
    if (!conn.Pipe[side].ReadEof && conn.Pipe[side].Queued < Window()) {
      ReadSide(conn, side);
      if (FConns.find(AKey >> 1) == FConns.end())
        return;
    }
  }
  if (AEvents & EPOLLOUT)
    conn.Pipe[1 - side].Blocked = false;
  if (Service(conn))
    Update(conn);
}

void TProxy::ReadSide(TConn& AConn, int ASide) {
  TPipe& pipe = AConn.Pipe[ASide];
  if (pipe.Blocks.empty() || CBlockSize - pipe.Blocks.back().Fill < CMinRead)
    pipe.Blocks.push_back({FPool.Get(), 0});
  TSegment& tail = pipe.Blocks.back();
  const size_t room = std::min(CBlockSize - tail.Fill, Window() - pipe.Queued);
  const ssize_t n = ::recv(AConn.Fd[ASide], tail.Block->Data + tail.Fill, room, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR)
      return;
    Reset(AConn);
    return;
  }
  const TNanos now = Now();
  if (n == 0) {
    pipe.ReadEof = true;
    pipe.EofDue = std::max(now, AConn.Gate[ASide]) + FHalfRtt;
    if (!pipe.Chunks.empty())
      pipe.EofDue = std::max(pipe.EofDue, pipe.Chunks.back().Due);
    Schedule(pipe.EofDue, AConn.Id);
    return;
  }
  const auto bytes = static_cast<size_t>(n);
  tail.Fill += bytes;
  pipe.Queued += bytes;
  pipe.Bytes += bytes;
  FTotal[ASide] += bytes;
  // The chunk takes the link from now (or when the chunk before it is out) for its own
  // serialisation time, then travels half a round trip.
  TLink& link = FLink[ASide];
  TNanos due = now;
  if (link.NanosPerByte > 0) {
    link.Free = std::max(link.Free, now) +
                static_cast<TNanos>(link.NanosPerByte * static_cast<double>(bytes));
    due = link.Free;
  }
  due = std::max(due, AConn.Gate[ASide]) + FHalfRtt;
  pipe.Chunks.push_back({bytes, due});
  Schedule(due, AConn.Id);
}

bool TProxy::Flush(TConn& AConn, int AFrom) {
  TPipe& pipe = AConn.Pipe[AFrom];
  const int to = 1 - AFrom;
  if (pipe.Blocked || pipe.Chunks.empty() || (to == CServer && !AConn.Connected))
    return true;
  const TNanos now = Now();
  size_t due = 0;
  for (const TChunk& chunk : pipe.Chunks) {
    if (chunk.Due > now)
      break;
    due += chunk.Left;
  }
  while (due > 0) {
    iovec iov[CMaxIov];
    int count = 0;
    size_t offered = 0;
    for (size_t b = 0; b < pipe.Blocks.size() && count < CMaxIov && offered < due; ++b) {
      const size_t start = b == 0 ? pipe.HeadOff : 0;
      const size_t take = std::min(pipe.Blocks[b].Fill - start, due - offered);
      iov[count].iov_base = pipe.Blocks[b].Block->Data + start;
      iov[count].iov_len = take;
      ++count;
      offered += take;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(AConn.Fd[to], &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN) {
        pipe.Blocked = true;
        return true;
      }
      if (errno == EINTR)
        continue;
      Reset(AConn);
      return false;
    }
    auto sent = static_cast<size_t>(n);
    due -= sent;
    pipe.Queued -= sent;
    while (sent > 0) {
      TChunk& chunk = pipe.Chunks.front();
      const size_t take = std::min(sent, chunk.Left);
      chunk.Left -= take;
      sent -= take;
      if (chunk.Left == 0)
        pipe.Chunks.pop_front();
    }
    // Hand back the blocks that are sent through; the tail one too once it is drained, since
    // an idle connection need not hold one.
    sent = static_cast<size_t>(n);
    while (sent > 0) {
      TSegment& head = pipe.Blocks.front();
      const size_t take = std::min(sent, head.Fill - pipe.HeadOff);
      pipe.HeadOff += take;
      sent -= take;
      if (pipe.HeadOff == head.Fill && (pipe.Blocks.size() > 1 || pipe.Queued == 0)) {
        FPool.Put(head.Block);
        pipe.Blocks.pop_front();
        pipe.HeadOff = 0;
      }
    }
    if (static_cast<size_t>(n) < offered) {
      pipe.Blocked = true;
      return true;
    }
  }
  return true;
}

bool TProxy::Service(TConn& AConn) {
  for (int from : {CClient, CServer}) {
    if (!Flush(AConn, from))
      return false;
    TPipe& pipe = AConn.Pipe[from];
    const int to = 1 - from;
    if (pipe.ReadEof && !pipe.ShutDone && pipe.Chunks.empty() && Now() >= pipe.EofDue &&
        (to == CClient || AConn.Connected)) {
      ::shutdown(AConn.Fd[to], SHUT_WR);
      pipe.ShutDone = true;
    }
  }
  if (AConn.Pipe[CClient].ShutDone && AConn.Pipe[CServer].ShutDone) {
    Close(AConn);
    return false;
  }
  return true;
}

void TProxy::Update(TConn& AConn) {
  for (int side : {CClient, CServer}) {
    const TPipe& out = AConn.Pipe[side];    // what this side sends
    const TPipe& in = AConn.Pipe[1 - side]; // what this side receives
    uint32_t mask = 0;
    if (!out.ReadEof && out.Queued < Window())
      mask |= EPOLLIN | EPOLLRDHUP;
    if (in.Blocked || (side == CServer && !AConn.Connected))
      mask |= EPOLLOUT;
    // A socket both of whose directions are done reports a hang-up without end; the other
    // side's queue may still take a while, so this one is left out of the wait.
    const bool done = out.ReadEof && in.ShutDone;
    if (done) {
      if (AConn.Registered[side]) {
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AConn.Fd[side], nullptr);
        AConn.Registered[side] = false;
      }
      continue;
    }
    if (AConn.Registered[side] && mask == AConn.Mask[side])
      continue;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = AConn.Id * 2 + static_cast<uint64_t>(side);
    if (::epoll_ctl(FEpoll, AConn.Registered[side] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, AConn.Fd[side],
                    &ev) != 0)
      Die("epoll_ctl");
    AConn.Registered[side] = true;
    AConn.Mask[side] = mask;
  }
}

void TProxy::Reset(TConn& AConn) {
  ++FResets;
  for (int& fd : AConn.Fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Close(AConn);
}

void TProxy::Close(TConn& AConn) {
  if (FOptions.Verbose)
    std::fprintf(stderr, "delayproxy: connection %llu ended, %llu bytes to the server, %llu back\n",
                 static_cast<unsigned long long>(AConn.Id - CFirstId + 1),
                 static_cast<unsigned long long>(AConn.Pipe[CClient].Bytes),
                 static_cast<unsigned long long>(AConn.Pipe[CServer].Bytes));
  for (int& fd : AConn.Fd) {
    ::close(fd); // also takes it out of the epoll set
    fd = -1;
  }
  for (TPipe& pipe : AConn.Pipe)
    for (TSegment& segment : pipe.Blocks)
      FPool.Put(segment.Block);
  FConns.erase(AConn.Id);
}

bool ParseNumber(const char* AText, long AMax, long& AValue) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(AText, &end, 10);
  if (errno != 0 || end == AText || *end != '\0' || value < 0 || value > AMax)
    return false;
  AValue = value;
  return true;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: delayproxy --listen PORT --target PORT --rtt-ms N [--mbit M] [-v]\n");
  std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    if (arg == "-v") {
      options.Verbose = true;
      continue;
    }
    if (i + 1 >= argc)
      Usage();
    const char* text = argv[++i];
    if (arg == "--listen" && ParseNumber(text, 65535, value))
      options.Listen = static_cast<int>(value);
    else if (arg == "--target" && ParseNumber(text, 65535, value) && value > 0)
      options.Target = static_cast<int>(value);
    else if (arg == "--rtt-ms" && ParseNumber(text, 60'000, value))
      options.RttMs = value;
    else if (arg == "--mbit" && ParseNumber(text, 1'000'000, value))
      options.Mbit = static_cast<double>(value);
    else
      Usage();
  }
  if (options.Listen < 0 || options.Target < 0 || options.RttMs < 0)
    Usage();

  // Hundreds of connections take two descriptors each.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TProxy proxy(options);
  return proxy.Run();
}
