#pragma once

#include "ostrell/platform/Failure.h"
#include "ostrell/platform/NameValue.h"
#include "ostrell/platform/TcpClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {

// The read time-out of every wait for incoming bytes, in milliseconds.
inline constexpr uint16_t CI_READTIMEOUT = 60000;
// How long a connect may take, in milliseconds.
inline constexpr uint32_t CIConnectTimeoutMS = 60000;

// What a client reads of one packet at most. Listings travel in the response header (10,000
// names are about 350 KB), so the header limit stays generous; a data packet carries one
// piece of a file. Beyond either the peer is taken to break the packet rules.
inline constexpr uint32_t CIMaxResponseHeader = 16 * 1024 * 1024;
inline constexpr uint32_t CIMaxPayload = 16 * 1024 * 1024;
// The answer to a listing request carries every name in its header: an honest folder of
// 70,000 long names is 18 MB. Its memory still grows only with the bytes that arrived.
inline constexpr uint32_t CIMaxListingHeader = 256 * 1024 * 1024;

// What a client says that met a TLS record where an answer's length words belong.
inline constexpr std::string_view CSServerSpeaksTls = "the server speaks TLS";

// True when AStr holds no byte above 0x20.
bool IsEmptyStr(std::string_view AStr);

// One TCP connection to a service, speaking the packet format over it. Every operation
// reports by its Boolean result and leaves the reason of a failure in LastError.
//
// Beside the text, every failure leaves its kind in LastErrorKind.
//
// One exchange runs at a time. The calls allowed from another thread while an operation
// runs are Disconnect and Cancel: they wake the blocked operation, and the connection object
// that operation uses stays alive until the operation lets go of it. After Cancel the socket
// refuses to connect again, so a cancelled session cannot come back to life on its own.
// One exchange as a trace sees it: a request as it left (its lines with the password's
// digest masked), then its answer (the code, and how long it took) or why none came. Data
// packets are not traced one by one.
struct TTraceEvent {
  enum class TKind : uint8_t { Request, Answer, NoAnswer };
  TKind Kind = TKind::Request;
  TClock::time_point At;
  std::string_view Command;
  const TStrings* Lines = nullptr; // Request: what was sent; Answer: what came back
  uint32_t Code = 0;               // Answer
  TClock::duration Took{};         // Answer, NoAnswer: since the request left
  std::string_view Reason;         // NoAnswer
};
using TTraceHook = std::function<void(const TTraceEvent&)>;

class TBaseClientSocket {
public:
  TBaseClientSocket();
  virtual ~TBaseClientSocket();
  TBaseClientSocket(const TBaseClientSocket&) = delete;
  TBaseClientSocket& operator=(const TBaseClientSocket&) = delete;

