#include "ostrell/platform/TcpClient.h"

#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace ostrell {

namespace {

// Large enough for the length words and header of a packet, plus some payload; payloads
// beyond this go straight into the caller's memory.
constexpr size_t CInBufSize = 16 * 1024;
// A file's bytes that cannot be spliced are written in pieces of this much at most.
constexpr size_t CFileBufSize = 256 * 1024;
// The pipe that ReadIntoFile splices through.
constexpr size_t CPipeSize = 256 * 1024;

const char* const CSReadTimedOut = "Read timed out.";
const char* const CSClosedGracefully = "Connection Closed Gracefully.";
const char* const CSConnectTimedOut = "Connect timed out.";
const char* const CSHostRequired = "A Host is required";
const char* const CSPortRequired = "A Port is required";
const char* const CSNotConnected = "Not Connected";
const char* const CSWriteTimedOut = "Write timed out.";

// Under ByProgress a blocked send wakes this often to see whether the peer acknowledged
// anything meanwhile. The time of the last acknowledgement is known to a slice: a send
// that the peer stopped taking fails within the time-out and two slices.
constexpr int CSendSliceMS = 250;

[[noreturn]] void Fail(const std::string& AText, int AErrno = 0) {
  throw ESocketError(AText, AErrno);
}

// Sets a socket time-out option unless it holds the wanted value already: a per-packet
// setsockopt would cost a system call for nothing.
void ApplyTimeout(int AFd, int AOption, int AMilliseconds, int& AApplied) {
  const int wanted = AMilliseconds > 0 ? AMilliseconds : 0;
  if (wanted == AApplied) {
    return;
  }
  struct timeval tv {};
  tv.tv_sec = wanted / 1000;
  tv.tv_usec = (wanted % 1000) * 1000;
  ::setsockopt(AFd, SOL_SOCKET, AOption, &tv, sizeof tv);
  AApplied = wanted;
}

} // namespace

std::string SocketErrorText(int AErrno) {
  return "Socket Error # " + std::to_string(AErrno) + "\r\n" +
         std::error_code(AErrno, std::system_category()).message() + ".";
}

TTcpClient::TTcpClient()
    : FStream(std::make_unique<TPlainStream>()), FInBuf(new char[CInBufSize]) {}

void TTcpClient::SetStream(std::unique_ptr<IByteStream> AStream) {
  FStream = AStream ? std::move(AStream) : std::make_unique<TPlainStream>();
}

TTcpClient::~TTcpClient() {
  const int fd = FFd.load();
  if (fd >= 0) {
    ::close(fd);
  }
  ClosePipe();
}

int TTcpClient::OpenFd() const {
  const int fd = FFd.load(std::memory_order_relaxed);
  if (fd < 0) {
    FailNotConnected();
  }
  if (FClosed) {
    Fail(CSClosedGracefully);
  }
  return fd;
}

void TTcpClient::FailNotConnected() const {
  Fail(CSNotConnected);
}

