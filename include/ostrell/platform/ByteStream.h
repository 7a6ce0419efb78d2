#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace ostrell {

// How the bytes of one connection go over its socket: the seam under TTcpClient. Plain TCP
// moves them as they are; a layer such as TLS plugs in here and everything above (packets,
// deadlines by progress, waking a blocked call on cancel) stays as it is. The calls keep the
// system calls' contract: a count of bytes, 0 for the end of the stream, or -1 with errno
// (EAGAIN when the socket's time-out ran out, EINTR to try again).
class IByteStream {
public:
  virtual ~IByteStream() = default;

  // Once the TCP connection stands, before any byte of the protocol: a handshake of the
  // layer, within ATimeoutMS (0: no limit). Raises ESocketError when it fails.
  virtual void Open(int AFd, int ATimeoutMS) = 0;
  virtual ssize_t Receive(int AFd, void* ABuffer, size_t ACount, int AFlags) = 0;
  virtual ssize_t Send(int AFd, const msghdr& AMessage, int AFlags) = 0;
  // Looks without waiting: 1 when a byte can be read now, 0 at the end of the stream, -1
  // with errno (EAGAIN: nothing yet).
  virtual ssize_t Peek(int AFd) = 0;
  // The file's bytes may go between the socket and a file without passing through this
  // process (sendfile, splice): true only where the stream's bytes are the file's.
  virtual bool Direct() const = 0;
};

// Plain TCP: the bytes as they are, straight to and from the socket.
class TPlainStream final : public IByteStream {
public:
  void Open(int, int) override {}
  ssize_t Receive(int AFd, void* ABuffer, size_t ACount, int AFlags) override {
    return ::recv(AFd, ABuffer, ACount, AFlags);
  }
  ssize_t Send(int AFd, const msghdr& AMessage, int AFlags) override {
    return ::sendmsg(AFd, &AMessage, AFlags);
  }
  ssize_t Peek(int AFd) override {
    char c;
    return ::recv(AFd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  bool Direct() const override { return true; }
};

} // namespace ostrell