  std::shared_ptr<TTcpClient> Client() const;
  const std::string& Host() const { return FHost; }
  void SetHost(std::string AHost) { FHost = std::move(AHost); }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t APort) { FPort = APort; }
  const std::string& LastError() const { return FLastFailure.Text; }
  // The kind of the failure whose text LastError holds.
  TFailureKind LastErrorKind() const { return FLastFailure.Kind; }
  // The whole of the last failure: kind, text, the system's error number, the server's code.
  const TFailure& LastFailure() const { return FLastFailure; }
  uint32_t LastErrorCode() const { return FLastErrorCode; }
  uint32_t TimeOutMS() const { return FTimeOutMS; }
  void SetTimeOutMS(uint32_t ATimeOutMS) { FTimeOutMS = ATimeOutMS; }
  // The limit of a connect (CIConnectTimeoutMS by default).
  uint32_t ConnectTimeoutMS() const { return FConnectTimeoutMS; }
  void SetConnectTimeoutMS(uint32_t AValue) { FConnectTimeoutMS = AValue; }
  // The limit of every wait for bytes to arrive, and of every wait to send them
  // (CI_READTIMEOUT by default).
  uint32_t ReadTimeoutMS() const { return FReadTimeoutMS; }
  void SetReadTimeoutMS(uint32_t AValue) { FReadTimeoutMS = AValue; }
  // How the waits of every exchange are bounded (TDeadlinePolicy::PerCall by default).
  TDeadlinePolicy DeadlinePolicy() const { return FDeadlinePolicy; }
  void SetDeadlinePolicy(TDeadlinePolicy AValue) { FDeadlinePolicy = AValue; }
  // The longest response header read (CIMaxResponseHeader by default).
  uint32_t MaxResponseHeader() const { return FMaxResponseHeader; }
  void SetMaxResponseHeader(uint32_t AValue) { FMaxResponseHeader = AValue; }
  // The payload of the last data packet is at its start; it grows and never shrinks.
  const std::vector<uint8_t>& RecvBuf() const { return FRecvBuf; }

  // How each connection's bytes travel: every Connect takes a new stream from AFactory
  // (plain TCP while none is set), before the service flag.
  using TStreamFactory = std::function<std::unique_ptr<IByteStream>()>;
  void SetStreamFactory(TStreamFactory AFactory) { FNewStream = std::move(AFactory); }

  // The one place where each request and its answer can be watched (a verbose display, a
  // log); called on the thread that runs the exchange. Unset by default, and then it costs
  // nothing.
  void SetTraceHook(TTraceHook AHook) { FTrace = std::move(AHook); }

  // Opens the connection (closing an open one first) and writes the service flag byte.
  bool Connect(uint8_t AFlag);
  // Closes the connection and starts over with a fresh, unconnected TCP client.
  void Disconnect();
  // From any thread: ends the connection like Disconnect and refuses every later Connect, so
  // that no request leaves after Cancel has returned.
  void Cancel();
  bool Cancelled() const { return FCancelled.load(); }
  virtual std::string GetErrorCodeString(uint32_t AErrorCode);

  bool SendCommand(std::string_view ACommand, const TStrings* ARequest, std::string_view AData);
  bool SendCommand(std::string_view ACommand, const TStrings* ARequest, const void* ABuffer,
                   int32_t ACount);
  bool RecvCommand(TStrings* AResponse);
  // As RecvCommand, but an answer whose header is longer than AHoldLimit (yet within
  // MaxResponseHeader) is read past without being kept: the result is false, ATooLong true,
  // LastError says so, and the connection stays in step for the next answer.
  bool RecvCommandUpTo(TStrings* AResponse, uint32_t AHoldLimit, bool& ATooLong);
  // The payload bytes of the last answer RecvCommand read (and dropped): an answer of a form
  // that carries none and comes with some is not the answer it was taken for.
  uint32_t LastAnswerPayload() const { return FLastAnswerPayload; }
  bool RecvData(int32_t& ALen);
  // The same data packet, its payload's first AMost bytes written into AFile at its position
  // without passing through RecvBuf (the rest, which belongs to no file, is dropped). A failed
  // write of the file raises EWriteError; the connection is then out of step.
  bool RecvData(int32_t& ALen, TFileStream& AFile, size_t AMost);
  bool SendData(const void* ABuffer, int32_t ACount);
  // The same data packet, its ACount payload bytes taken from the file AFileFd at AOffset
  // without passing through this process. ASent tells whether the file could be sent that
  // way: when it could not, nothing went out and the result is true; call SendData instead.
  // The calling thread must have SIGPIPE blocked (see TTcpClient::SendFileBytes).
  bool SendDataFromFile(int AFileFd, int64_t AOffset, int32_t ACount, bool& ASent);

  // One exchange: a request, then, only when it went out, one read.
  bool ControlCommand(std::string_view ACommand, const TStrings* ARequest, TStrings* AResponse);
  bool ControlCommand(std::string_view ACommand, const TStrings* ARequest, TStrings* AResponse,
                      std::string_view AData);
  bool ControlCommand(std::string_view ACommand, const TStrings* ARequest, TStrings* AResponse,
                      const std::vector<uint8_t>& AData);
  bool ControlCommand(std::string_view ACommand, const TStrings* ARequest, int32_t& ACount);
  bool ControlCommand(std::string_view ACommand, const TStrings* ARequest, TStrings* AResponse,
                      const void* ABuffer, int32_t ACount);

  // A request whose answer nobody waits for now: it leaves at once, the requests after it
  // follow without a round trip of their own, and the next read on this connection takes
  // its answer first. Granted, that answer is passed over and the read goes on to its own;
  // not granted, the read fails with that answer's failure, a refusal's kind being
  // ARefusal, and the connection closes: a server that refused it owes nothing after it.
  // One at a time; a new connection has none.
  bool SendGate(std::string_view ACommand, const TStrings* ARequest, TFailureKind ARefusal);
  // Its answer is still to be read.
  bool GatePending() const { return FGateRefusal.has_value(); }
  // Reads that answer now, when one is still to come; true when it was granted or none was.
  bool PassGate();
  // The last failure came from that answer, not from the request the read was for.
  bool FailedAtGate() const { return FFailedAtGate; }

  // Appends the value of every line named "Item" (ASCII case-insensitive) to AOut.
  void ParseItem(const TStrings& AResponse, TStrings& AOut);
  bool GetConnected();
  // Connected, and not a byte unread: the session is between two exchanges, and whatever
  // comes next on it answers what is sent next. A byte that arrived while nothing was asked
  // means the peer and this client no longer agree on where the stream stands. A gate's
  // answer (SendGate) that has come is read here; one still to come leaves the session clean.
  bool Clean();