void TTcpClient::Connect() {
  if (FHost.empty()) {
    Fail(CSHostRequired);
  }
  if (FPort == 0) {
    Fail(CSPortRequired);
  }
  Close();
  if (FAborted.load()) {
    Fail(CSClosedGracefully);
  }

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(FPort);
  const int rc = ::getaddrinfo(FHost.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const int err = (rc == EAI_SYSTEM) ? errno : 0;
    Fail(err != 0 ? SocketErrorText(err)
                  : "Host not found: " + FHost + " (" + ::gai_strerror(rc) + ").",
         err);
  }
  const std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  const auto start = TClock::now();
  std::string lastError = CSConnectTimedOut;
  int lastErrno = 0;
  bool again = false;
  for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int64_t remaining = FConnectTimeout > 0 ? FConnectTimeout - MilliSecondsSince(start) : -1;
    if (FConnectTimeout > 0 && remaining <= 0) {
      lastError = CSConnectTimedOut;
      lastErrno = 0;
      break;
    }
    try {
      ConnectTo(*a, static_cast<int>(remaining));
      return;
    } catch (const ETlsError& e) {
      Close();
      if (e.Reason() == ETlsError::TReason::ConnectAgain && !again && !FAborted.load()) {
        // A person accepted the server's key while the server waited for a login, maybe
        // longer than it waits: the same address once more, with the whole time again, now
        // checked against the key just recorded.
        again = true;
        try {
          ConnectTo(*a, FConnectTimeout > 0 ? static_cast<int>(FConnectTimeout) : -1);
        } catch (...) {
          Close();
          throw;
        }
        return;
      }
      // The connection stood and the server was reached: what TLS found out about it holds
      // for the host, not for one of its addresses.
      throw;
    } catch (const ESocketError& e) {
      lastError = e.what();
      lastErrno = e.Errno();
      Close();
      if (FAborted.load()) {
        break;
      }
    } catch (...) {
      // Not the network's (a known_servers file that cannot be used): no other address
      // would do better, and the connection that stands is not left open.
      Close();
      throw;
    }
  }
  Fail(lastError, lastErrno);
}

void TTcpClient::ConnectTo(const struct addrinfo& AAddress, int ARemainingMS) {
  const int fd = ::socket(AAddress.ai_family, AAddress.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          AAddress.ai_protocol);
  if (fd < 0) {
    const int err = errno;
    Fail(SocketErrorText(err), err);
  }
  {
    std::lock_guard lock(FFdMutex);
    FFd.store(fd);
    if (FAborted.load()) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (::connect(fd, AAddress.ai_addr, AAddress.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      Fail(SocketErrorText(err), err);
    }
    WaitForConnect(fd, ARemainingMS);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail(SocketErrorText(err), err);
    }
  }
  if (FAborted.load()) {
    Fail(CSClosedGracefully);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Every packet leaves in a single write, so there is nothing for Nagle's algorithm to
  // gather, only a closing request to delay behind the last data packet.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FAppliedReadTimeout = 0;
  FAppliedWriteTimeout = 0;
  ResetProgress();
  FStream->Open(fd, ARemainingMS > 0 ? ARemainingMS : 0);
}

void TTcpClient::ResetProgress() {
  FWindowOpen = false;
  FSentBytes = 0;
  FAckedBytes = 0;
  FAckedAt = TClock::now();
  FLastAnswerAt = FAckedAt; // a connection that just stood has answered its handshake
}

void TTcpClient::WaitForConnect(int AFd, int ARemainingMS) {
  // Abort's shutdown ends a pending connect too, and wakes this wait.
  struct pollfd p {
    AFd, POLLOUT, 0
  };
  int n;
  do {
    n = ::poll(&p, 1, ARemainingMS);
  } while (n < 0 && errno == EINTR);
  if (FAborted.load()) {
    Fail(CSClosedGracefully);
  }
  if (n == 0) {
    Fail(CSConnectTimedOut);
  }
  if (n < 0) {
    const int err = errno;
    Fail(SocketErrorText(err), err);
  }
}

void TTcpClient::Attach(int AFd) {
  Close();
  {
    std::lock_guard lock(FFdMutex);
    FFd.store(AFd);
    if (FAborted.load()) {
      ::shutdown(AFd, SHUT_RDWR);
    }
  }
  FAppliedReadTimeout = 0;
  FAppliedWriteTimeout = 0;
  ResetProgress();
}

bool TTcpClient::Connected() {
  const int fd = FFd.load(std::memory_order_relaxed);
  if (fd < 0) {
    return false;
  }
  if (FInPos < FInLen) {
    return true;
  }
  if (FClosed || FAborted.load()) {
    return false;
  }
  const ssize_t n = FStream->Peek(fd);
  if (n > 0) {
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return true;
  }
  FClosed = true;
  return false;
}

bool TTcpClient::Clean() {
  const int fd = FFd.load(std::memory_order_relaxed);
  if (fd < 0 || FClosed || FAborted.load() || FInPos < FInLen) {
    return false;
  }
  const ssize_t n = FStream->Peek(fd);
  // Anything else is a byte nobody asked for, the end of the stream or a broken connection.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void TTcpClient::Close() {
  std::lock_guard lock(FFdMutex);
  const int fd = FFd.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
  FClosed = false;
  FInPos = FInLen = 0;
  FNextFill = 0;
}

void TTcpClient::Abort() {
  std::lock_guard lock(FFdMutex);
  FAborted.store(true);
  const int fd = FFd.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void TTcpClient::Write(const void* ABuffer, size_t ACount) {
  struct iovec v {
    const_cast<void*>(ABuffer), ACount
  };
  WriteVector(&v, 1);
}

void TTcpClient::WriteVector(struct iovec* AVector, int ACount, bool AMore) {
  const int fd = OpenFd();
  ApplyWriteTimeout(fd);
  // What is sent now asks for something new: the wait for it starts afresh.
  FWindowOpen = false;
  struct msghdr msg {};
  msg.msg_iov = AVector;
  msg.msg_iovlen = static_cast<size_t>(ACount);
  const int flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0);
  const bool byProgress = FDeadlinePolicy == TDeadlinePolicy::ByProgress;
  while (msg.msg_iovlen > 0) {
    const ssize_t sent = FStream->Send(fd, msg, flags);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (byProgress && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        CheckSendProgress(fd);
        continue;
      }
      const int err = errno;
      FClosed = true;
      // The stream may hold part of a packet now: nothing more can go out on it.
      Fail(err == EAGAIN || err == EWOULDBLOCK ? std::string(CSWriteTimedOut)
                                               : SocketErrorText(err),
           err == EAGAIN || err == EWOULDBLOCK ? 0 : err);
    }
    FSentBytes += static_cast<uint64_t>(sent);
    // Step over what went out; a partial write leaves the rest of one piece.
    size_t done = static_cast<size_t>(sent);
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov->iov_len) {
      done -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + done;
      msg.msg_iov->iov_len -= done;
      if (byProgress) {
        CheckSendProgress(fd); // cut short by the slice
      }
    }
  }
}

