/*
 * Runs a client socket against a scripted fake server and checks both ends: the bytes the server
 * received, and the results, response lines, buffer and error state left in the client. A packet
 * is two little-endian 32-bit words, total length and header length, then the header and the
 * payload; the total counts everything after its own four bytes. Connecting sends one flag byte
 * before the first packet. A command then sends a packet and reads the scripted reply. Failures
 * come back as false, with text, kind and code kept in the socket, and a later success does not
 * clear them.
 */
#include "ostrell/net/BaseClientSocket.h"

#include "net/Packet.h"
#include "ostrell/protocol/DefineUnit.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrell {
namespace {

using test::ClosedPort;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;

// Takes int values so that bytes above 0x7F can be listed without narrowing errors, and keeps zero
// bytes, which a plain string literal would end at.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues) {
    s += static_cast<char>(v);
  }
  return s;
}

// Builds repeatable binary data. The product alone repeats every 256 bytes; the shifted index
// changes the pattern every 512, so a lost or swapped block shows up. Byte 0 is 0, while byte 512
// is 0 ^ 1 = 1. The same index gives the same byte whatever the count.
std::string Filler(size_t ACount) {
  std::string s(ACount, '\0');
  for (size_t i = 0; i < ACount; ++i) {
    s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  return s;
}

bool ConnectTo(TBaseClientSocket& ASocket, const TFakeServer& AServer, uint8_t AFlag = sfUpload) {
  ASocket.SetHost("127.0.0.1");
  ASocket.SetPort(AServer.Port());
  return ASocket.Connect(AFlag);
}

// ---- Bytes on the wire -------------------------------------------------------------------

TEST(BaseClientSocketWire, PacketsAreByteExact) {
  // The password travels as 32 hex digits, here the MD5 of no input at all.
  const std::string md5OfNothing = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string data128k = Filler(131072);
  // Expected leaves out the flag byte, which the loop adds. Worked lengths for the first case:
  // "[Request]" with its line break is 11 bytes and "Command=Active" with its own is 16, so the
  // header word is 27 (0x1B), the total is 27 + 4 = 31 (0x1F), and 35 bytes travel.
  const struct {
    const char* Name;
    std::function<bool(TBaseClientSocket&)> Send;
    std::string Expected;
  } cases[] = {
      {"Active, 35 bytes",
       [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, ""); },
       Bytes({0x1F, 0,    0,    0,    0x1B, 0,    0,    0,    0x5B, 0x52, 0x65, 0x71,
              0x75, 0x65, 0x73, 0x74, 0x5D, 0x0D, 0x0A, 0x43, 0x6F, 0x6D, 0x6D, 0x61,
              0x6E, 0x64, 0x3D, 0x41, 0x63, 0x74, 0x69, 0x76, 0x65, 0x0D, 0x0A})},
      {"Login of abc, 91 bytes",
       [&](TBaseClientSocket& s) {
         // Parameter lines carry their own CR and the sender adds only the LF. The header is 11 +
         // 15 + 14 + 43 = 83 (0x53) and the total 87 (0x57).
         const TStrings lines = {"UserName=abc\r", "Password=" + md5OfNothing + "\r"};
         return s.SendCommand("Login", &lines, "");
       },
       Bytes({0x57, 0, 0, 0, 0x53, 0, 0, 0}) + "[Request]\r\nCommand=Login\r\nUserName=abc\r\n" +
           "Password=" + md5OfNothing + "\r\n"},
      {"data packet of 131072 bytes",
       [&](TBaseClientSocket& s) {
         // The header of a data packet ends with an empty line, which is counted in its 27 bytes.
         // The total is 131072 + 27 + 4 = 131103, or 0x0002001F, so the third byte of the length
         // word is in use too.
         return s.SendData(data128k.data(), static_cast<int32_t>(data128k.size()));
       },
       Bytes({0x1F, 0x00, 0x02, 0x00, 0x1B, 0, 0, 0}) +
           Bytes({0x5B, 0x52, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x5D,
                  0x0D, 0x0A, 0x43, 0x6F, 0x6D, 0x6D, 0x61, 0x6E, 0x64,
                  0x3D, 0x44, 0x61, 0x74, 0x61, 0x0D, 0x0A, 0x0D, 0x0A}) +
           data128k},
      {"data packet of 0 bytes, 35 bytes",
       [](TBaseClientSocket& s) { return s.SendData(nullptr, 0); },
       Bytes({0x1F, 0, 0, 0, 0x1B, 0, 0, 0}) + "[Request]\r\nCommand=Data\r\n\r\n"},
      {"blank payload is no payload",
       [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, "  "); },
       Bytes({0x1F, 0, 0, 0, 0x1B, 0, 0, 0}) + "[Request]\r\nCommand=Active\r\n"},
      {"line break payload is no payload",
       [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, "\r\n"); },
       Bytes({0x1F, 0, 0, 0, 0x1B, 0, 0, 0}) + "[Request]\r\nCommand=Active\r\n"},
      {"payload with text goes whole",
       [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, " a "); },
       Bytes({0x22, 0, 0, 0, 0x1B, 0, 0, 0}) + "[Request]\r\nCommand=Active\r\n a "},
      {"byte payload goes unconverted",
       [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, "\0\x01 ", 3); },
       Bytes({0x22, 0, 0, 0, 0x1B, 0, 0, 0}) + "[Request]\r\nCommand=Active\r\n" +
           std::string("\0\x01 ", 3)},
      {"parameter line without CR ends in LF alone",
       [](TBaseClientSocket& s) {
         // With no CR in the line the sender does not supply one: 11 + 18 + 10 = 39 (0x27) bytes
         // of header, where a line with CR would have given 40.
         const TStrings lines = {"DirName=x"};
         return s.SendCommand("FileList", &lines, "");
       },
       Bytes({0x2B, 0, 0, 0, 0x27, 0, 0, 0}) + "[Request]\r\nCommand=FileList\r\nDirName=x\n"},
      {"header length counts bytes, not characters",
       [](TBaseClientSocket& s) {
         // The accented letter is two bytes in UTF-8. The header is 11 + 13 + 12 = 36 (0x24);
         // counting characters would give 35 and leave the reader one byte short.
         const TStrings lines = {"DirName=\xC3\xA9\r"};
         return s.SendCommand("Dir", &lines, "");
       },
       Bytes({0x28, 0, 0, 0, 0x24, 0, 0, 0}) + "[Request]\r\nCommand=Dir\r\nDirName=\xC3\xA9\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The empty reply is enough here, because the cases only send and never read an answer.
    TFakeServer server([](const TFakeRequest&) { return TFakeReply{}; });
    TBaseClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server, sfDownload)) << socket.LastError();
    ASSERT_TRUE(c.Send(socket)) << socket.LastError();
    // The extra byte is the flag sent by Connect.
    const size_t expectedSize = 1 + c.Expected.size();
    // A successful send only means the bytes left the client; the server may still be reading
    // them, so the comparison has to wait for the full count.
    ASSERT_TRUE(server.WaitUntil([&] { return server.Received(0).size() >= expectedSize; }));
    const std::string received = server.Received(0);
    // The whole stream is compared, so surplus bytes that have arrived fail as well as wrong ones.
    // 0x03 is what sfDownload puts on the wire.
    EXPECT_EQ(received, "\x03" + c.Expected);
  }
}

