#include "server/SocketIO.h"

#include "net/Packet.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ostrell::server {

namespace {

// The header of every data packet the download service sends: a response that succeeded.
constexpr std::string_view CSDataResponseHeader = "[Response]\r\nCode=0\r\n";
constexpr size_t CDataPrefixSize = Packet::CLengthWordsSize + CSDataResponseHeader.size();

// Reads exactly ACount bytes at AOffset; a short file means it shrank under us.
TResult<void, std::string> ReadAt(int AFile, char* AOut, size_t ACount, int64_t AOffset) {
  while (ACount > 0) {
    const ssize_t got = ::pread(AFile, AOut, ACount, AOffset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::string("file read failed: ") + std::strerror(errno);
    }
    if (got == 0) {
      return std::string("the file became shorter during the download");
    }
    AOut += got;
    ACount -= static_cast<size_t>(got);
    AOffset += got;
  }
  return {};
}

} // namespace

TSocketReader::TSocketReader(int AFd, IByteStream& AStream,
                             std::function<TClock::time_point()> ANow, size_t ABufferSize)
    : FFd(AFd), FStream(AStream), FNow(std::move(ANow)),
      FBuffer(std::make_unique<char[]>(ABufferSize)), FCapacity(ABufferSize) {}

bool TSocketReader::Read(void* AOut, size_t ACount) {
  auto* out = static_cast<char*>(AOut);
  while (ACount > 0) {
    if (FBegin == FEnd && !Fill()) {
      return false;
    }
    const size_t chunk = std::min(ACount, FEnd - FBegin);
    std::memcpy(out, FBuffer.get() + FBegin, chunk);
    FBegin += chunk;
    out += chunk;
    ACount -= chunk;
  }
  return true;
}

bool TSocketReader::Fill() {
  FBegin = 0;
  FEnd = 0;
  for (;;) {
    // Without waiting first: while bytes keep coming this is the only system call per
    // buffer-full, and poll runs only when the peer is slower than the server anyway.
    const ssize_t got = FStream.Receive(FFd, FBuffer.get(), FCapacity, MSG_DONTWAIT);
    if (got > 0) {
      FEnd = static_cast<size_t>(got);
      FReceived += static_cast<uint64_t>(got);
      return true;
    }
    if (got == 0) {
      FLastError = CSClosedByPeer;
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      FLastError = std::string("receive failed: ") + std::strerror(errno);
      return false;
    }
    const int64_t left = FDeadline == TClock::time_point::max()
                             ? -1
                             : std::max<int64_t>(0, MilliSecondsBetween(FNow(), FDeadline) + 1);
    pollfd watched{FFd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (ready < 0 && errno != EINTR) {
      FLastError = std::string("poll failed: ") + std::strerror(errno);
      return false;
    }
    if (ready == 0 && FNow() >= FDeadline) {
      FTimedOut = true;
      FLastError = "time-out";
      return false;
    }
  }
}

bool WriteAll(int AFd, const char* AData, size_t ACount) {
  while (ACount > 0) {
    const ssize_t written = ::write(AFd, AData, ACount);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    AData += written;
    ACount -= static_cast<size_t>(written);
  }
  return true;
}

// ---- TSocketWriter -------------------------------------------------------------------------

TSocketWriter::TSocketWriter(int AFd, IByteStream& AStream, int AIdleTimeoutMS,
                             std::function<TClock::time_point()> ANow)
    : FFd(AFd), FStream(AStream), FIdle(std::chrono::milliseconds(AIdleTimeoutMS)),
      // A quarter of the time-out, so that short time-outs stay short, and at most half a
      // second, the most an end may come late.
      FTick(std::clamp<TClock::duration>(FIdle / 4, std::chrono::milliseconds(10),
                                         std::chrono::milliseconds(500))),
      FNow(std::move(ANow)) {}

bool TSocketWriter::Send(std::string_view AData, bool AMore) {
  Begin();
  return SendBytes(AData, AMore ? MSG_MORE : 0);
}

void TSocketWriter::Begin() {
  // Whatever waited in the buffer before belongs to earlier sends: the time-out of this one
  // starts now.
  FProgress = FNow();
  FSampled = FProgress;
}

bool TSocketWriter::SendBytes(std::string_view AData, int AFlags) {
  while (!AData.empty()) {
    iovec part{const_cast<char*>(AData.data()), AData.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t sent = FStream.Send(FFd, message, AFlags | MSG_NOSIGNAL);
    if (sent > 0) {
      Moved(static_cast<size_t>(sent));
      AData.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable()) {
        return false;
      }
    } else {
      return Failed(errno);
    }
  }
  return true;
}

// Sends the whole of AVector, advancing through it on partial sends.
bool TSocketWriter::SendVector(iovec* AVector, int ACount) {
  msghdr message{};
  message.msg_iov = AVector;
  message.msg_iovlen = static_cast<size_t>(ACount);
  while (message.msg_iovlen > 0) {
    const ssize_t sent = FStream.Send(FFd, message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable()) {
          return false;
        }
        continue;
      }
      return Failed(errno);
    }
    Moved(static_cast<size_t>(sent));
    auto left = static_cast<size_t>(sent);
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return true;
}

