#pragma once

#include "ostrell/platform/ByteStream.h"

#include <string>
#include <sys/socket.h>

namespace ostrell::test {

// A layer under a connection (as TLS will be) that changes every byte both ways: each is
// XORed with 0x5A. A byte that went around the layer arrives wrong; and as the bytes on the
// wire are not the file's, nothing may be sent or received past it (sendfile, splice).
class TXorStream final : public IByteStream {
public:
  void Open(int, int) override { ++Opened; }
  ssize_t Receive(int AFd, void* ABuffer, size_t ACount, int AFlags) override {
    const ssize_t n = ::recv(AFd, ABuffer, ACount, AFlags);
    for (ssize_t i = 0; i < n; ++i) {
      static_cast<char*>(ABuffer)[i] ^= 0x5A;
    }
    return n;
  }
  ssize_t Send(int AFd, const msghdr& AMessage, int AFlags) override {
    std::string bytes;
    for (size_t i = 0; i < AMessage.msg_iovlen; ++i) {
      bytes.append(static_cast<const char*>(AMessage.msg_iov[i].iov_base),
                   AMessage.msg_iov[i].iov_len);
    }
    for (char& c : bytes) {
      c ^= 0x5A;
    }
    return ::send(AFd, bytes.data(), bytes.size(), AFlags);
  }
  ssize_t Peek(int AFd) override {
    char c;
    return ::recv(AFd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  bool Direct() const override { return false; }
  int Opened = 0;
};

inline std::string Xored(std::string AText) {
  for (char& c : AText) {
    c ^= 0x5A;
  }
  return AText;
}

} // namespace ostrell::test