// ---- Reading responses -------------------------------------------------------------------

TEST(BaseClientSocketResponse, HeadersAreParsedAndJudged) {
  // The cases separate two kinds of failure. A readable non-zero Code gives false but still hands
  // over the response lines; a missing or non-numeric Code gives false and leaves the caller's
  // list as it was. The error text is the code's text, then ": ", then the message, which may be
  // empty. Codes without a text are shown in hex: 33554437 is 0x02000005, and -1 wraps to
  // 0xFFFFFFFF.
  const struct {
    const char* Name;
    std::string Answer;
    bool Result;
    std::string LastError; // expected text after a failure
    TStrings Lines;        // expected response lines after a parsed response
  } cases[] = {
      {"lf only",
       Packet::BuildPacket("[Response]\nCode=0\nX=1\n"),
       true,
       "",
       {"[Response]", "Code=0", "X=1"}},
      {"cr only",
       Packet::BuildPacket("[Response]\rCode=0\rX=1\r"),
       true,
       "",
       {"[Response]", "Code=0", "X=1"}},
      {"lower-case name", TFakeServer::Response({"code=0"}), true, "", {"[Response]", "code=0"}},
      {"first Code wins",
       TFakeServer::Response({"Code=0", "Code=5"}),
       true,
       "",
       {"[Response]", "Code=0", "Code=5"}},
      {"Code=-1",
       TFakeServer::Response({"Code=-1", "Message=m"}),
       false,
       "0xFFFFFFFF: m",
       {"[Response]", "Code=-1", "Message=m"}},
      {"message after the code's text",
       TFakeServer::Response({"Code=7", "Message=bad user"}),
       false,
       "User or Password error: bad user",
       {"[Response]", "Code=7", "Message=bad user"}},
      {"no message",
       TFakeServer::Response({"Code=6"}),
       false,
       "Command Parameter Error: ",
       {"[Response]", "Code=6"}},
      {"service code in decimal",
       TFakeServer::Response({"Code=33554437"}),
       false,
       "0x02000005: ",
       {"[Response]", "Code=33554437"}},
      {"missing Code",
       TFakeServer::Response({"Message=m"}),
       false,
       "\"\" is an invalid integer",
       {"untouched"}},
      {"non-numeric Code",
       TFakeServer::Response({"Code=abc"}),
       false,
       "\"abc\" is an invalid integer",
       {"untouched"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest&) { return TFakeReply{c.Answer}; });
    TBaseClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    // The marker tells a list that was never written from one that was cleared.
    TStrings response = {"untouched"};
    EXPECT_EQ(socket.ControlCommand("Active", nullptr, &response, ""), c.Result);
    // The socket is new in each round, so an empty text after a success means that nothing was
    // recorded.
    EXPECT_EQ(socket.LastError(), c.LastError);
    EXPECT_EQ(response, c.Lines);
  }
}

