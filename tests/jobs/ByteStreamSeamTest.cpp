// The seam under both ends of a connection: the reference server's reader and writer and the
// client classes send and receive every byte through the connection's IByteStream, so a
// layer plugged in there (TLS tomorrow) carries whole sessions without another change.

#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "server/ServerTestSupport.h"
#include "support/XorStream.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace ostrell {
namespace {

using server::test::CPassword;
using server::test::CUser;
using test::RandomBytes;
using test::ReadFile;
using test::TTempDir;
using test::TXorStream;

std::unique_ptr<IByteStream> NewXorStream() {
  return std::make_unique<TXorStream>();
}

TEST(ByteStreamSeam, AFileGoesUpAndComesBackThroughTheLayerAtBothEnds) {
  TTempDir dir;
  const std::filesystem::path root = dir / "root";
  std::filesystem::create_directories(root);
  server::TServerSettings settings = server::test::QuickSettings();
  settings.NewStream = NewXorStream;
  server::test::TRunningServer server(root, settings);
  // Large enough for many packets, the server's buffer-fulls and a partial last packet.
  const std::string content = RandomBytes(700001, 9);
  constexpr int32_t CPacket = 65536;

  TUploadSocket up;
  up.SetStreamFactory(NewXorStream);
  ASSERT_TRUE(up.Connect("127.0.0.1", server.Port()) && up.Login(CUser, CPassword))
      << up.LastError();
  int64_t position = -1;
  ASSERT_TRUE(up.Upload("", "f.bin", position)) << up.LastError();
  EXPECT_EQ(position, 0);
  for (size_t at = 0; at < content.size(); at += CPacket) {
    const auto count = static_cast<int32_t>(std::min<size_t>(CPacket, content.size() - at));
    ASSERT_TRUE(up.SendData(content.data() + at, count)) << up.LastError();
  }
  ASSERT_TRUE(up.Eof(static_cast<int64_t>(content.size()))) << up.LastError();
  EXPECT_TRUE(ReadFile(root / "f.bin") == content);

  // The server's file leaves through the layer too, not straight from the page cache.
  TDownloadSocket down;
  down.SetStreamFactory(NewXorStream);
  ASSERT_TRUE(down.Connect("127.0.0.1", server.Port()) && down.Login(CUser, CPassword))
      << down.LastError();
  int64_t size = -1;
  ASSERT_TRUE(down.Download("", "f.bin", 0, CPacket, size)) << down.LastError();
  ASSERT_EQ(size, static_cast<int64_t>(content.size()));
  std::string received;
  while (received.size() < content.size()) {
    int32_t length = 0;
    ASSERT_TRUE(down.RecvData(length)) << down.LastError();
    ASSERT_GT(length, 0);
    received.append(reinterpret_cast<const char*>(down.RecvBuf().data()),
                    static_cast<size_t>(length));
  }
  EXPECT_TRUE(received == content);

  // A client without the layer speaks another language to this server: no login.
  TUploadSocket plain;
  EXPECT_FALSE(plain.Connect("127.0.0.1", server.Port()) && plain.Login(CUser, CPassword));
}

} // namespace
} // namespace ostrell
