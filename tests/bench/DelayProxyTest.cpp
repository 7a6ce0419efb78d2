// The benchmark's delay proxy carries bytes intact: both ways, through half-closes in either
// order, with hundreds of connections at once and with a window smaller than the transfer (so
// the proxy stops reading and resumes), and it passes resets on. Nothing here looks at how
// long anything takes: the benchmark measures that.
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ostrell::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr auto CBound = 60s; // how long a case may wait for a condition before it fails

class TFd {
public:
  explicit TFd(int AFd = -1) : FFd(AFd) {}
  ~TFd() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TFd(TFd&& AOther) noexcept : FFd(AOther.FFd) { AOther.FFd = -1; }
  TFd& operator=(TFd&&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

sockaddr_in Loopback(uint16_t APort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(APort);
  return addr;
}

uint16_t PortOf(int AFd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(AFd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A socket bound to a free port on 127.0.0.1; listening unless told not to (a bound socket
// that does not listen refuses connections, and keeps the port from anyone else).
TFd BoundSocket(bool AListen) {
  TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (AListen) {
    EXPECT_EQ(::listen(fd.Get(), 1024), 0);
  }
  return fd;
}

TFd Connect(uint16_t APort) {
  TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(APort);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
  return fd;
}

// Accepts ACount connections, each within the bound.
std::vector<TFd> AcceptAll(int AListen, size_t ACount) {
  std::vector<TFd> accepted;
  const auto deadline = TClock::now() + CBound;
  while (accepted.size() < ACount && TClock::now() < deadline) {
    pollfd p{AListen, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0)
      continue;
    const int fd = ::accept4(AListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
      accepted.emplace_back(fd);
  }
  return accepted;
}

// ASize bytes that name their own number K in the first eight, the rest from a generator
// seeded with K: a swapped, lost, doubled or reordered piece shows.
std::string Payload(uint64_t AK, size_t ASize) {
  std::string bytes(ASize, '\0');
  uint64_t x = AK * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < ASize; ++i) {
    if (i < 8) {
      bytes[i] = static_cast<char>(AK >> (8 * i));
      continue;
    }
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// The K a payload names, or nothing when it is not exactly Payload(K, ASize).
std::optional<uint64_t> PayloadNumber(const std::string& ABytes, size_t ASize) {
  if (ABytes.size() != ASize || ASize < 8)
    return std::nullopt;
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i)
    k |= static_cast<uint64_t>(static_cast<unsigned char>(ABytes[i])) << (8 * i);
  if (ABytes != Payload(k, ASize))
    return std::nullopt;
  return k;
}

// One end of a connection: what it is to send (then shut down its sending side) and what it
// has received up to the peer's shutdown.
struct TEnd {
  int Fd = -1;
  std::string Send;
  size_t Sent = 0;
  bool Shut = false;
  std::string Got;
  bool Eof = false;
  bool Failed = false;
};

// Moves bytes until every end of AWaiters saw its peer's shutdown (or failed), at most the
// bound. Every end sends what it holds, then shuts down its sending side.
void Pump(std::vector<TEnd>& AEnds, std::vector<TEnd>& AWaiters) {
  const auto deadline = TClock::now() + CBound;
  std::vector<pollfd> fds;
  std::vector<TEnd*> ends;
  char buffer[65536];
  auto waiting = [&] {
    for (const TEnd& end : AWaiters)
      if (!end.Eof && !end.Failed)
        return true;
    return false;
  };
  while (waiting() && TClock::now() < deadline) {
    fds.clear();
    ends.clear();
    for (auto* group : {&AEnds, &AWaiters}) {
      for (TEnd& end : *group) {
        short events = 0;
        if (!end.Eof && !end.Failed)
          events |= POLLIN;
        if (!end.Shut && !end.Failed)
          events |= POLLOUT;
        if (events != 0) {
          fds.push_back({end.Fd, events, 0});
          ends.push_back(&end);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0)
      continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      TEnd& end = *ends[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(end.Fd, buffer, sizeof buffer, 0);
        if (n > 0)
          end.Got.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
          end.Eof = true;
        else if (errno != EAGAIN)
          end.Failed = true;
      }
      if ((fds[i].revents & POLLOUT) && !end.Shut && !end.Failed) {
        if (end.Sent < end.Send.size()) {
          const ssize_t n =
              ::send(end.Fd, end.Send.data() + end.Sent, end.Send.size() - end.Sent, MSG_NOSIGNAL);
          if (n > 0)
            end.Sent += static_cast<size_t>(n);
          else if (errno != EAGAIN)
            end.Failed = true;
        }
        if (end.Sent == end.Send.size()) {
          ::shutdown(end.Fd, SHUT_WR);
          end.Shut = true;
        }
      }
    }
  }
}

// Every end received a whole payload of ASize bytes, and together they name AFirst ..
// AFirst + count - 1 once each.
void ExpectPayloads(const std::vector<TEnd>& AEnds, uint64_t AFirst, size_t ASize) {
  std::set<uint64_t> seen;
  for (const TEnd& end : AEnds) {
    EXPECT_TRUE(end.Eof && !end.Failed) << "an end saw no orderly shutdown";
    const std::optional<uint64_t> k = PayloadNumber(end.Got, ASize);
    ASSERT_TRUE(k.has_value()) << "an end received " << end.Got.size()
                               << " bytes, not a payload of " << ASize;
    EXPECT_TRUE(seen.insert(*k).second) << "payload " << *k << " arrived twice";
  }
  ASSERT_EQ(seen.size(), AEnds.size());
  EXPECT_EQ(*seen.begin(), AFirst);
  EXPECT_EQ(*seen.rbegin(), AFirst + AEnds.size() - 1);
}

class TProxyRun {
public:
  TProxyRun(uint16_t ATarget, const std::vector<std::string>& AExtra) {
    std::vector<std::string> args = {"--listen", "0", "--target", std::to_string(ATarget)};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    FChild = std::make_unique<TChildProcess>(
        OSTRELL_DELAYPROXY_PATH, args, std::vector<std::string>{}, FDir / "out", FDir / "err");
    const std::optional<std::string> line = FChild->FirstLine(10000);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line && line->starts_with(prefix))
      FPort = static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
  }
  uint16_t Port() const { return FPort; }
  TChildProcess& Child() { return *FChild; }

private:
  TTempDir FDir;
  std::unique_ptr<TChildProcess> FChild;
  uint16_t FPort = 0;
};

struct TCase {
  const char* Name;
  std::vector<std::string> Link;
  size_t Connections;
  size_t ClientBytes;
  size_t ServerBytes;
  bool ClientFirst; // the client sends and shuts down first, or the server does
};

void PrintTo(const TCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class DelayProxy : public ::testing::TestWithParam<TCase> {};

// Each end sends its payload and shuts down; the other side answers only after it saw that
// shutdown, so the connection spends a while half-closed, one way round or the other.
TEST_P(DelayProxy, CarriesBytesIntactThroughHalfCloses) {
  const TCase& c = GetParam();
  TFd target = BoundSocket(true);
  TProxyRun proxy(PortOf(target.Get()), c.Link);
  ASSERT_NE(proxy.Port(), 0) << "the proxy printed no port";

  std::vector<TFd> clientFds;
  for (size_t i = 0; i < c.Connections; ++i)
    clientFds.push_back(Connect(proxy.Port()));
  std::vector<TFd> serverFds = AcceptAll(target.Get(), c.Connections);
  ASSERT_EQ(serverFds.size(), c.Connections) << "the proxy did not open every connection";

  std::vector<TEnd> clients(c.Connections);
  std::vector<TEnd> servers(c.Connections);
  for (size_t i = 0; i < c.Connections; ++i) {
    clients[i].Fd = clientFds[i].Get();
    servers[i].Fd = serverFds[i].Get();
  }
  std::vector<TEnd>& first = c.ClientFirst ? clients : servers;
  std::vector<TEnd>& second = c.ClientFirst ? servers : clients;
  const size_t firstBytes = c.ClientFirst ? c.ClientBytes : c.ServerBytes;
  const size_t secondBytes = c.ClientFirst ? c.ServerBytes : c.ClientBytes;
  // The answering side holds nothing yet and must not shut down: mark it as done sending.
  for (size_t i = 0; i < c.Connections; ++i) {
    first[i].Send = Payload(i, firstBytes);
    second[i].Shut = true;
  }
  Pump(first, second);
  ExpectPayloads(second, 0, firstBytes);

  for (size_t i = 0; i < c.Connections; ++i) {
    second[i].Send = Payload(1'000'000 + i, secondBytes);
    second[i].Shut = false;
  }
  Pump(second, first);
  ExpectPayloads(first, 1'000'000, secondBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayProxy,
    ::testing::Values(
        TCase{"OneBigEachWay", {"--rtt-ms", "2"}, 1, 6 << 20, 5 << 20, true},
        TCase{"ServerShutsFirst", {"--rtt-ms", "2"}, 1, 3 << 20, 4 << 20, false},
        // 256 KiB of window against 2 MiB: the proxy must stop reading and start again.
        TCase{"BeyondTheWindow", {"--rtt-ms", "4", "--mbit", "400"}, 2, 2 << 20, 2 << 20, true},
        TCase{"ManyConnections", {"--rtt-ms", "5", "--mbit", "1000"}, 300, 20000, 30000, true},
        TCase{"NoDelay", {"--rtt-ms", "0"}, 20, 100000, 9, false}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Reads until the peer's shutdown or a reset ends the stream; false when neither came.
bool SeesEnd(int AFd) {
  const auto deadline = TClock::now() + CBound;
  char buffer[4096];
  while (TClock::now() < deadline) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0)
      continue;
    const ssize_t n = ::recv(AFd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN))
      return true;
  }
  return false;
}

void ResetClose(TFd& AFd) {
  linger reset{1, 0};
  ::setsockopt(AFd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  TFd gone(std::move(AFd));
}

TEST(DelayProxyEnds, ResetsPassOnEitherWayAndTheProxyGoesOn) {
  TFd target = BoundSocket(true);
  TProxyRun proxy(PortOf(target.Get()), {"--rtt-ms", "10"});
  ASSERT_NE(proxy.Port(), 0);
  for (const bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "the client resets" : "the server resets");
    TFd client = Connect(proxy.Port());
    std::vector<TFd> servers = AcceptAll(target.Get(), 1);
    ASSERT_EQ(servers.size(), 1u);
    // Bytes in flight inside the proxy when the reset comes.
    ASSERT_EQ(::send(client.Get(), "queued", 6, MSG_NOSIGNAL), 6);
    if (clientResets) {
      ResetClose(client);
      EXPECT_TRUE(SeesEnd(servers[0].Get()));
    } else {
      ResetClose(servers[0]);
      EXPECT_TRUE(SeesEnd(client.Get()));
    }
  }
  // The proxy still carries a new connection.
  TFd client = Connect(proxy.Port());
  std::vector<TFd> servers = AcceptAll(target.Get(), 1);
  ASSERT_EQ(servers.size(), 1u);
  std::vector<TEnd> clients(1), ends(1);
  clients[0].Fd = client.Get();
  clients[0].Send = Payload(7, 1000);
  ends[0].Fd = servers[0].Get();
  ends[0].Shut = true;
  Pump(clients, ends);
  ExpectPayloads(ends, 7, 1000);
}

TEST(DelayProxyEnds, AClientOfARefusingServerIsClosed) {
  TFd refusing = BoundSocket(false);
  TProxyRun proxy(PortOf(refusing.Get()), {"--rtt-ms", "2"});
  ASSERT_NE(proxy.Port(), 0);
  TFd client = Connect(proxy.Port());
  EXPECT_TRUE(SeesEnd(client.Get()));
}

TEST(DelayProxyEnds, StopsOnSigtermAndCountsItsConnections) {
  TFd target = BoundSocket(true);
  TProxyRun proxy(PortOf(target.Get()), {"--rtt-ms", "2"});
  ASSERT_NE(proxy.Port(), 0);
  {
    TFd client = Connect(proxy.Port());
    std::vector<TFd> servers = AcceptAll(target.Get(), 1);
    ASSERT_EQ(servers.size(), 1u);
  }
  // A connection still open when the signal comes does not keep it.
  TFd open = Connect(proxy.Port());
  ASSERT_EQ(AcceptAll(target.Get(), 1).size(), 1u);
  proxy.Child().Signal(SIGTERM);
  const TRun run = proxy.Child().Wait(10000);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("delayproxy: 2 connections"), std::string::npos) << run.Err;
}

} // namespace
} // namespace ostrell::test