// Both packets arrive in one reply. The first call has no use for the 100000 payload bytes but
// must still consume them, or the next read would take filler bytes for length words.
TEST(BaseClientSocketResponse, APayloadIsDroppedAndTheNextPacketReadsCleanly) {
  const std::string first = TFakeServer::Response({"Code=0", "N=1"}, Filler(100000));
  const std::string second = TFakeServer::Response({"Code=0", "N=2"});
  TFakeServer server([&](const TFakeRequest&) { return TFakeReply{first + second}; });
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server));
  TStrings response;
  ASSERT_TRUE(socket.ControlCommand("Active", nullptr, &response, "")) << socket.LastError();
  EXPECT_EQ(response, (TStrings{"[Response]", "Code=0", "N=1"}));
  // Reads without sending, since another request would make the server send both packets again.
  ASSERT_TRUE(socket.RecvCommand(&response)) << socket.LastError();
  EXPECT_EQ(response, (TStrings{"[Response]", "Code=0", "N=2"}));
}

// The error state is sticky: the second call succeeds, yet text and code still describe the first.
// Callers must go by the returned bool, not by LastError.
TEST(BaseClientSocketResponse, SuccessLeavesTheLastFailureInPlace) {
  int call = 0;
  TFakeServer server([&](const TFakeRequest&) {
    return TFakeReply{TFakeServer::Response({++call == 1 ? "Code=2" : "Code=0"})};
  });
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server));
  EXPECT_FALSE(socket.ControlCommand("Active", nullptr, nullptr, ""));
  EXPECT_EQ(socket.LastErrorCode(), 2u);
  EXPECT_TRUE(socket.ControlCommand("Active", nullptr, nullptr, ""));
  EXPECT_EQ(socket.LastError(), "Packet Length Error: ");
  EXPECT_EQ(socket.LastErrorCode(), 2u);
}

