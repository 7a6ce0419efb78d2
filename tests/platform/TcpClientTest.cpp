#include "platform/TcpClient.h"

#include "net/Packet.h"
#include "platform/Exception.h"
#include "support/FakeServer.h"

#include <gtest/gtest.h>
#include <thread>

namespace ostrell {
namespace {

using test::TFakeReply;
using test::TFakeServer;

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

} // namespace
} // namespace ostrell
