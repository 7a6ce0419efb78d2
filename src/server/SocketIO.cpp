#include "server/SocketIO.h"

#include "net/Packet.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ostrell::server {

namespace {

// The header of every data packet the download service sends: a response that succeeded.
constexpr std::string_view CSDataResponseHeader = "[Response]\r\nCode=0\r\n";
constexpr size_t CDataPrefixSize = Packet::CLengthWordsSize + CSDataResponseHeader.size();

std::string SendFailure(int AErrno) {
  // SO_SNDTIMEO expired: the peer stopped reading.
  if (AErrno == EAGAIN || AErrno == EWOULDBLOCK) {
    return "send timed out";
  }
  return std::string("send failed: ") + std::strerror(AErrno);
}

// Sends the whole of AVector, advancing through it on partial sends.
bool SendVector(int AFd, iovec* AVector, int ACount, std::string& AError) {
  msghdr message{};
  message.msg_iov = AVector;
  message.msg_iovlen = static_cast<size_t>(ACount);
  while (message.msg_iovlen > 0) {
    const ssize_t sent = ::sendmsg(AFd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      AError = SendFailure(errno);
      return false;
    }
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

// Reads exactly ACount bytes at AOffset; a short file means it shrank under us.
bool ReadAt(int AFile, char* AOut, size_t ACount, int64_t AOffset, std::string& AError) {
  while (ACount > 0) {
    const ssize_t got = ::pread(AFile, AOut, ACount, AOffset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      AError = std::string("file read failed: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      AError = "the file became shorter during the download";
      return false;
    }
    AOut += got;
    ACount -= static_cast<size_t>(got);
    AOffset += got;
  }
  return true;
}

} // namespace

TSocketReader::TSocketReader(int AFd, std::function<TClock::time_point()> ANow, size_t ABufferSize)
    : FFd(AFd), FNow(std::move(ANow)), FBuffer(std::make_unique<char[]>(ABufferSize)),
      FCapacity(ABufferSize) {}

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
    const ssize_t got = ::recv(FFd, FBuffer.get(), FCapacity, MSG_DONTWAIT);
    if (got > 0) {
      FEnd = static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      FLastError = "closed by the peer";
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

bool SendAll(int AFd, std::string_view AData, bool AMore) {
  const int flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0);
  while (!AData.empty()) {
    const ssize_t sent = ::send(AFd, AData.data(), AData.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    AData.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string SendFileAsPackets(int ASocket, int AFile, int64_t AOffset, int64_t ACount,
                              uint32_t APacketSize, int64_t& ASent) {
  ASent = 0;
  std::array<char, CDataPrefixSize> prefix{};
  Packet::PutUInt32(prefix.data() + 4, static_cast<uint32_t>(CSDataResponseHeader.size()));
  CSDataResponseHeader.copy(prefix.data() + Packet::CLengthWordsSize, CSDataResponseHeader.size());

  // sendfile spares the copy through user space; file systems without it get the buffer.
  bool useSendfile = true;
  std::unique_ptr<char[]> buffer;
  std::string error;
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
      if (!SendAll(ASocket, std::string_view(prefix.data(), prefix.size()), true)) {
        return SendFailure(errno);
      }
      headerSent = true;
      while (left > 0) {
        const ssize_t sent = ::sendfile(ASocket, AFile, &offset, left);
        if (sent > 0) {
          left -= static_cast<size_t>(sent);
          ASent += sent;
          continue;
        }
        if (sent == 0) {
          return "the file became shorter during the download";
        }
        if (errno == EINTR) {
          continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
          return SendFailure(errno);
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
    if (!ReadAt(AFile, buffer.get(), left, offset, error)) {
      return error;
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
    if (!SendVector(ASocket, vector.data(), parts, error)) {
      return error;
    }
    ASent += static_cast<int64_t>(left);
    remaining -= static_cast<int64_t>(count);
  }
  return {};
}

} // namespace ostrell::server