bool TTcpClient::SendFileBytes(int AFileFd, int64_t AOffset, size_t ACount) {
  const int fd = OpenFd();
  if (!FStream->Direct()) {
    return false; // the file's bytes are not the stream's: the caller reads and writes them
  }
  ApplyWriteTimeout(fd);
  FWindowOpen = false;
  const bool byProgress = FDeadlinePolicy == TDeadlinePolicy::ByProgress;
  off_t offset = AOffset;
  size_t left = ACount;
  while (left > 0) {
    const ssize_t sent = ::sendfile(fd, AFileFd, &offset, left);
    if (sent > 0) {
      FSentBytes += static_cast<uint64_t>(sent);
      left -= static_cast<size_t>(sent);
      if (byProgress && left > 0) {
        CheckSendProgress(fd); // cut short by the slice
      }
      continue;
    }
    if (sent == 0) {
      // The file is shorter than when the count was taken: the packet's length words
      // promised bytes that will not come, so the stream is broken.
      FClosed = true;
      throw Exception("Read error on the file: it ended at " + std::to_string(offset) +
                      " while it was being sent");
    }
    if (errno == EINTR) {
      continue;
    }
    const int err = errno;
    if ((err == EINVAL || err == ENOSYS) && left == ACount) {
      return false; // a file system that cannot hand its pages to a socket
    }
    if (byProgress && (err == EAGAIN || err == EWOULDBLOCK)) {
      CheckSendProgress(fd);
      continue;
    }
    FClosed = true;
    Fail(err == EAGAIN || err == EWOULDBLOCK ? std::string(CSWriteTimedOut) : SocketErrorText(err),
         err == EAGAIN || err == EWOULDBLOCK ? 0 : err);
  }
  return true;
}