protected:
  // The request just sent gets two answers when it is granted (a download's acceptance and
  // its announcement): the trace pairs both with it.
  void ExpectSecondAnswer();
  void SetLastError(std::string AText, TFailureKind AKind) {
    SetLastFailure({AKind, std::move(AText), 0, 0});
  }
  void SetLastFailure(TFailure AFailure) {
    FLastFailure = std::move(AFailure);
    if (Cancelled()) {
      FLastFailure.Kind = TFailureKind::Cancelled;
    }
  }

private:
  // The connection for the length of one operation; see the class comment.
  std::shared_ptr<TTcpClient> Acquire() const;
  bool Send(std::string_view ACommand, const TStrings* ARequest, std::string_view APayload);
  // Reads the length words and the header of the next packet into FHeader; false, with
  // LastError set and the connection closed, when the lengths contradict each other or
  // claim more than a client reads.
  bool ReadHeader(TTcpClient& AClient, uint32_t& ATotalLength);
  // The same, but a header longer than AHoldLimit is read past with its payload (ATooLong).
  bool ReadHeader(TTcpClient& AClient, uint32_t& ATotalLength, uint32_t AHoldLimit, bool& ATooLong);
  // The header of a data packet: false unless it carries code 0 and a payload length
  // within the limit, which ALength then holds.
  bool ReadDataHeader(TTcpClient& AClient, uint32_t& ALength);
  // False, as FailProtocol, when a packet claims a payload longer than a client reads.
  bool PayloadAllowed(TTcpClient& AClient, uint32_t APayload);
  // Fails with a protocol error and drops the connection: after a broken packet nothing
  // on the stream can be trusted.
  bool FailProtocol(TTcpClient& AClient, std::string AText);
  // The code of FHeader; a code other than 0 sets LastError to its text and the "Message".
  uint32_t JudgeResponse();
  // Records a failure raised in an operation; AKind is what a socket failure means in it.
  bool Fail(const std::exception& AError, TFailureKind AKind);
  void TraceRequest(std::string_view ACommand, const TStrings* ARequest);
  void TraceAnswer(uint32_t ACode, const TStrings* AResponse);
  void TraceNoAnswer();

  mutable std::mutex FClientMutex; // guards replacing FClient against taking a copy of it
  std::shared_ptr<TTcpClient> FClient;
  std::string FHost;
  int32_t FPort = 0;
  TStreamFactory FNewStream;
  TTraceHook FTrace;
  // The requests sent and not answered yet, oldest first: the next answer is the first's.
  struct TTraced {
    std::string Command;
    TClock::time_point At;
    int Answers = 1; // still to come, when all goes well
  };
  std::deque<TTraced> FTraced;
  // The request the next answer (ALast: its last one) belongs to.
  TTraced TakeTraced(bool ALast);
  TFailure FLastFailure;
  // Set while a gate's answer is to come: what a refusal in it counts as.
  std::optional<TFailureKind> FGateRefusal;
  bool FFailedAtGate = false;
  std::atomic<bool> FCancelled{false};
  uint32_t FTimeOutMS = CI_READTIMEOUT;
  uint32_t FConnectTimeoutMS = CIConnectTimeoutMS;
  uint32_t FReadTimeoutMS = CI_READTIMEOUT;
  TDeadlinePolicy FDeadlinePolicy = TDeadlinePolicy::PerCall;
  uint32_t FMaxResponseHeader = CIMaxResponseHeader;
  uint32_t FLastErrorCode = 0x7FFFFFFF;
  uint32_t FLastAnswerPayload = 0;
  std::vector<uint8_t> FRecvBuf;
  std::string FHeader;  // header text of the packet being read, reused
  std::string FSendBuf; // the request being sent, reused
  // Set once a file could not be sent from the page cache: later packets are read instead.
  bool FFileSendUnsupported = false;
  std::vector<char> FSendFileBuf;
};

} // namespace ostrell
