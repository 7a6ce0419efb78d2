#pragma once

#include "ostrell/platform/ByteStream.h"
#include "ostrell/platform/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

struct addrinfo; // <netdb.h>

namespace ostrell {

class TFileStream;

// How the waits for a peer are bounded.
enum class TDeadlinePolicy : uint8_t {
  // Each single wait for incoming bytes ends after the read time-out, each single wait for
  // room to send after the write time-out. A peer that trickles a byte now and then, or a
  // large send buffer, keeps a connection going as long as it likes.
  PerCall,
  // By progress. Receiving: fewer than CIProgressBytes arriving within a read time-out
  // while more are awaited fails the read. Sending: a peer that acknowledges no byte for the
  // write time-out fails the write within that time and half a second, whatever the socket's
  // buffers still hold.
  ByProgress
};

// The least a peer must deliver per read time-out under TDeadlinePolicy::ByProgress.
inline constexpr size_t CIProgressBytes = 1024;

// A blocking TCP client over POSIX sockets. Every failure raises ESocketError whose message
// is the text shown to the user:
//   "Read timed out.", "Connection Closed Gracefully.", "Connect timed out.",
//   "A Host is required", "A Port is required", "Not Connected", "Write timed out.",
//   "Socket Error # N" CR LF + the system's text and a full stop.
//
// One thread owns the client and does all reads, writes, Connect and Close. Any other thread
// may call Abort, which wakes a blocked read or write; the descriptor stays open (and so is
// never reused under the owner) until Close or the destructor.
class TTcpClient {
public:
  TTcpClient();
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  const std::string& Host() const { return FHost; }
  void SetHost(std::string AHost) { FHost = std::move(AHost); }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t APort) { FPort = APort; }
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int AMilliseconds) { FConnectTimeout = AMilliseconds; }
  // Bounds every single wait for incoming bytes; 0 or less waits without limit.
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int AMilliseconds) { FReadTimeout = AMilliseconds; }
  // Bounds every single wait for room to send ("Write timed out."); 0 or less waits without
  // limit. A peer that stops reading must not hold a sender for ever.
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int AMilliseconds) { FWriteTimeout = AMilliseconds; }
  // PerCall unless set otherwise.
  TDeadlinePolicy DeadlinePolicy() const { return FDeadlinePolicy; }
  void SetDeadlinePolicy(TDeadlinePolicy AValue) { FDeadlinePolicy = AValue; }
  // How the bytes go over the socket (plain TCP unless set otherwise); set it before
  // Connect. Every read, write and look goes through it, and the ways around user space
  // (sendfile, splice) only where it says the bytes are the file's.
  void SetStream(std::unique_ptr<IByteStream> AStream);

  // Resolves Host (IPv4 and IPv6, tried in order) and connects within ConnectTimeout.
  // An open connection is closed first.
  void Connect();
  // Open, or unread bytes are waiting. Looks at the socket without waiting.
  bool Connected();
  // Open, and not a byte unread, neither buffered here nor waiting in the socket: the
  // connection is between two exchanges and may carry the next one. Looks without waiting.
  bool Clean();
  // Closes the connection and forgets everything buffered. Owner thread only.
  void Close();
  // Ends the connection from any thread: a blocked read, write or connect returns with a
  // failure, and the client never connects again.
  void Abort();
  bool Aborted() const { return FAborted.load(); }
  // Takes over an already connected stream socket (a socketpair in tests and fuzzing).
  void Attach(int AFd);

  void Write(const void* ABuffer, size_t ACount);
  // Writes the pieces as one gather write, looping until every byte is out. AMore holds
  // them back for what the next write adds (MSG_MORE), so that both leave as one stream.
  void WriteVector(struct iovec* AVector, int ACount, bool AMore = false);
  // Sends ACount bytes of the file AFileFd from AOffset straight from the page cache
  // (sendfile), looping until every byte is out. False, with nothing sent, when the file
  // cannot be sent that way (the caller reads and writes it instead); raises like the
  // writes otherwise, and when the file ends early ("Read error on the file").
  // sendfile knows no MSG_NOSIGNAL: the calling thread must have SIGPIPE blocked (the
  // transfer jobs' threads do), or a peer that has gone ends the process.
  bool SendFileBytes(int AFileFd, int64_t AOffset, size_t ACount);
  // Whether the connection's bytes are the socket's own (plain TCP), so that a file's pages
  // may go to it directly; a TLS stream's are not.
  bool StreamIsDirect() const { return FStream->Direct(); }

  uint32_t ReadUInt32();
  void ReadBuffer(void* ABuffer, size_t ACount);
  // Reads and drops ACount bytes, through the small input buffer.
  void Discard(size_t ACount);
  // Reads ACount bytes of the stream into AFile at its position: what the input buffer
  // holds with a plain write, the rest with splice through a pipe of this client's, so that
  // the bytes do not pass through user space (where the socket or the file cannot splice,
  // through the input buffer). Raises as the reads do, and EWriteError when the file takes
  // no more; the stream is then out of step, and the connection is to be given up.
  void ReadIntoFile(TFileStream& AFile, size_t ACount);
  // A whole answer has arrived: under ByProgress the wait for what follows starts afresh.
  void MarkProgress();
  // When the peer last showed it was there: the connect, or the last whole answer.
  TClock::time_point LastAnswerAt() const { return FLastAnswerAt; }
  // Every byte read from this connection so far (through the input buffer or spliced).
  uint64_t BytesReceived() const { return FBytesReceived; }
  // The peer ended the connection, or it broke (not merely a time-out): it carries nothing
  // more.
  bool Gone() const { return FClosed; }
  // The most that the next fill of the input buffer takes (0: as much as it holds). A caller
  // that knows how long the next packet's length words and header are leaves its payload in
  // the socket for ReadIntoFile.
  void LimitNextFill(size_t ACount) { FNextFill = ACount; }