// The total must be at least the header length plus 4. Total 10 with header 7 would need 11, and
// total 3 cannot even cover the header length word. After such a pair there is no way to tell
// where the next packet starts, so the connection is dropped.
TEST(BaseClientSocketResponse, ContradictingLengthsFailAndEndTheConnection) {
  const struct {
    const char* Name;
    uint32_t Total;
    uint32_t Header;
  } cases[] = {{"header longer than packet", 10, 7}, {"total below 4", 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string answer(8, '\0');
    Packet::PutUInt32(answer.data(), c.Total);
    Packet::PutUInt32(answer.data() + 4, c.Header);
    // Bytes follow the length words so that the failure comes from the lengths and not from a lack
    // of data.
    answer += "Code=0\r\nxxxxxxxx";
    TFakeServer server([&](const TFakeRequest&) { return TFakeReply{answer}; });
    // The command path and the data path must judge the lengths alike, so each gets a fresh
    // connection to the same server.
    for (bool data : {false, true}) {
      TBaseClientSocket socket;
      ASSERT_TRUE(ConnectTo(socket, server));
      int32_t len = -1;
      const bool ok = data ? socket.ControlCommand("Download", nullptr, len)
                           : socket.ControlCommand("Active", nullptr, nullptr, "");
      EXPECT_FALSE(ok);
      EXPECT_EQ(socket.LastError(), "Invalid packet: total length " + std::to_string(c.Total) +
                                        ", header length " + std::to_string(c.Header));
      EXPECT_FALSE(socket.GetConnected());
    }
  }
}

// ---- Data packets from the server --------------------------------------------------------

TEST(BaseClientSocketData, RecvBufGrowsAndNeverShrinks) {
  const std::string big = Filler(131072);
  // The first 1000 filler bytes equal those of the big block, so without the replaced start a
  // buffer that was never overwritten would pass the check below.
  const std::string small = Filler(1000).replace(0, 3, "new");
  TFakeServer server([&](const TFakeRequest&) {
    // The last packet is a bare header of 6 bytes with a total of 10, hence a payload of 0. It has
    // no "[Response]" line and no line break, and its Code is still found.
    return TFakeReply{TFakeServer::Response({"Code=0"}, big) +
                      TFakeServer::Response({"Code=0"}, small) + Packet::BuildPacket("Code=0")};
  });
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server, sfDownload));
  int32_t len = -1;
  ASSERT_TRUE(socket.ControlCommand("Download", nullptr, len)) << socket.LastError();
  EXPECT_EQ(len, 131072);
  EXPECT_EQ(std::string(socket.RecvBuf().begin(), socket.RecvBuf().end()), big);
  ASSERT_TRUE(socket.RecvData(len)) << socket.LastError();
  EXPECT_EQ(len, 1000);
  ASSERT_EQ(socket.RecvBuf().size(), 131072u);
  EXPECT_EQ(std::string(socket.RecvBuf().begin(), socket.RecvBuf().begin() + 1000), small);
  // Bytes past the new length are left over from the earlier packet. The valid part of the buffer
  // is given by len, never by its size.
  EXPECT_EQ(std::string(socket.RecvBuf().begin() + 1000, socket.RecvBuf().end()), big.substr(1000));
  ASSERT_TRUE(socket.RecvData(len)) << socket.LastError(); // total length = H + 4
  EXPECT_EQ(len, 0);
  EXPECT_EQ(socket.RecvBuf().size(), 131072u);
}

// 33554436 is 0x02000004. With a non-zero Code the data call stops after the header, so the
// receive buffer is never given a size.
TEST(BaseClientSocketData, AFailureCodeReadsNoPayload) {
  TFakeServer server([&](const TFakeRequest&) {
    return TFakeReply{TFakeServer::Response({"Code=33554436", "Message=gone"})};
  });
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server, sfDownload));
  int32_t len = -1;
  EXPECT_FALSE(socket.ControlCommand("Download", nullptr, len));
  EXPECT_EQ(socket.LastError(), "0x02000004: gone");
  EXPECT_EQ(socket.LastErrorCode(), 0x02000004u);
  EXPECT_TRUE(socket.RecvBuf().empty());
}

// ---- Connecting and failing ---------------------------------------------------------------