void TTcpClient::ApplyReadTimeout(int AFd) {
  ApplyTimeout(AFd, SO_RCVTIMEO, FReadTimeout, FAppliedReadTimeout);
}

void TTcpClient::ApplyWriteTimeout(int AFd) {
  // By progress a blocked send wakes within a slice to look at what the peer acknowledged.
  const int timeout = FDeadlinePolicy == TDeadlinePolicy::ByProgress && FWriteTimeout > 0
                          ? std::min(FWriteTimeout, CSendSliceMS)
                          : FWriteTimeout;
  ApplyTimeout(AFd, SO_SNDTIMEO, timeout, FAppliedWriteTimeout);
}

void TTcpClient::CheckSendProgress(int AFd) {
  const auto now = TClock::now();
  int queued = 0; // sent but not yet acknowledged, and not yet sent
  if (::ioctl(AFd, SIOCOUTQ, &queued) == 0 && queued >= 0) {
    const uint64_t acked =
        FSentBytes - std::min<uint64_t>(FSentBytes, static_cast<uint64_t>(queued));
    if (acked != FAckedBytes) {
      FAckedBytes = acked;
      FAckedAt = now;
      return;
    }
  }
  if (FWriteTimeout > 0 && MilliSecondsBetween(FAckedAt, now) >= FWriteTimeout) {
    // The stream may hold part of a packet now: nothing more can go out on it.
    FClosed = true;
    Fail(CSWriteTimedOut);
  }
}

void TTcpClient::MarkProgress() {
  FWindowOpen = false;
  FLastAnswerAt = TClock::now();
}

void TTcpClient::BeginReceiveWait(int AFd) {
  if (FDeadlinePolicy != TDeadlinePolicy::ByProgress || FReadTimeout <= 0) {
    ApplyReadTimeout(AFd);
    return;
  }
  const auto now = TClock::now();
  if (!FWindowOpen) {
    FWindowOpen = true;
    FWindowStart = now;
    FWindowBytes = 0;
    ApplyReadTimeout(AFd);
    return;
  }
  // The window goes on: what it has left bounds this wait. A stream that moves along resets
  // the window with every read, so that the full time-out stays set and costs no call.
  const int64_t left = FReadTimeout - MilliSecondsBetween(FWindowStart, now);
  if (left <= 0) {
    Fail(CSReadTimedOut);
  }
  ApplyTimeout(AFd, SO_RCVTIMEO, static_cast<int>(left), FAppliedReadTimeout);
}

void TTcpClient::Received(size_t ACount) {
  FBytesReceived += ACount;
  if (FDeadlinePolicy == TDeadlinePolicy::ByProgress) {
    FWindowBytes += ACount;
    if (FWindowBytes >= CIProgressBytes) {
      FWindowOpen = false;
    }
  }
}