private:
  int OpenFd() const;
  [[noreturn]] void FailNotConnected() const;
  void ApplyReadTimeout(int AFd);
  void ApplyWriteTimeout(int AFd);
  // Before a wait for bytes under ByProgress: the time left of the current window.
  void BeginReceiveWait(int AFd);
  // After bytes arrived under ByProgress.
  void Received(size_t ACount);
  // After a send that was cut short by the write slice (ByProgress): fails when the peer
  // has acknowledged nothing for the write time-out.
  void CheckSendProgress(int AFd);
  void ResetProgress();
  // Waits until the connect on AFd has finished, failed, timed out or been aborted.
  void WaitForConnect(int AFd, int ARemainingMS);
  size_t Receive(void* ABuffer, size_t ACount, int AFlags);
  // After a recv or splice of the socket that moved nothing: returns for EINTR (try again),
  // raises for the end of the stream, a time-out and every other error.
  void FailUnlessInterrupted(ssize_t AResult);
  void Fill();
  bool OpenPipe();
  void ClosePipe();
  void ConnectTo(const struct addrinfo& AAddress, int ARemainingMS);

  std::unique_ptr<IByteStream> FStream;
  std::string FHost;
  uint16_t FPort = 0;
  int FConnectTimeout = 0;
  int FReadTimeout = 0;
  int FWriteTimeout = 0;
  int FAppliedReadTimeout = 0; // the timeouts currently set on the socket
  int FAppliedWriteTimeout = 0;
  TDeadlinePolicy FDeadlinePolicy = TDeadlinePolicy::PerCall;
  // ByProgress, receiving: the window that must bring CIProgressBytes.
  bool FWindowOpen = false;
  TClock::time_point FWindowStart{};
  size_t FWindowBytes = 0;
  // ByProgress, sending: bytes handed to the socket, and the acknowledged count as last seen.
  uint64_t FSentBytes = 0;
  uint64_t FAckedBytes = 0;
  TClock::time_point FAckedAt{};
  TClock::time_point FLastAnswerAt{};
  uint64_t FBytesReceived = 0;

  std::mutex FFdMutex; // guards replacing the descriptor against Abort
  std::atomic<int> FFd{-1};
  std::atomic<bool> FAborted{false};
  bool FClosed = false; // the peer closed, or a write failed: the connection is gone

  std::unique_ptr<char[]> FInBuf;
  std::unique_ptr<char[]> FFileBuf; // made at the first file's bytes that cannot be spliced
  size_t FInPos = 0;
  size_t FInLen = 0;
  size_t FNextFill = 0;

  // ReadIntoFile's pipe, made on first use; it is empty between calls.
  int FPipeRead = -1;
  int FPipeWrite = -1;
  size_t FPipeSize = 0;
  bool FSpliceFailed = false;
};

// The text of an operating-system socket error: "Socket Error # N" CR LF "<text>."
std::string SocketErrorText(int AErrno);

} // namespace ostrell