TEST(BaseClientSocketFailure, TextsAreTheDocumentedOnes) {
  // Cutting five bytes leaves the length words intact but promising more than arrives, so the
  // client is in the middle of a packet when the connection closes.
  const std::string half = TFakeServer::Response({"Code=0", "Message=cut short"});
  TFakeServer closer([&](const TFakeRequest&) {
    return TFakeReply{half.substr(0, half.size() - 5), true};
  });
  // The first four cases fail in Connect and count as Unreachable; the last one connects and fails
  // in the exchange, which makes it Network. An empty host and a port outside 1 to 65535 are
  // reported with texts of their own. The number 111 is Linux's connection refused error.
  const struct {
    const char* Name;
    std::string Host;
    int32_t Port;
    bool Connects;
    std::string Text;
    TFailureKind Kind;
  } cases[] = {
      {"refused", "127.0.0.1", ClosedPort(), false, "Socket Error # 111\r\nConnection refused.",
       TFailureKind::Unreachable},
      {"empty host", "", closer.Port(), false, "A Host is required", TFailureKind::Unreachable},
      {"port 0", "127.0.0.1", 0, false, "A Port is required", TFailureKind::Unreachable},
      {"port 65536", "127.0.0.1", 65536, false, "A Port is required", TFailureKind::Unreachable},
      {"server closes mid-packet", "127.0.0.1", closer.Port(), true,
       "Connection Closed Gracefully.", TFailureKind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBaseClientSocket socket;
    socket.SetHost(c.Host);
    socket.SetPort(c.Port);
    ASSERT_EQ(socket.Connect(sfUpload), c.Connects) << socket.LastError();
    if (c.Connects) {
      EXPECT_FALSE(socket.ControlCommand("Active", nullptr, nullptr, ""));
    }
    EXPECT_EQ(socket.LastError(), c.Text);
    EXPECT_EQ(socket.LastErrorKind(), c.Kind);
    // None of these failures brings a response code from the server, so the code is 0x7FFFFFFF
    // throughout.
    EXPECT_EQ(socket.LastErrorCode(), 0x7FFFFFFFu);
  }
}

TEST(BaseClientSocketFailure, EveryFailureHasItsKind) {
  // A Code the server sent with a non-zero value is a refusal; an answer that cannot be understood
  // is a protocol failure. The HTTP text is read as length words too: "HTTP" gives a total of
  // 1347703880 and "/1.1" a header length of 825110831. These do not contradict each other, but
  // the header is far above the 16 MiB limit.
  const struct {
    const char* Name;
    std::string Answer;
    TFailureKind Kind;
  } cases[] = {
      {"a refusal", TFakeServer::Response({"Code=33554436", "Message=gone"}),
       TFailureKind::Refused},
      {"no code", TFakeServer::Response({"Message=what"}), TFailureKind::Protocol},
      {"a code that is no number", TFakeServer::Response({"Code=abc"}), TFailureKind::Protocol},
      {"lengths that contradict each other", Bytes({8, 0, 0, 0, 9, 0, 0, 0}),
       TFailureKind::Protocol},
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\n\r\n", TFailureKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest&) { return TFakeReply{c.Answer}; });
    TBaseClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    EXPECT_FALSE(socket.ControlCommand("Active", nullptr, nullptr, ""));
    EXPECT_EQ(socket.LastErrorKind(), c.Kind) << socket.LastError();
  }
}

// ---- What a peer's claims may cost -----------------------------------------------------------

// The peak resident memory of this process since the last ResetPeak.
class TPeakMemory {
public:
  // Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The
  // temporary stream is destroyed, and so flushed, before the function returns.
  static bool ResetPeak() { return std::ofstream("/proc/self/clear_refs") << "5" ? true : false; }
  // The line reads like "VmHWM:  1234 kB". Six characters are cut off, and stol skips the blanks
  // and stops at the unit, giving 1234. A status without that line yields -1.
  static long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
        return std::stol(line.substr(6));
      }
    }
    return -1;
  }
};