void TSocketWriter::Moved(size_t ACount) {
  FWritten += ACount;
  // While bytes flow the buffer is not full and nothing waits; the progress is looked at
  // now and then all the same, so that the wait that may follow knows when the peer last
  // took bytes.
  const TClock::time_point now = FNow();
  if (now - FSampled >= FTick) {
    Sample(now);
  }
}

void TSocketWriter::Sample(TClock::time_point ANow) {
  FSampled = ANow;
  // What the socket still holds, sent or not, is what the peer has not acknowledged.
  int queued = 0;
  if (::ioctl(FFd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return;
  }
  const uint64_t acknowledged =
      FWritten - std::min<uint64_t>(FWritten, static_cast<uint64_t>(queued));
  if (acknowledged > FAcknowledged) {
    FAcknowledged = acknowledged;
    FProgress = std::max(FProgress, ANow);
  }
}

bool TSocketWriter::WaitWritable() {
  for (;;) {
    const TClock::time_point now = FNow();
    Sample(now);
    if (now >= FLatest) {
      FLastError = "time-out";
      return false;
    }
    const TClock::time_point deadline = FProgress + FIdle;
    if (now >= deadline) {
      FLastError =
          "the peer acknowledged no byte for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(FIdle).count()) +
          " ms";
      return false;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min({deadline - now, FLatest - now, FTick}));
    pollfd watched{FFd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      return Failed(errno);
    }
    // Writable, or broken: the next send says which.
    if (ready > 0) {
      return true;
    }
  }
}

bool TSocketWriter::Failed(int AErrno) {
  FLastError = std::string("send failed: ") + std::strerror(AErrno);
  return false;
}

TResult<int64_t, TSocketWriter::TBrokenOff>
TSocketWriter::SendFileAsPackets(int AFile, int64_t AOffset, int64_t ACount, uint32_t APacketSize) {
  Begin();
  int64_t total = 0; // payload bytes that went out
  const auto broken = [&total](std::string AText) { return TBrokenOff{std::move(AText), total}; };
  std::array<char, CDataPrefixSize> prefix{};
  Packet::PutUInt32(prefix.data() + 4, static_cast<uint32_t>(CSDataResponseHeader.size()));
  CSDataResponseHeader.copy(prefix.data() + Packet::CLengthWordsSize, CSDataResponseHeader.size());

  // sendfile spares the copy through user space; file systems without it get the buffer.
  bool useSendfile = FStream.Direct();
  std::unique_ptr<char[]> buffer;
  off_t offset = AOffset;
  int64_t remaining = ACount;
  while (remaining > 0) {
    const auto count = static_cast<size_t>(std::min<int64_t>(remaining, APacketSize));
    Packet::PutUInt32(prefix.data(),
                      static_cast<uint32_t>(4 + CSDataResponseHeader.size() + count));
    size_t left = count;
    bool headerSent = false;
    if (useSendfile) {
      // MSG_MORE keeps the header back so that it leaves in one segment with the payload.
      if (!SendBytes(std::string_view(prefix.data(), prefix.size()), MSG_MORE)) {
        return broken(FLastError);
      }
      headerSent = true;
      while (left > 0) {
        const ssize_t sent = ::sendfile(FFd, AFile, &offset, left);
        if (sent > 0) {
          Moved(static_cast<size_t>(sent));
          left -= static_cast<size_t>(sent);
          total += sent;
          continue;
        }
        if (sent == 0) {
          return broken("the file became shorter during the download");
        }
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!WaitWritable()) {
            return broken(FLastError);
          }
          continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
          Failed(errno);
          return broken(FLastError);
        }
        useSendfile = false;
        break;
      }
      if (left == 0) {
        remaining -= static_cast<int64_t>(count);
        continue;
      }
    }
    if (!buffer) {
      buffer = std::make_unique<char[]>(std::min<int64_t>(ACount, APacketSize));
    }
    if (const TResult<void, std::string> read = ReadAt(AFile, buffer.get(), left, offset); !read) {
      return broken(read.Failure());
    }
    offset += static_cast<off_t>(left);
    // A packet whose header already went out (sendfile gave up within it) needs only the
    // rest of its payload.
    std::array<iovec, 2> vector{};
    int parts = 0;
    if (!headerSent) {
      vector[parts++] = {prefix.data(), prefix.size()};
    }
    vector[parts++] = {buffer.get(), left};
    if (!SendVector(vector.data(), parts)) {
      return broken(FLastError);
    }
    total += static_cast<int64_t>(left);
    remaining -= static_cast<int64_t>(count);
  }
  return total;
}

} // namespace ostrell::server
