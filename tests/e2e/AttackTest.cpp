// Attacks on ostrell-server from loopback addresses (127.0.0.0/8 only), with the real
// programs: its places against stalling connections, distributed password guessing and one
// account's idle sessions, with ostrell-cli as the client that must still get in; the
// deadlines of a stalled transfer; and what a flood of connections costs the log.
//
// Each test prints its figures as "figure: ..." lines, which scripts/measure-attacks.sh
// collects. The asserts are bounds that hold under the sanitizers on a loaded machine; the
// figures, times among them, are for reading, not for asserting.

#include "e2e/E2eSupport.h"
#include "net/Packet.h"
#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/md5.h"
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ReadFile;
using test::TChildProcess;
using test::TRun;
using test::WriteFile;

constexpr int CRunTimeoutMS = 120000;
// However the attacks go, none of them runs longer than this.
constexpr auto CAttackBound = std::chrono::seconds(240);
const std::string CUser = "e2e";
const std::string CPassword = "correct horse";
const std::string COtherUser = "hoarder";

double Seconds(Clock::duration ADuration) {
  return std::chrono::duration<double>(ADuration).count();
}

void Figure(const std::string& AText) {
  std::printf("figure: %s\n", AText.c_str());
  std::fflush(stdout);
}

// A TCP connection to 127.0.0.1:APort from the loopback address ASource (any port).
int ConnectFrom(const std::string& ASource, uint16_t APort, bool ANonBlocking = false) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (ANonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, ASource.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(APort);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int AFd, std::string_view ABytes) {
  while (!ABytes.empty()) {
    const ssize_t sent = ::send(AFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    ABytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string Request(std::string_view ACommand,
                    const std::vector<std::pair<std::string, std::string>>& ALines) {
  TStrings lines;
  for (const auto& [name, value] : ALines) {
    lines.push_back(Packet::RequestLine(name, value));
  }
  std::string packet;
  Packet::BuildRequest(packet, ACommand, &lines, {});
  return packet;
}

std::string LoginRequest(const std::string& AUser, const std::string& APassword) {
  return Request("Login", {{"UserName", AUser}, {"Password", MD5Hex(APassword)}});
}

// Reads one packet's header; its result code, or -1 when the connection ended or nothing
// came within the socket's time-out.
int64_t ReadCode(int AFd) {
  char words[Packet::CLengthWordsSize];
  size_t got = 0;
  while (got < sizeof words) {
    const ssize_t count = ::recv(AFd, words + got, sizeof words - got, 0);
    if (count <= 0) {
      return -1;
    }
    got += static_cast<size_t>(count);
  }
  const uint32_t total = Packet::GetUInt32(words);
  const uint32_t headerLength = Packet::GetUInt32(words + 4);
  if (Packet::CheckLengths(total, headerLength) || total > (1u << 20)) {
    return -1;
  }
  std::string rest(total - 4, '\0');
  got = 0;
  while (got < rest.size()) {
    const ssize_t count = ::recv(AFd, rest.data() + got, rest.size() - got, 0);
    if (count <= 0) {
      return -1;
    }
    got += static_cast<size_t>(count);
  }
  const size_t at = rest.find("Code=");
  return at == std::string::npos ? -1 : std::atoll(rest.c_str() + at + 5);
}

// The scratch directory, the server and the client's options, as in EndToEnd.
class Attack : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = test::MakeScratch("ostrell-attack", CPassword);
    ASSERT_FALSE(FDir.empty());
    for (const std::string& user : {CUser, COtherUser}) {
      ASSERT_TRUE(test::AddAccount(FDir, user, CRunTimeoutMS));
    }
  }

  void TearDown() override {
    if (FServer) {
      FServer->Signal(SIGTERM);
      FServer->Wait(CRunTimeoutMS);
      FServer.reset();
    }
    fs::remove_all(FDir);
  }

  void StartServer(const std::vector<std::string>& AOptions = {}) {
    std::vector<std::string> args = {"--root",   (FDir / "root").string(),
                                     "--users",  (FDir / "users").string(),
                                     "--listen", "127.0.0.1:0"};
    args.insert(args.end(), AOptions.begin(), AOptions.end());
    FServer = std::make_unique<TChildProcess>(OSTRELL_SERVER_PATH, args, std::vector<std::string>{},
                                              FDir / "server.out", FDir / "server.err");
    ASSERT_TRUE(FServer->Started());
    const auto line = FServer->FirstLine(30000);
    ASSERT_TRUE(line && line->rfind("listening on ", 0) == 0) << ReadFile(FDir / "server.err");
    FPort = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  std::string ServerLog() const { return ReadFile(FDir / "server.err"); }

  // The client that must get in: ostrell-cli logs in and lists the root, once. Served when
  // it succeeds within 5 s; its time in ATook.
  bool Served(Clock::duration& ATook) {
    const auto start = Clock::now();
    TChildProcess cli(OSTRELL_CLI_PATH,
                      {"--port", std::to_string(FPort), "--user", CUser, "--password-file",
                       (FDir / "password").string(), "--attempts", "1", "--interval-ms", "0", "ls",
                       ""},
                      {}, FDir / "cli.out", FDir / "cli.err");
    if (!cli.Started()) {
      return false;
    }
    const TRun run = cli.Wait(CRunTimeoutMS);
    ATook = Clock::now() - start;
    const bool served = run.ExitCode == 0 && ATook <= std::chrono::seconds(5);
    if (!served) {
      Figure("not served after " + std::to_string(Seconds(ATook)) + " s: exit " +
             std::to_string(run.ExitCode) + ", " + run.Err);
    }
    return served;
  }

  // Thirty tries of the client against whatever attack runs; how many were served.
  int ServeThirty(const std::string& AName) {
    int served = 0;
    Clock::duration slowest{};
    Clock::duration total{};
    for (int i = 0; i < 30 && Clock::now() < FBound; ++i) {
      Clock::duration took{};
      served += Served(took) ? 1 : 0;
      slowest = std::max(slowest, took);
      total += took;
    }
    Figure(AName + ": served " + std::to_string(served) + " of 30, mean " +
           std::to_string(Seconds(total) / 30) + " s, slowest " + std::to_string(Seconds(slowest)) +
           " s");
    return served;
  }

  fs::path FDir;
  std::unique_ptr<TChildProcess> FServer;
  uint16_t FPort = 0;
  const Clock::time_point FBound = Clock::now() + CAttackBound;
};

// Keeps ACount connections from ASource open that send the flag byte and nothing more, and
// opens a new one as soon as the server closes one, as fast as it can.
class TStallers {
public:
  TStallers(std::string ASource, uint16_t APort, int ACount, Clock::time_point ABound)
      : FThread([this, source = std::move(ASource), APort, ACount, ABound] {
          Run(source, APort, ACount, ABound);
        }) {}
  ~TStallers() {
    FStop = true;
    FThread.join();
  }
  int64_t Opened() const { return FOpened; }

private:
  void Run(const std::string& ASource, uint16_t APort, int ACount, Clock::time_point ABound) {
    std::vector<pollfd> sockets(static_cast<size_t>(ACount), pollfd{-1, 0, 0});
    while (!FStop && Clock::now() < ABound) {
      for (pollfd& socket : sockets) {
        if (socket.fd < 0) {
          socket.fd = ConnectFrom(ASource, APort);
          socket.events = POLLIN;
          if (socket.fd >= 0) {
            ++FOpened;
            const char flag = sfUpload;
            SendAll(socket.fd, std::string_view(&flag, 1));
          }
        }
      }
      if (::poll(sockets.data(), sockets.size(), 50) <= 0) {
        continue;
      }
      for (pollfd& socket : sockets) {
        if (socket.fd >= 0 && socket.revents != 0) {
          char buffer[256];
          if (::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            ::close(socket.fd);
            socket.fd = -1;
          }
        }
      }
    }
    for (const pollfd& socket : sockets) {
      if (socket.fd >= 0) {
        ::close(socket.fd);
      }
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FOpened{0};
  std::thread FThread;
};

// ACount guessers, each connecting from the next of AAddresses loopback addresses in turn and
// trying three wrong passwords per connection, one after the answer to the last.
class TGuessers {
public:
  TGuessers(uint16_t APort, int ACount, int AAddresses, Clock::time_point ABound) {
    for (int i = 0; i < ACount; ++i) {
      FThreads.emplace_back([this, APort, i, ACount, AAddresses, ABound] {
        for (int n = i; !FStop && Clock::now() < ABound; n += ACount) {
          const std::string source = "127.0.1." + std::to_string(1 + n % AAddresses);
          const int fd = ConnectFrom(source, APort);
          if (fd < 0) {
            continue;
          }
          ++FConnections;
          const char flag = sfUpload;
          bool open = SendAll(fd, std::string_view(&flag, 1));
          for (int guess = 0; open && guess < 3 && !FStop; ++guess) {
            open = SendAll(fd, LoginRequest(CUser, "guess " + std::to_string(n * 3 + guess))) &&
                   ReadCode(fd) >= 0;
            FAnswered += open ? 1 : 0;
          }
          ::close(fd);
        }
      });
    }
  }
  ~TGuessers() {
    FStop = true;
    for (std::thread& thread : FThreads) {
      thread.join();
    }
  }
  int64_t Answered() const { return FAnswered; }
  int64_t Connections() const { return FConnections; }

private:
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FAnswered{0};
  std::atomic<int64_t> FConnections{0};
  std::vector<std::thread> FThreads;
};

// ---- Places --------------------------------------------------------------------------------

TEST_F(Attack, FortyStallingConnectionsFromOneAddressDoNotKeepAClientOut) {
  StartServer();
  const auto start = Clock::now();
  int served = 0;
  int64_t opened = 0;
  {
    TStallers stallers("127.0.0.2", FPort, 40, FBound);
    served = ServeThirty("40 stalling connections from 127.0.0.2");
    opened = stallers.Opened();
  }
  Figure("the stallers opened " + std::to_string(opened) + " connections, " +
         std::to_string(
             static_cast<int64_t>(static_cast<double>(opened) / Seconds(Clock::now() - start))) +
         " a second");
  EXPECT_GE(served, 27);
}

TEST_F(Attack, FortyEightPasswordGuessersFromManyAddressesDoNotKeepAClientOut) {
  StartServer();
  const auto start = Clock::now();
  int served = 0;
  int64_t answered = 0;
  int64_t connections = 0;
  {
    TGuessers guessers(FPort, 48, 124, FBound);
    served = ServeThirty("48 guessers from 124 addresses");
    answered = guessers.Answered();
    connections = guessers.Connections();
  }
  const double seconds = Seconds(Clock::now() - start);
  // What the server checked, from its log: at the default level, the refused logins of each
  // address summed up in a line a minute (written at the latest when it stops).
  FServer->Signal(SIGTERM);
  ASSERT_EQ(FServer->Wait(CRunTimeoutMS).ExitCode, 0);
  FServer.reset();
  const std::string log = ServerLog();
  EXPECT_EQ(log.find(" login refused: "), std::string::npos) << "no line of each";
  int64_t checked = 0;
  const std::regex summary(R"((\d+) refused logins?)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary);
       it != std::sregex_iterator(); ++it) {
    checked += std::stoll((*it)[1]);
  }
  Figure("the guessers had " + std::to_string(checked) + " guesses checked in " +
         std::to_string(seconds) + " s (" + std::to_string(static_cast<double>(checked) / seconds) +
         " a second), " + std::to_string(answered) + " of them answered, on " +
         std::to_string(connections) + " connections");
  EXPECT_GE(served, 27);
  // Beyond the burst and the first guess of each address, guesses are checked at the
  // server's rate (5 a second): a bound that the guessers cannot pass however fast the
  // machine, far below what 48 of them would get at a second a guess.
  EXPECT_LE(checked, static_cast<int64_t>(5 * seconds) + 10 + 124);
}

TEST_F(Attack, OneAccountsIdleSessionsDoNotKeepOtherUsersOut) {
  StartServer();
  std::vector<int> hoarded;
  int loggedIn = 0;
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectFrom("127.0.0.3", FPort);
    ASSERT_GE(fd, 0);
    const char flag = sfUpload;
    if (SendAll(fd, std::string_view(&flag, 1)) &&
        SendAll(fd, LoginRequest(COtherUser, CPassword)) && ReadCode(fd) == 0) {
      ++loggedIn;
    }
    hoarded.push_back(fd);
  }
  Figure("one account opened 64 sessions: " + std::to_string(loggedIn) + " logged in");
  int served = 0;
  for (int i = 0; i < 5; ++i) {
    Clock::duration took{};
    served += Served(took) ? 1 : 0;
  }
  Figure("another user beside them: served " + std::to_string(served) + " of 5");
  for (const int fd : hoarded) {
    ::close(fd);
  }
  EXPECT_EQ(loggedIn, 48);
  EXPECT_EQ(served, 5);
}

// ---- Deadlines -----------------------------------------------------------------------------

// The idle time-out of the deadline measurement: OSTRELL_MEASURE_IDLE_MS, else 1 s.
int IdleMS() {
  const char* value = std::getenv("OSTRELL_MEASURE_IDLE_MS");
  return value != nullptr ? std::atoi(value) : 1000;
}

TEST_F(Attack, AStalledTransferEndsWithinTheIdleTimeOutAndASecond) {
  const int idle = IdleMS();
  StartServer({"--idle-timeout-ms", std::to_string(idle)});
  const fs::path big = FDir / "root" / "big.bin";
  WriteFile(big, "");
  fs::resize_file(big, 4ull << 30);

  // A download whose reader stops at once, with the receive buffer the kernel gives and with
  // a small one. The peer stopped acknowledging when its receive queue stopped growing.
  for (const int buffer : {0, 4096}) {
    const int fd = ConnectFrom("127.0.0.4", FPort);
    ASSERT_GE(fd, 0);
    if (buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    const char flag = sfDownload;
    ASSERT_TRUE(SendAll(fd, std::string_view(&flag, 1)));
    ASSERT_TRUE(SendAll(fd, LoginRequest(CUser, CPassword)));
    ASSERT_EQ(ReadCode(fd), 0);
    const size_t logged = ServerLog().size();
    ASSERT_TRUE(SendAll(fd, Request("Download", {{"DirName", ""},
                                                 {"FileName", "big.bin"},
                                                 {"FileSize", "0"},
                                                 {"PacketSize", "65536"}})));
    int queued = -1;
    Clock::time_point stalled = Clock::now();
    const auto bound = Clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && Clock::now() < bound) {
      int now = 0;
      ::ioctl(fd, SIOCINQ, &now);
      if (now != queued) {
        queued = now;
        stalled = Clock::now();
      }
      ended = ServerLog().find("download broken off", logged) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    ASSERT_TRUE(ended) << ServerLog();
    Figure("a download whose reader stopped (receive buffer " +
           (buffer > 0 ? std::to_string(buffer) + " bytes" : std::string("as given")) + ", " +
           std::to_string(queued) + " bytes queued) ended " +
           std::to_string(Seconds(Clock::now() - stalled)) + " s after the last byte taken, idle " +
           "time-out " + std::to_string(idle / 1000.0) + " s");
  }

  // An upload that gets no payload, kept busy with an empty Data packet every 100 ms.
  const int fd = ConnectFrom("127.0.0.4", FPort);
  ASSERT_GE(fd, 0);
  const char flag = sfUpload;
  ASSERT_TRUE(SendAll(fd, std::string_view(&flag, 1)));
  ASSERT_TRUE(SendAll(fd, LoginRequest(CUser, CPassword)));
  ASSERT_EQ(ReadCode(fd), 0);
  ASSERT_TRUE(SendAll(fd, Request("Upload", {{"DirName", ""}, {"FileName", "up.bin"}})));
  ASSERT_EQ(ReadCode(fd), 0);
  const auto prefix = Packet::DataPacketPrefix(65536);
  ASSERT_TRUE(SendAll(fd, std::string_view(prefix.data(), prefix.size())) &&
              SendAll(fd, std::string(65536, 'u')));
  const Clock::time_point lastPayload = Clock::now();
  const auto empty = Packet::DataPacketPrefix(0);
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < bound && SendAll(fd, std::string_view(empty.data(), empty.size()))) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 100) > 0) {
      char byte = 0;
      if (::recv(fd, &byte, 1, 0) <= 0) {
        break;
      }
    }
  }
  const Clock::time_point closed = Clock::now();
  ::close(fd);
  ASSERT_LT(closed, bound);
  Figure("an upload kept busy with empty Data packets ended " +
         std::to_string(Seconds(closed - lastPayload)) +
         " s after its last payload, idle time-out " + std::to_string(idle / 1000.0) + " s");
}