TEST(BaseClientSocketLimits, MemoryFollowsTheBytesThatArrivedNotTheClaims) {
  // Two length words that claim (nearly) everything, then a few bytes and the end.
  const auto claim = [](uint32_t ATotal, uint32_t AHeader, size_t ASent) {
    std::string bytes(8, '\0');
    Packet::PutUInt32(bytes.data(), ATotal);
    Packet::PutUInt32(bytes.data() + 4, AHeader);
    const std::string header = "[Response]\r\nCode=0\r\n";
    bytes += header.substr(0, std::min(ASent, header.size()));
    bytes += std::string(ASent > header.size() ? ASent - header.size() : 0, 'x');
    return bytes;
  };
  // Must equal the size of the header text in claim, or the payload would start at the wrong
  // place. The payload claimed below is 0x7FFFFFF0 - 4 - 20 = 2147483608.
  const uint32_t header = 20;
  // Claims above 16777216 are refused from the length words alone. The two cut-short cases claim
  // exactly 16777216, which is still accepted, so they fail only when the stream ends. They show
  // that even a permitted length must not be allocated up front.
  const struct {
    const char* Name;
    bool Data;
    std::string Answer;
    std::string Text;
    TFailureKind Kind;
  } cases[] = {
      {"a response header near 2 GiB", false, claim(0x7FFFFFF0, 0x7FFFFF00, 100),
       "Invalid packet: header length 2147483392 is above the limit of 16777216",
       TFailureKind::Protocol},
      {"a response header just below the limit, cut short", false,
       claim(16 * 1024 * 1024 + 4, 16 * 1024 * 1024, 100), "Connection Closed Gracefully.",
       TFailureKind::Network},
      {"a response payload near 2 GiB", false, claim(0x7FFFFFF0, header, 100),
       "Invalid packet: payload length 2147483608 is above the limit of 16777216",
       TFailureKind::Protocol},
      {"a data payload near 2 GiB", true, claim(0x7FFFFFF0, header, 100),
       "Invalid packet: payload length 2147483608 is above the limit of 16777216",
       TFailureKind::Protocol},
      {"a data payload just below the limit, cut short", true,
       claim(16 * 1024 * 1024 + 4 + header, header, 100), "Connection Closed Gracefully.",
       TFailureKind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest&) { return TFakeReply{c.Answer, true}; });
    TBaseClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server, sfDownload));
    // The peak is reset after connecting, so that only the exchange is measured. The server lives
    // in the same process and its memory counts too, hence the generous bound of 4 MiB.
    ASSERT_TRUE(TPeakMemory::ResetPeak());
    const long before = TPeakMemory::PeakKiB();
    int32_t len = 0;
    EXPECT_FALSE(c.Data ? socket.ControlCommand("Download", nullptr, len)
                        : socket.ControlCommand("Dir", nullptr, nullptr, ""));
    const long grown = TPeakMemory::PeakKiB() - before;
    EXPECT_EQ(socket.LastError(), c.Text);
    EXPECT_EQ(socket.LastErrorKind(), c.Kind);
    // A buffer sized by the claim would have cost 16 MiB or more.
    EXPECT_LT(grown, 4 * 1024) << "KiB";
    // Checks capacity rather than size, because a reservation made from the claim would not show
    // in the size.
    EXPECT_LT(socket.RecvBuf().capacity(), 1024u * 1024u);
    EXPECT_FALSE(socket.GetConnected());
  }
}

TEST(BaseClientSocketFailure, EveryCallWithoutAConnectionSaysNotConnected) {
  TFakeServer server;
  // Each entry point is tried on a socket that never connected, one that was disconnected and one
  // whose connect failed. All three must end in the same text.
  const std::function<bool(TBaseClientSocket&)> calls[] = {
      [](TBaseClientSocket& s) { return s.SendCommand("Active", nullptr, ""); },
      [](TBaseClientSocket& s) { return s.SendData("x", 1); },
      [](TBaseClientSocket& s) { return s.RecvCommand(nullptr); },
      [](TBaseClientSocket& s) {
        int32_t len = 0;
        return s.RecvData(len);
      },
      [](TBaseClientSocket& s) { return s.ControlCommand("Active", nullptr, nullptr); },
  };
  for (const auto& call : calls) {
    TBaseClientSocket never;
    EXPECT_FALSE(call(never));
    EXPECT_EQ(never.LastError(), "Not Connected");
    EXPECT_FALSE(never.GetConnected());

    TBaseClientSocket dropped;
    ASSERT_TRUE(ConnectTo(dropped, server));
    dropped.Disconnect();
    EXPECT_FALSE(call(dropped));
    EXPECT_EQ(dropped.LastError(), "Not Connected");
    EXPECT_FALSE(dropped.GetConnected());

    TBaseClientSocket failed;
    failed.SetHost("127.0.0.1");
    failed.SetPort(ClosedPort());
    ASSERT_FALSE(failed.Connect(sfUpload));
    EXPECT_FALSE(call(failed));
    // The text of the refused connect has to give way to that of the later call.
    EXPECT_EQ(failed.LastError(), "Not Connected");
  }
}