size_t TTcpClient::Receive(void* ABuffer, size_t ACount, int AFlags) {
  const int fd = OpenFd();
  for (;;) {
    BeginReceiveWait(fd);
    const ssize_t n = FStream->Receive(fd, ABuffer, ACount, AFlags);
    if (n > 0) {
      Received(static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    FailUnlessInterrupted(n);
  }
}

void TTcpClient::FailUnlessInterrupted(ssize_t AResult) {
  if (AResult == 0) {
    FClosed = true;
    Fail(CSClosedGracefully);
  }
  if (errno == EINTR) {
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    Fail(CSReadTimedOut);
  }
  const int err = errno;
  FClosed = true;
  Fail(SocketErrorText(err), err);
}

void TTcpClient::Fill() {
  FInPos = 0;
  FInLen = 0;
  const size_t want = FNextFill > 0 ? std::min(FNextFill, CInBufSize) : CInBufSize;
  FNextFill = 0;
  FInLen = Receive(FInBuf.get(), want, 0);
}

uint32_t TTcpClient::ReadUInt32() {
  unsigned char b[4];
  ReadBuffer(b, sizeof b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void TTcpClient::ReadBuffer(void* ABuffer, size_t ACount) {
  auto* dst = static_cast<char*>(ABuffer);
  while (ACount > 0) {
    if (FInPos < FInLen) {
      const size_t n = std::min(ACount, FInLen - FInPos);
      std::memcpy(dst, FInBuf.get() + FInPos, n);
      FInPos += n;
      dst += n;
      ACount -= n;
    } else if (ACount >= CInBufSize / 2) {
      const size_t n = Receive(dst, ACount, MSG_WAITALL);
      dst += n;
      ACount -= n;
    } else {
      Fill();
    }
  }
}

void TTcpClient::Discard(size_t ACount) {
  while (ACount > 0) {
    if (FInPos == FInLen) {
      Fill();
    }
    const size_t n = std::min(ACount, FInLen - FInPos);
    FInPos += n;
    ACount -= n;
  }
}

bool TTcpClient::OpenPipe() {
  if (FPipeRead >= 0) {
    return true;
  }
  if (!FStream->Direct()) {
    return false;
  }
  int ends[2];
  if (FSpliceFailed || ::pipe2(ends, O_CLOEXEC) != 0) {
    FSpliceFailed = true;
    return false;
  }
  FPipeRead = ends[0];
  FPipeWrite = ends[1];
  // Room for a whole default payload in one splice; where the user's pipe allowance is used
  // up the pipe keeps its default size and each splice moves less.
  const int size = ::fcntl(FPipeWrite, F_SETPIPE_SZ, static_cast<int>(CPipeSize));
  FPipeSize = static_cast<size_t>(size > 0 ? size : ::fcntl(FPipeWrite, F_GETPIPE_SZ));
  return true;
}

void TTcpClient::ClosePipe() {
  if (FPipeRead >= 0) {
    ::close(FPipeRead);
    ::close(FPipeWrite);
  }
  FPipeRead = FPipeWrite = -1;
}

void TTcpClient::ReadIntoFile(TFileStream& AFile, size_t ACount) {
  const size_t buffered = std::min(ACount, FInLen - FInPos);
  AFile.Write(FInBuf.get() + FInPos, buffered);
  FInPos += buffered;
  ACount -= buffered;
  while (ACount > 0) {
    if (!OpenPipe()) {
      if (ACount > CInBufSize) {
        // The bytes pass through user space anyway (a TLS stream's are decrypted there):
        // in pieces as large as what is promised, a system call per piece, not per record.
        if (!FFileBuf) {
          FFileBuf = std::make_unique<char[]>(CFileBufSize);
        }
        const size_t piece = std::min(ACount, CFileBufSize);
        size_t have = 0;
        while (have < piece) {
          have += Receive(FFileBuf.get() + have, piece - have, 0);
        }
        AFile.Write(FFileBuf.get(), piece);
        ACount -= piece;
        continue;
      }
      Fill();
      const size_t n = std::min(ACount, FInLen - FInPos);
      AFile.Write(FInBuf.get() + FInPos, n);
      FInPos += n;
      ACount -= n;
      continue;
    }
    const int fd = OpenFd();
    BeginReceiveWait(fd);
    const ssize_t got =
        ::splice(fd, nullptr, FPipeWrite, nullptr, std::min(ACount, FPipeSize), SPLICE_F_MOVE);
    if (got > 0) {
      Received(static_cast<size_t>(got));
      try {
        AFile.WriteFromPipe(FPipeRead, static_cast<size_t>(got));
      } catch (...) {
        // Bytes left in the pipe must never reach another file.
        ClosePipe();
        throw;
      }
      ACount -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A socket that cannot splice: the input buffer carries the bytes from now on.
      ClosePipe();
      FSpliceFailed = true;
      continue;
    }
    FailUnlessInterrupted(got);
  }
}

} // namespace ostrell
