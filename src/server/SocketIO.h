#pragma once

// Socket I/O for one server connection. Every wait for bytes is bounded by a deadline that the
// session sets (a packet must be complete within the idle time-out of its first byte, a login
// within the login time-out), and every send by the progress the peer makes: a send fails once
// no byte has been acknowledged by the peer for the idle time-out, however much the socket's
// buffers hold. So a peer that trickles, stops talking or stops reading ends the connection
// instead of pinning its thread. The bytes go through the connection's IByteStream, the
// seam the client's TTcpClient has too: plain TCP today, and a layer such as TLS below the
// same reader and writer tomorrow.

#include "ostrell/platform/ByteStream.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Failure.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace ostrell::server {

// Why a read failed when the peer ended the connection between packets, as it does when it is
// done: the normal end of a session.
inline constexpr const char* CSClosedByPeer = "closed by the peer";

// Reads through one buffer that each recv fills as far as the kernel allows: small reads
// (length words, headers) are copied out of it, and large payloads are handed to a sink
// chunk by chunk straight from it, so an upload costs one recv per buffer-full and no
// allocation per packet.
class TSocketReader {
public:
  // AStream: how the connection's bytes travel (it outlives the reader); ANow: the clock of
  // the deadlines.
  TSocketReader(int AFd, IByteStream& AStream,
                std::function<TClock::time_point()> ANow = TClock::now,
                size_t ABufferSize = 256 * 1024);

  // No read waits beyond this point in time; a read that would is a failure (TimedOut).
  void SetDeadline(TClock::time_point ADeadline) { FDeadline = ADeadline; }
  // Waits until at least one byte is buffered; false when the connection ended or the
  // deadline passed first.
  bool WaitForData() { return FBegin != FEnd || Fill(); }
  // True after a read failed because the deadline passed.
  bool TimedOut() const { return FTimedOut; }

  // Exactly ACount bytes into AOut; false when the connection ended or timed out first.
  bool Read(void* AOut, size_t ACount);

  // Passes exactly ACount bytes to ASink(const char*, size_t) in chunks. When ASink returns
  // false it is not called again, but the bytes are still consumed so that the stream stays
  // in step with the packets.
  template <typename TSink> bool Stream(size_t ACount, TSink&& ASink) {
    bool sinking = true;
    while (ACount > 0) {
      if (FBegin == FEnd && !Fill()) {
        return false;
      }
      const size_t chunk = std::min(ACount, FEnd - FBegin);
      if (sinking) {
        sinking = ASink(FBuffer.get() + FBegin, chunk);
      }
      FBegin += chunk;
      ACount -= chunk;
    }
    return true;
  }

  bool Skip(size_t ACount) {
    return Stream(ACount, [](const char*, size_t) { return true; });
  }

  // The reason of the last failed read ("closed by the peer", "time-out", ...).
  const std::string& LastError() const { return FLastError; }
  // Every byte received so far.
  uint64_t Received() const { return FReceived; }

private:
  bool Fill();

  int FFd;
  IByteStream& FStream;
  std::function<TClock::time_point()> FNow;
  TClock::time_point FDeadline = TClock::time_point::max();
  bool FTimedOut = false;
  std::unique_ptr<char[]> FBuffer;
  size_t FCapacity;
  size_t FBegin = 0;
  size_t FEnd = 0;
  uint64_t FReceived = 0;
  std::string FLastError;
};

// Writes all of AData to AFd (a file, a socket, a terminal); false with errno set when a
// write failed.
bool WriteAll(int AFd, const char* AData, size_t ACount);

// Sends on one connection (MSG_NOSIGNAL; on a non-blocking socket, as the server's are, no
// send blocks). While the socket's buffer is full a send waits, as long as the peer keeps
// acknowledging bytes: each send fails once none has been acknowledged for the idle time-out,
// counted from the start of the send or from the last acknowledgement, whichever is later.
// Progress is looked at (SIOCOUTQ) while a send waits and about every tick while bytes flow,
// so an end comes at most a tick after the time-out, and a transfer that flows costs one
// ioctl a tick.
class TSocketWriter {
public:
  // AStream: how the connection's bytes travel (it outlives the writer); ANow: the clock of
  // the time-out.
  TSocketWriter(int AFd, IByteStream& AStream, int AIdleTimeoutMS,
                std::function<TClock::time_point()> ANow = TClock::now);

  // No send waits beyond this point in time, however the peer goes on (the login time-out of
  // a connection that has not logged in).
  void SetLatest(TClock::time_point ALatest) { FLatest = ALatest; }
  // Sends all of AData; AMore asks the kernel to hold the bytes back for what follows
  // (MSG_MORE). False with the reason in LastError.
  bool Send(std::string_view AData, bool AMore = false);

  // Sends ACount bytes of AFile from AOffset as the payloads of data packets of at most
  // APacketSize bytes, each behind the header "[Response]" CR LF "Code=0" CR LF. The payloads
  // go out with sendfile where the file system and the stream allow it (the stream's bytes
  // are the file's), else through one reused buffer
  // with one sendmsg per packet. Returns the payload bytes sent (ACount), or why the sending
  // broke off and how many had gone out by then.
  struct TBrokenOff {
    std::string Text;
    int64_t Sent = 0;
  };
  TResult<int64_t, TBrokenOff> SendFileAsPackets(int AFile, int64_t AOffset, int64_t ACount,
                                                 uint32_t APacketSize);

  const std::string& LastError() const { return FLastError; }

private:
  void Begin();
  bool SendBytes(std::string_view AData, int AFlags);
  bool SendVector(::iovec* AVector, int ACount);
  void Moved(size_t ACount);
  void Sample(TClock::time_point ANow);
  bool WaitWritable();
  bool Failed(int AErrno);

  int FFd;
  IByteStream& FStream;
  TClock::duration FIdle;
  TClock::duration FTick;
  std::function<TClock::time_point()> FNow;
  uint64_t FWritten = 0;      // bytes handed to the socket
  uint64_t FAcknowledged = 0; // of those, acknowledged by the peer when last looked at
  TClock::time_point FProgress{};
  TClock::time_point FSampled{};
  TClock::time_point FLatest = TClock::time_point::max();
  std::string FLastError;
};

} // namespace ostrell::server