// Connect on a connected socket closes the old connection first and opens a new one. Connections
// are numbered from 0, so index 1 is the second, which must begin with its own flag byte.
TEST(BaseClientSocketConnect, ConnectingAgainReconnectsAndSendsTheFlagAgain) {
  TFakeServer server;
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server, sfDownload));
  ASSERT_TRUE(socket.ControlCommand("Active", nullptr, nullptr, "")) << socket.LastError();
  ASSERT_TRUE(socket.Connect(sfDownload)) << socket.LastError();
  EXPECT_TRUE(server.WaitForClose(0));
  // Waits for exactly one byte: nothing but the flag may be sent until the next command.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received(1).size() == 1; }));
  EXPECT_EQ(server.Received(1), "\x03");
  EXPECT_TRUE(socket.ControlCommand("Active", nullptr, nullptr, "")) << socket.LastError();
  EXPECT_EQ(server.ConnectionCount(), 2);
}

// Another thread's Disconnect must wake a receive blocked on the connection, and the
// connection object must stay valid for the woken call (TSan watches this one).
TEST(BaseClientSocketConnect, DisconnectFromAnotherThreadEndsABlockedReceive) {
  // The reply carries no bytes and does not close, so the client has nothing to read until it is
  // disconnected.
  TFakeServer server([](const TFakeRequest&) { return TFakeReply{"", false, true}; });
  TBaseClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server, sfDownload));
  std::thread canceller([&] {
    // Once the request has reached the server, the client is past sending and about to receive.
    server.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the receive block
    socket.Disconnect();
  });
  const auto start = std::chrono::steady_clock::now();
  int32_t len = 0;
  // This must not be an ASSERT: returning early would destroy a joinable thread, which ends the
  // process.
  EXPECT_FALSE(socket.ControlCommand("Download", nullptr, len));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the socket is inspected, since Disconnect may still be running when the receive
  // returns.
  canceller.join();
  EXPECT_LT(waited, std::chrono::seconds(10)); // far below the 60 s read time-out
  EXPECT_EQ(socket.LastError(), "Connection Closed Gracefully.");
  EXPECT_FALSE(socket.GetConnected());
}

// ---- Helpers of the socket ---------------------------------------------------------------

TEST(BaseClientSocketHelpers, ErrorCodeTexts) {
  // Codes 1 to 7 have texts. The others, 0 and 8 included, become 0x and eight upper-case hex
  // digits.
  const struct {
    uint32_t Code;
    const char* Text;
  } cases[] = {
      {1, "Unknow Command"},         {2, "Packet Length Error"}, {3, "Packet Format Error"},
      {4, "Unknow Error"},           {5, "Command Key Lost"},    {6, "Command Parameter Error"},
      {7, "User or Password error"}, {0, "0x00000000"},          {8, "0x00000008"},
      {0x01000001, "0x01000001"},    {0x02000005, "0x02000005"}, {0xFFFFFFFF, "0xFFFFFFFF"}};
  TBaseClientSocket socket;
  for (const auto& c : cases) {
    EXPECT_EQ(socket.GetErrorCodeString(c.Code), c.Text);
    // The look-up also stores the code it was asked for as the last error code, even when that is
    // 0.
    EXPECT_EQ(socket.LastErrorCode(), c.Code);
  }
}

// A line counts when the part before its first "=" is Item in either case. "Items=c", "Item" and
// "Item =z" are therefore skipped, "Item=x=y" yields "x=y", and "ITEM=" yields an empty value.
// Existing entries stay in front.
TEST(BaseClientSocketHelpers, ParseItemAppendsItemValues) {
  TBaseClientSocket socket;
  TStrings out = {"kept"};
  socket.ParseItem({"Item=a", "item=b", "Items=c", "Item", "Item=x=y", "Item =z", "ITEM="}, out);
  EXPECT_EQ(out, (TStrings{"kept", "a", "b", "x=y", ""}));
}

// Characters up to 0x20 count as blank and 0x21 is the first that does not, which matches how
// SendCommand drops blank text payloads in the wire cases above.
TEST(BaseClientSocketHelpers, IsEmptyStr) {
  for (const char* empty : {"", " ", "\r\n", "\t", "\x01\x20"}) {
    EXPECT_TRUE(IsEmptyStr(empty)) << empty;
  }
  for (const char* text : {" a ", "a", "\x21"}) {
    EXPECT_FALSE(IsEmptyStr(text)) << text;
  }
}

} // namespace
} // namespace ostrell
