#include "ostrell/platform/TcpClient.h"

#include "net/Packet.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/FileStream.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"
#include "support/XorStream.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrell {
namespace {

using test::TFakeReply;
using test::TFakeServer;
using test::TXorStream;
using test::Xored;

std::string ErrorOf(const std::function<void()>& AFn) {
  try {
    AFn();
  } catch (const ESocketError& e) {
    return e.what();
  }
  return "(no error)";
}

// Connects and sends a flag byte and one request, as a service client would.
void OpenAndAsk(TTcpClient& AClient, uint16_t APort) {
  AClient.SetHost("127.0.0.1");
  AClient.SetPort(APort);
  AClient.SetConnectTimeout(5000);
  AClient.Connect();
  std::string packet = "\x02";
  std::string request;
  Packet::BuildRequest(request, "Active", nullptr, {});
  packet += request;
  AClient.Write(packet.data(), packet.size());
}

TEST(TcpClient, ReadTimesOutWhenNothingArrives) {
  TFakeServer server([](const test::TFakeRequest&) { return TFakeReply{"", false, true}; });
  TTcpClient client;
  OpenAndAsk(client, server.Port());
  client.SetReadTimeout(100);
  EXPECT_EQ(ErrorOf([&] { client.ReadUInt32(); }), "Read timed out.");
}

TEST(TcpClient, BufferedBytesKeepItConnectedAfterThePeerClosed) {
  const std::string answer = TFakeServer::Response({"Code=0"});
  TFakeServer server([&](const test::TFakeRequest&) { return TFakeReply{answer, true}; });
  TTcpClient client;
  OpenAndAsk(client, server.Port());
  client.SetReadTimeout(5000);
  client.ReadUInt32(); // pulls the whole small packet into the input buffer
  ASSERT_TRUE(server.WaitForClose(0));
  EXPECT_TRUE(client.Connected());
  std::string rest(answer.size() - 4, '\0');
  client.ReadBuffer(rest.data(), rest.size());
  EXPECT_EQ(rest, answer.substr(4));
  EXPECT_EQ(ErrorOf([&] { client.ReadUInt32(); }), "Connection Closed Gracefully.");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(ErrorOf([&] { client.Write("x", 1); }), "Connection Closed Gracefully.");
}

TEST(TcpClient, LargeReadsArriveWholeAcrossTheInputBuffer) {
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::string answer = TFakeServer::Response({"Code=0"}, payload);
  TFakeServer server([&](const test::TFakeRequest&) { return TFakeReply{answer}; });
  TTcpClient client;
  OpenAndAsk(client, server.Port());
  client.SetReadTimeout(5000);
  std::string got(answer.size(), '\0');
  client.ReadBuffer(got.data(), 10); // leaves the rest partly buffered, partly unread
  client.ReadBuffer(got.data() + 10, got.size() - 10);
  EXPECT_EQ(got, answer);
}

TEST(TcpClient, AbortFromAnotherThreadWakesABlockedRead) {
  TFakeServer server([](const test::TFakeRequest&) { return TFakeReply{"", false, true}; });
  TTcpClient client;
  OpenAndAsk(client, server.Port());
  client.SetReadTimeout(0); // no limit: only the abort can end the read
  ASSERT_TRUE(server.WaitForRequests(1));
  std::thread aborter([&] { client.Abort(); });
  EXPECT_EQ(ErrorOf([&] { client.ReadUInt32(); }), "Connection Closed Gracefully.");
  aborter.join();
  EXPECT_FALSE(client.Connected());
}

TEST(TcpClient, NameResolutionTriesEveryAddressOfLocalhost) {
  TFakeServer server; // listens on 127.0.0.1 only; localhost may resolve to ::1 first
  TTcpClient client;
  client.SetHost("localhost");
  client.SetPort(server.Port());
  client.SetConnectTimeout(5000);
  client.Connect();
  EXPECT_TRUE(client.Connected());
}

// ---- Payloads into files ------------------------------------------------------------------

// A connected client and the descriptor of the other end: over TCP on 127.0.0.1, or a local
// socket pair.
int ConnectPair(TTcpClient& AClient, bool ATcp) {
  if (!ATcp) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    AClient.Attach(ends[0]);
    return ends[1];
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  AClient.SetHost("127.0.0.1");
  AClient.SetPort(ntohs(address.sin_port));
  AClient.SetConnectTimeout(5000);
  AClient.Connect();
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return peer;
}

// Sends AData in bursts of ABurst bytes with a short pause between them, so that the client
// meets payloads that have arrived in part, whole, or together with what follows.
std::thread SendInBursts(int AFd, std::string AData, size_t ABurst) {
  return std::thread([AFd, data = std::move(AData), ABurst] {
    for (size_t at = 0; at < data.size();) {
      const size_t count = std::min(ABurst, data.size() - at);
      const ssize_t sent = ::send(AFd, data.data() + at, count, MSG_NOSIGNAL);
      if (sent <= 0) {
        return; // the client has given up
      }
      at += static_cast<size_t>(sent);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

constexpr size_t CPrefixSize = 28;

struct TIntoFileCase {
  const char* Name;
  bool Tcp;
  size_t Burst;
};

void PrintTo(const TIntoFileCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class ReadIntoFileTest : public testing::TestWithParam<TIntoFileCase> {};

TEST_P(ReadIntoFileTest, EveryPayloadLandsWholeAndTheStreamStaysInStep) {
  test::TTempDir dir;
  TTcpClient client;
  const int peer = ConnectPair(client, GetParam().Tcp);
  client.SetReadTimeout(10000);
  // Around the input buffer's and the pipe's sizes, an empty payload, a one-byte one.
  const std::vector<size_t> sizes{131072, 131072, 1, 0, 300000, 16384, 65536, 262144, 131072};
  std::vector<std::string> prefixes;
  std::string stream;
  std::string expected;
  uint32_t seed = 1;
  for (const size_t size : sizes) {
    prefixes.push_back(test::RandomBytes(CPrefixSize, seed++));
    const std::string payload = test::RandomBytes(size, seed++);
    stream += prefixes.back() + payload;
    expected += payload;
  }
  std::thread sending = SendInBursts(peer, stream, GetParam().Burst);
  {
    TFileStream file(dir / "target", TFileMode::fmOpenReadWrite);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string prefix(CPrefixSize, '\0');
      client.ReadBuffer(prefix.data(), prefix.size());
      ASSERT_EQ(prefix, prefixes[i]) << "the stream lost its step before payload " << i;
      client.ReadIntoFile(file, sizes[i]);
      client.LimitNextFill(CPrefixSize);
    }
    EXPECT_EQ(file.Position(), static_cast<int64_t>(expected.size()));
  }
  sending.join();
  ::close(peer);
  EXPECT_TRUE(test::ReadFile(dir / "target") == expected) << "the file differs from the payloads";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadIntoFileTest,
                         testing::Values(TIntoFileCase{"TcpInOneGo", true, 1 << 30},
                                         TIntoFileCase{"TcpInSmallBursts", true, 5000},
                                         TIntoFileCase{"TcpBurstsAcrossPackets", true, 100003},
                                         TIntoFileCase{"LocalSocket", false, 70001}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(TcpClient, AFailedFileWriteLeavesNoBytesBehindForTheNextFile) {
  test::TTempDir dir;
  TTcpClient client;
  const int peer = ConnectPair(client, true);
  client.SetReadTimeout(10000);
  // All of it waits in the socket, so the first splice takes it whole (a pipe holds 64 KiB).
  const std::string failed = test::RandomBytes(60000, 1);
  ASSERT_EQ(::send(peer, failed.data(), failed.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(failed.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // /dev/full refuses every write with ENOSPC.
    TFileStream full("/dev/full", TFileMode::fmOpenReadWrite);
    try {
      client.ReadIntoFile(full, failed.size());
      FAIL() << "a write to /dev/full passed";
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Write error on /dev/full: No space left on device");
    }
  }
  const std::string next = test::RandomBytes(100000, 2);
  std::thread sending = SendInBursts(peer, next, 1 << 30);
  {
    TFileStream file(dir / "next", TFileMode::fmOpenReadWrite);
    client.ReadIntoFile(file, next.size());
  }
  sending.join();
  ::close(peer);
  // Not a byte of the failed write's in front of them.
  EXPECT_TRUE(test::ReadFile(dir / "next") == next);
}

TEST(TcpClient, APeerThatStopsOrGoesAwayMidPayloadEndsReadIntoFile) {
  test::TTempDir dir;
  const std::string part = test::RandomBytes(70000);
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the peer closes" : "the peer goes silent");
    TTcpClient client;
    const int peer = ConnectPair(client, true);
    client.SetReadTimeout(300);
    ASSERT_EQ(::send(peer, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    if (closes) {
      ::close(peer);
    }
    {
      TFileStream file(dir / "target", TFileMode::fmOpenReadWrite);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(ErrorOf([&] { client.ReadIntoFile(file, 200000); }),
                closes ? "Connection Closed Gracefully." : "Read timed out.");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // What did arrive is in the file: the next attempt continues after it.
    EXPECT_TRUE(test::ReadFile(dir / "target") == part);
    std::remove((dir / "target").c_str());
    if (!closes) {
      ::close(peer);
    }
  }
}

// Deadlines by progress: a peer that trickles a byte now and then is given up after a read
// time-out, where a wait per call would follow it for as long as it likes; a slow stream
// that keeps moving is followed either way.
TEST(TcpClient, ByProgressEndsATrickleAndFollowsASlowStream) {
  const struct {
    const char* Name;
    size_t Burst;
    int EveryMS;
    size_t Wanted;
    TDeadlinePolicy Policy;
    const char* Error; // "" for a read that completes
  } cases[] = {
      {"a trickle, per call", 1, 15, 40, TDeadlinePolicy::PerCall, ""},
      {"a trickle, by progress", 1, 15, 400, TDeadlinePolicy::ByProgress, "Read timed out."},
      {"a slow stream, by progress", 2048, 40, 16384, TDeadlinePolicy::ByProgress, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTcpClient client;
    const int peer = ConnectPair(client, true);
    client.SetReadTimeout(250);
    client.SetDeadlinePolicy(c.Policy);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const std::string burst(c.Burst, 'x');
      for (size_t sent = 0; sent < c.Wanted && !stop; sent += c.Burst) {
        if (::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.EveryMS));
      }
    });
    std::string into(c.Wanted, '\0');
    EXPECT_EQ(ErrorOf([&] { client.ReadBuffer(into.data(), into.size()); }),
              *c.Error ? c.Error : "(no error)");
    stop = true;
    writer.join();
    ::close(peer);
  }
}

// A peer that stops reading: by progress, the send fails once the peer has acknowledged
// nothing for the write time-out, however much the buffers between the two took first.
TEST(TcpClient, ByProgressEndsASendThatThePeerStoppedTaking) {
  TTcpClient client;
  const int peer = ConnectPair(client, true);
  client.SetWriteTimeout(300);
  client.SetDeadlinePolicy(TDeadlinePolicy::ByProgress);
  const std::string chunk(1 << 20, 'y');
  const auto start = std::chrono::steady_clock::now();
  // Far more than any socket buffer takes: the loop ends by the failure, or fails the test.
  const std::string error = ErrorOf([&] {
    for (int i = 0; i < 1024; ++i) {
      client.Write(chunk.data(), chunk.size());
    }
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(error, "Write timed out.");
  RecordProperty("WriteTimedOutAfterMS", static_cast<int>(took.count()));
  EXPECT_FALSE(client.Clean()); // part of a packet may be out: the stream is done for
  ::close(peer);
}

// Clean: nothing unread, neither buffered nor in the socket; a byte nobody asked for, or the
// peer's end of the stream, makes a connection unfit to carry the next request.
TEST(TcpClient, CleanSeesEveryUnreadByte) {
  TTcpClient client;
  const int peer = ConnectPair(client, true);
  client.SetReadTimeout(2000);
  EXPECT_TRUE(client.Clean());
  // Bytes reach the socket shortly after they are sent: looked at until then, within a bound.
  const auto staysClean = [&] {
    for (int i = 0; i < 500 && client.Clean(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client.Clean();
  };
  ASSERT_EQ(::send(peer, "abcd", 4, MSG_NOSIGNAL), 4);
  EXPECT_FALSE(staysClean()); // in the socket, not read yet
  char two[2];
  client.ReadBuffer(two, 2); // the rest sits in the input buffer
  EXPECT_FALSE(client.Clean());
  client.ReadBuffer(two, 2);
  EXPECT_TRUE(client.Clean());
  ::shutdown(peer, SHUT_WR);
  EXPECT_FALSE(staysClean()); // the end of the stream
  ::close(peer);
}

TEST(TcpClient, EveryByteGoesThroughTheStreamLayer) {
  test::TTempDir dir;
  TTcpClient client;
  auto stream = std::make_unique<TXorStream>();
  TXorStream& layer = *stream;
  client.SetStream(std::move(stream));
  const int peer = ConnectPair(client, true);
  EXPECT_EQ(layer.Opened, 1); // once the connection stood
  client.SetReadTimeout(5000);
  client.Write("request", 7);
  char got[7];
  ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(got, 7), Xored("request"));

  const std::string file = test::RandomBytes(300000, 4);
  const std::string wire = Xored("head" + file);
  std::thread sender([&] { ::send(peer, wire.data(), wire.size(), MSG_NOSIGNAL); });
  char head[4];
  client.ReadBuffer(head, 4);
  EXPECT_EQ(std::string(head, 4), "head");
  {
    TFileStream target(dir / "f", TFileMode::fmOpenReadWrite);
    client.ReadIntoFile(target, file.size()); // not spliced past the layer
  }
  sender.join();
  EXPECT_TRUE(test::ReadFile(dir / "f") == file);
  // Nor is a file sent from the page cache past it.
  test::WriteFile(dir / "g", "abc");
  TFileStream source(dir / "g", TFileMode::fmOpenRead);
  EXPECT_FALSE(client.SendFileBytes(source.Handle(), 0, 3));
  ::close(peer);
}

} // namespace
} // namespace ostrell