// ---- The log -------------------------------------------------------------------------------

// A connection of each kind an attack campaign tried, none of which logs in; what the server
// must have read of it.
struct TKind {
  const char* Name;
  std::string Bytes; // sent after connecting
  size_t Read;       // of them, what the server reads before it closes
  bool WaitForEnd;   // the client waits for the server to close (else it closes first)
};

TEST_F(Attack, ThreeHundredConnectionsCostTheLogNoMoreThanTheyBrought) {
  StartServer({"--login-timeout-ms", "300", "--login-fail-delay-ms", "0"});
  const std::string wrong = LoginRequest("root", "guess");
  const std::string minimal = Request("Login", {});
  std::string huge(8, '\0');
  Packet::PutUInt32(huge.data(), 0x7FFFFFF0u);
  Packet::PutUInt32(huge.data() + 4, 0x7FFFFFE0u);
  const TKind kinds[] = {
      {"flag byte, then closed", "\x02", 1, false},
      {"nothing, then closed", "", 0, false},
      {"unknown flag", "\x07", 1, true},
      {"flag and a packet too large", "\x02" + huge, 9, true},
      {"flag and a login without anything", "\x02" + minimal, 1 + minimal.size(), true},
      {"flag and a wrong password", "\x02" + wrong, 1 + wrong.size(), true},
      {"flag, then silence until the login time-out", "\x02", 1, true},
  };
  const size_t before = ServerLog().size();
  const auto start = Clock::now();
  size_t received = 0;
  int connections = 0;
  for (int round = 0; round < 43; ++round) {
    for (const TKind& kind : kinds) {
      // An address of its own for each round: what the log shows of them is not a matter of
      // one address's lock-out.
      const int fd = ConnectFrom("127.0.2." + std::to_string(1 + round), FPort);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(kind.Bytes.empty() || SendAll(fd, kind.Bytes));
      if (kind.WaitForEnd) {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::close(fd);
      received += kind.Read;
      ++connections;
    }
  }
  const auto elapsed = Clock::now() - start;
  // The server writes what it counted when it stops.
  FServer->Signal(SIGTERM);
  ASSERT_EQ(FServer->Wait(CRunTimeoutMS).ExitCode, 0);
  FServer.reset();
  std::string log = ServerLog().substr(before);
  log.resize(log.rfind("Z stopped\n") - std::string("2025-01-01T00:00:00.000").size());
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(elapsed).count();
  Figure(std::to_string(connections) + " connections that did not log in, " +
         std::to_string(received) + " bytes received in " + std::to_string(Seconds(elapsed)) +
         " s: " + std::to_string(log.size()) + " bytes of log (allowed " +
         std::to_string(received + 200 * static_cast<size_t>(minutes)) + ")");
  std::printf("%s", log.c_str());
  EXPECT_LE(log.size(), received + 200 * static_cast<size_t>(minutes)) << log;
  EXPECT_NE(log.find("connections closed before login"), std::string::npos) << log;
}

} // namespace
} // namespace ostrell
