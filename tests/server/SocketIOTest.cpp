// The reader's way of putting payloads into files: bytes it has buffered go with write, the
// rest straight from the socket with splice, and whichever way they go, the file gets exactly
// the payload and the stream stays in step with the packets around it.

#include "server/SocketIO.h"

#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrell::server {
namespace {

using ostrell::test::RandomBytes;
using ostrell::test::ReadFile;
using ostrell::test::TTempDir;

// Both ends of a connected stream socket: over TCP on 127.0.0.1, or a local socket pair.
std::pair<TUniqueFd, TUniqueFd> Connected(bool ATcp) {
  if (!ATcp) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {TUniqueFd(ends[0]), TUniqueFd(ends[1])};
  }
  TUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.Get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  TUniqueFd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(sender.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TUniqueFd receiver(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(receiver), std::move(sender)};
}

// A packet as the tests frame it: a prefix of known length, then the payload.
struct TPiece {
  std::string Prefix;
  std::string Payload;
};

constexpr size_t CPrefixSize = 43;

std::vector<TPiece> Pieces(const std::vector<size_t>& ASizes) {
  std::vector<TPiece> pieces;
  uint32_t seed = 1;
  for (const size_t size : ASizes) {
    std::string prefix = RandomBytes(CPrefixSize, seed++);
    pieces.push_back({std::move(prefix), RandomBytes(size, seed++)});
  }
  return pieces;
}

// Sends the pieces in bursts of ABurst bytes with a short pause between them, so that the
// reader meets payloads that have arrived in part, whole, or together with what follows.
std::thread SendPieces(int AFd, const std::vector<TPiece>& APieces, size_t ABurst) {
  std::string all;
  for (const TPiece& piece : APieces) {
    all += piece.Prefix;
    all += piece.Payload;
  }
  return std::thread([AFd, all = std::move(all), ABurst] {
    for (size_t at = 0; at < all.size(); at += ABurst) {
      EXPECT_TRUE(SendAll(AFd, std::string_view(all).substr(at, ABurst)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

struct TStreamCase {
  const char* Name;
  bool Tcp;
  int OpenFlags; // O_APPEND: a file that takes no spliced bytes, so the buffer does the work
  size_t Burst;
};

void PrintTo(const TStreamCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class StreamToFileTest : public testing::TestWithParam<TStreamCase> {};

TEST_P(StreamToFileTest, EveryPayloadLandsWholeAndTheStreamStaysInStep) {
  const TStreamCase& param = GetParam();
  TTempDir dir;
  const auto path = dir.Path() / "target";
  TUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | param.OpenFlags, 0644));
  ASSERT_TRUE(file.Valid());
  auto [receiver, sender] = Connected(param.Tcp);
  // Around the pipe's and the buffer's sizes, an empty payload, a one-byte one.
  const auto pieces = Pieces({131072, 131072, 1, 0, 300000, 131072, 65536, 262144, 131072});
  std::thread sending = SendPieces(sender.Get(), pieces, param.Burst);

  TSocketReader reader(receiver.Get(), TClock::now, 256 * 1024);
  reader.SetDeadline(TClock::now() + std::chrono::seconds(10));
  std::string expected;
  int64_t written = 0;
  int writeErrno = 0;
  for (const TPiece& piece : pieces) {
    std::string prefix(CPrefixSize, '\0');
    ASSERT_TRUE(reader.Read(prefix.data(), prefix.size())) << reader.LastError();
    ASSERT_EQ(prefix, piece.Prefix)
        << "the stream lost its step before a payload of " << piece.Payload.size() << " bytes";
    ASSERT_TRUE(
        reader.StreamToFile(piece.Payload.size(), file.Get(), CPrefixSize, written, writeErrno))
        << reader.LastError();
    expected += piece.Payload;
  }
  sending.join();
  EXPECT_EQ(writeErrno, 0);
  EXPECT_EQ(written, static_cast<int64_t>(expected.size()));
  file.Reset();
  EXPECT_TRUE(ReadFile(path) == expected) << "the file differs from the payloads";
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamToFileTest,
                         testing::Values(TStreamCase{"TcpInOneGo", true, 0, 1 << 30},
                                         TStreamCase{"TcpInSmallBursts", true, 0, 5000},
                                         TStreamCase{"TcpBurstsAcrossPackets", true, 0, 100003},
                                         TStreamCase{"LocalSocket", false, 0, 70001},
                                         TStreamCase{"FileOpenedForAppending", true, O_APPEND,
                                                     100003}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(StreamToFile, AFailedWriteConsumesThePayloadAndKeepsTheStreamInStep) {
  // /dev/full refuses every write with ENOSPC, spliced or written.
  TUniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "local socket");
    auto [receiver, sender] = Connected(tcp);
    const auto pieces = Pieces({200000, 131072});
    std::thread sending = SendPieces(sender.Get(), pieces, 60000);
    TSocketReader reader(receiver.Get());
    reader.SetDeadline(TClock::now() + std::chrono::seconds(10));
    int64_t written = 0;
    int writeErrno = 0;
    for (const TPiece& piece : pieces) {
      std::string prefix(CPrefixSize, '\0');
      ASSERT_TRUE(reader.Read(prefix.data(), prefix.size()));
      ASSERT_EQ(prefix, piece.Prefix);
      ASSERT_TRUE(
          reader.StreamToFile(piece.Payload.size(), full.Get(), CPrefixSize, written, writeErrno));
    }
    sending.join();
    EXPECT_EQ(writeErrno, ENOSPC);
    EXPECT_EQ(written, 0);
  }
}

TEST(StreamToFile, APeerThatStopsOrGoesAwayMidPayloadEndsTheRead) {
  TTempDir dir;
  TUniqueFd file(::open((dir.Path() / "target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.Valid());
  const std::string part = RandomBytes(70000);
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the peer closes" : "the peer goes silent");
    auto [receiver, sender] = Connected(true);
    ASSERT_TRUE(SendAll(sender.Get(), part));
    if (closes) {
      sender.Reset();
    }
    TSocketReader reader(receiver.Get());
    const auto start = TClock::now();
    reader.SetDeadline(start + std::chrono::milliseconds(300));
    int64_t written = 0;
    int writeErrno = 0;
    EXPECT_FALSE(reader.StreamToFile(200000, file.Get(), CPrefixSize, written, writeErrno));
    EXPECT_EQ(reader.TimedOut(), !closes);
    EXPECT_EQ(reader.LastError(), closes ? "closed by the peer" : "time-out");
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(5));
    // What did arrive is in the file: the next attempt continues after it.
    EXPECT_EQ(written, static_cast<int64_t>(part.size()));
    EXPECT_EQ(writeErrno, 0);
    ASSERT_EQ(::ftruncate(file.Get(), 0), 0);
    ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
  }
}

} // namespace
} // namespace ostrell::server
