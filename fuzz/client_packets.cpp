// Feeds a byte buffer to the client as everything a server sends on one connection: the
// packet reader, the response parser and the service dialogues that read it (a download's
// two answers and its data packets, which go into a file as a download job's do, an upload's
// answer, a login and the listings). The first byte picks the dialogue. The client must fail
// cleanly on any input: no crash, no sanitizer report, no allocation beyond what the bytes justify.

#include "ostrell/net/BaseClientSocket.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/FileStream.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace ostrell;

// The server's end of a socket pair that holds the input: the client reads the bytes and
// then the end of the stream; what it sends lands in this end's buffer, unread. It stays
// open while the client works, or every request would fail before its answer is read.
class TServerEnd {
public:
  TServerEnd(const uint8_t* AData, size_t ASize) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return;
    }
    FClientFd = fds[0];
    FFd = fds[1];
    size_t done = 0;
    while (done < ASize) {
      const ssize_t n = ::write(FFd, AData + done, ASize - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::shutdown(FFd, SHUT_WR);
  }
  ~TServerEnd() {
    if (FFd >= 0) {
      ::close(FFd);
    }
  }
  TServerEnd(const TServerEnd&) = delete;
  TServerEnd& operator=(const TServerEnd&) = delete;

  // Gives the client's end to ASocket, which closes it.
  bool Attach(TBaseClientSocket& ASocket) {
    if (FClientFd < 0) {
      return false;
    }
    ASocket.SetReadTimeoutMS(100);
    ASocket.SetTimeOutMS(100);
    ASocket.Client()->Attach(std::exchange(FClientFd, -1));
    return true;
  }

private:
  int FFd = -1;
  int FClientFd = -1;
};

void Packets(const uint8_t* AData, size_t ASize) {
  TServerEnd server(AData, ASize);
  TBaseClientSocket socket;
  if (!server.Attach(socket)) {
    return;
  }
  TStrings response;
  if (!socket.RecvCommand(&response)) {
    return;
  }
  for (int i = 0; i < 64; ++i) {
    int32_t length = 0;
    if (!socket.RecvData(length)) {
      return;
    }
  }
}

void Download(const uint8_t* AData, size_t ASize) {
  TServerEnd server(AData, ASize);
  TDownloadSocket socket;
  if (!server.Attach(socket)) {
    return;
  }
  int64_t size = 0;
  if (!socket.Download("dir", "file.bin", 0, 8192, size)) {
    return;
  }
  // One scratch file for all runs, emptied for each, removed at exit.
  static const struct TScratch {
    std::string Path;
    TScratch() {
      char name[] = "/tmp/ostrell-fuzz-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd >= 0) {
        ::close(fd);
      }
      Path = name;
    }
    ~TScratch() { ::unlink(Path.c_str()); }
  } scratch;
  TFileStream file(scratch.Path, TFileMode::fmOpenReadWrite);
  if (::ftruncate(file.Handle(), 0) != 0) {
    return;
  }
  int64_t received = 0;
  for (int i = 0; i < 64 && received < size; ++i) {
    int32_t length = 0;
    if (!socket.RecvData(length, file, static_cast<size_t>(size - received))) {
      return;
    }
    received += length;
  }
}

void Upload(const uint8_t* AData, size_t ASize) {
  TServerEnd server(AData, ASize);
  TUploadSocket socket;
  if (!server.Attach(socket)) {
    return;
  }
  int64_t position = 0;
  if (socket.Upload("dir", "file.bin", position)) {
    socket.SendData("abc", 3);
    socket.Eof(3);
  }
}

void Session(const uint8_t* AData, size_t ASize) {
  TServerEnd server(AData, ASize);
  TUploadSocket socket;
  if (!server.Attach(socket)) {
    return;
  }
  TStrings items;
  if (socket.Login("user", "password")) {
    socket.FileList("", items);
    socket.Dir("", items);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) {
    return 0;
  }
  try {
    switch (AData[0] % 4) {
    case 0:
      Packets(AData + 1, ASize - 1);
      break;
    case 1:
      Download(AData + 1, ASize - 1);
      break;
    case 2:
      Upload(AData + 1, ASize - 1);
      break;
    default:
      Session(AData + 1, ASize - 1);
      break;
    }
  } catch (const ostrell::EConvertError&) {
    // A size that is not a number: the dialogues raise it by design, the job catches it.
  }
  return 0;
}
