#include "ostrell/net/BaseClientSocket.h"

#include "net/Packet.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/protocol/DefineUnit.h"
#include "platform/Convert.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <unistd.h>
#include <utility>

namespace ostrell {

namespace {

const char* const CSCancelled = "Cancelled.";

// A buffer sized by a peer's claim grows by at most this much ahead of the bytes that
// arrived, so a claim costs memory only once its bytes are there.
constexpr size_t CGrowthStep = 64 * 1024;

int TimeoutArgument(uint32_t AMilliseconds) {
  return AMilliseconds > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX
                                                          : static_cast<int>(AMilliseconds);
}

// Reads ACount bytes into ABuffer from offset 0, growing it with the bytes that arrive.
template <typename TBuffer> void ReadGrowing(TTcpClient& AClient, TBuffer& ABuffer, size_t ACount) {
  size_t have = 0;
  while (have < ACount) {
    const size_t upTo = std::min(ACount, have + CGrowthStep);
    if (ABuffer.size() < upTo) {
      ABuffer.resize(upTo);
    }
    // Where the buffer is already large enough, the rest arrives in one read.
    const size_t end = ABuffer.size() >= ACount ? ACount : upTo;
    AClient.ReadBuffer(ABuffer.data() + have, end - have);
    have = end;
  }
}

} // namespace

bool IsEmptyStr(std::string_view AStr) {
  return Trim(AStr).empty();
}

TBaseClientSocket::TBaseClientSocket() : FClient(std::make_shared<TTcpClient>()) {}

TBaseClientSocket::~TBaseClientSocket() = default;

std::shared_ptr<TTcpClient> TBaseClientSocket::Client() const {
  return Acquire();
}

std::shared_ptr<TTcpClient> TBaseClientSocket::Acquire() const {
  std::lock_guard lock(FClientMutex);
  return FClient;
}

bool TBaseClientSocket::Fail(const std::exception& AError, TFailureKind AKind) {
  SetLastFailure(FailureOf(AError, AKind));
  return false;
}

bool TBaseClientSocket::FailProtocol(TTcpClient& AClient, std::string AText) {
  AClient.Close();
  SetLastError(std::move(AText), TFailureKind::Protocol);
  return false;
}

bool TBaseClientSocket::Connect(uint8_t AFlag) {
  if (Cancelled()) {
    SetLastError(CSCancelled, TFailureKind::Cancelled);
    return false;
  }
  const auto client = Acquire();
  FTraced.clear(); // whatever was asked on the old connection is answered nowhere
  FGateRefusal.reset();
  client->SetHost(FHost);
  client->SetPort(static_cast<uint16_t>(FPort));
  client->SetConnectTimeout(TimeoutArgument(FConnectTimeoutMS));
  client->SetWriteTimeout(TimeoutArgument(FReadTimeoutMS));
  client->SetDeadlinePolicy(FDeadlinePolicy);
  try {
    if (client->Connected()) {
      client->Close();
    }
    if (FNewStream) {
      client->SetStream(FNewStream());
    }
    client->Connect();
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Unreachable);
  }
  try {
    // The flag goes out on its own, before and apart from the first request.
    client->Write(&AFlag, 1);
    return true;
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Network);
  }
}

void TBaseClientSocket::Cancel() {
  FCancelled.store(true);
  Disconnect();
}

void TBaseClientSocket::Disconnect() {
  std::shared_ptr<TTcpClient> old;
  {
    std::lock_guard lock(FClientMutex);
    old = std::exchange(FClient, std::make_shared<TTcpClient>());
  }
  // Wakes an operation blocked on the old connection; its descriptor is closed when the
  // last user lets go of it.
  old->Abort();
}

std::string TBaseClientSocket::GetErrorCodeString(uint32_t AErrorCode) {
  FLastErrorCode = AErrorCode;
  switch (AErrorCode) {
  case CINOEXISTCOMMAND:
    return "Unknow Command";
  case CIPACKLENERROR:
    return "Packet Length Error";
  case CIPACKFORMATERROR:
    return "Packet Format Error";
  case CIUNKNOWERROR:
    return "Unknow Error";
  case CICOMMANDNOCOMPLETED:
    return "Command Key Lost";
  case CIPARAMETERERROR:
    return "Command Parameter Error";
  case CIUSERNOTEXISTORPASSWORDERROR:
    return "User or Password error";
  default:
    return "0x" + IntToHex(AErrorCode, 8);
  }
}

bool TBaseClientSocket::Send(std::string_view ACommand, const TStrings* ARequest,
                             std::string_view APayload) {
  // A line break inside a value would end its line and start one of the sender's choosing.
  if (const auto error = Packet::CheckRequestLines(ACommand, ARequest)) {
    SetLastError(*error, TFailureKind::Local);
    return false;
  }
  const auto client = Acquire();
  try {
    client->SetReadTimeout(TimeoutArgument(FTimeOutMS));
    client->SetWriteTimeout(TimeoutArgument(FReadTimeoutMS));
    client->SetDeadlinePolicy(FDeadlinePolicy);
    Packet::BuildRequest(FSendBuf, ACommand, ARequest, APayload);
    client->Write(FSendBuf.data(), FSendBuf.size());
    if (FTrace) {
      TraceRequest(ACommand, ARequest);
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Network);
  }
}

bool TBaseClientSocket::SendCommand(std::string_view ACommand, const TStrings* ARequest,
                                    std::string_view AData) {
  return Send(ACommand, ARequest, IsEmptyStr(AData) ? std::string_view() : AData);
}

bool TBaseClientSocket::SendCommand(std::string_view ACommand, const TStrings* ARequest,
                                    const void* ABuffer, int32_t ACount) {
  const size_t count = ACount > 0 ? static_cast<size_t>(ACount) : 0;
  return Send(ACommand, ARequest, std::string_view(static_cast<const char*>(ABuffer), count));
}

bool TBaseClientSocket::ReadHeader(TTcpClient& AClient, uint32_t& ATotalLength) {
  bool tooLong = false;
  return ReadHeader(AClient, ATotalLength, UINT32_MAX, tooLong);
}

bool TBaseClientSocket::ReadHeader(TTcpClient& AClient, uint32_t& ATotalLength, uint32_t AHoldLimit,
                                   bool& ATooLong) {
  ATooLong = false;
  ATotalLength = AClient.ReadUInt32();
  // A TLS record (an alert, a handshake) begins with its type (0x15, 0x16) and its version
  // (3, then 0 to 4): a server that speaks TLS to a plain client. The same bytes may begin a
  // long answer, so they count only when what follows is no packet.
  const uint32_t type = ATotalLength & 0xFF;
  const bool tlsLike = !FNewStream && (type == 0x15 || type == 0x16) &&
                       ((ATotalLength >> 8) & 0xFF) == 0x03 && ((ATotalLength >> 16) & 0xFF) <= 4;
  uint32_t headerLength = 0;
  try {
    headerLength = AClient.ReadUInt32();
  } catch (const ESocketError&) {
    if (tlsLike) {
      return FailProtocol(AClient, std::string(CSServerSpeaksTls));
    }
    throw;
  }
  if (const auto error = Packet::CheckLengths(ATotalLength, headerLength)) {
    // Nothing after these words can be trusted: drop the connection rather than read on.
    return FailProtocol(AClient, tlsLike ? std::string(CSServerSpeaksTls) : *error);
  }
  if (headerLength > FMaxResponseHeader) {
    return FailProtocol(AClient, "Invalid packet: header length " + std::to_string(headerLength) +
                                     " is above the limit of " +
                                     std::to_string(FMaxResponseHeader));
  }
  if (headerLength > AHoldLimit) {
    const uint32_t payload = ATotalLength - 4 - headerLength;
    if (!PayloadAllowed(AClient, payload)) {
      return false;
    }
    // Memory grows with what is kept, not with what passes: the header goes by unheld.
    AClient.Discard(static_cast<size_t>(headerLength) + payload);
    AClient.MarkProgress();
    ATooLong = true;
    SetLastError("an answer of " + std::to_string(headerLength) + " header bytes, more than the " +
                     std::to_string(AHoldLimit) + " held at this point; read past",
                 TFailureKind::Local);
    return false;
  }
  FHeader.clear();
  ReadGrowing(AClient, FHeader, headerLength);
  return true;
}

bool TBaseClientSocket::PayloadAllowed(TTcpClient& AClient, uint32_t APayload) {
  if (APayload > CIMaxPayload) {
    return FailProtocol(AClient, "Invalid packet: payload length " + std::to_string(APayload) +
                                     " is above the limit of " + std::to_string(CIMaxPayload));
  }
  return true;
}

uint32_t TBaseClientSocket::JudgeResponse() {
  const uint32_t code = Packet::ResponseCode(FHeader);
  if (code != 0) {
    const auto message = FindValueInText(FHeader, CSMESSAGE);
    SetLastFailure({TFailureKind::Refused,
                    GetErrorCodeString(code) + ": " + std::string(message.value_or("")), 0, code});
  }
  return code;
}

bool TBaseClientSocket::RecvCommand(TStrings* AResponse) {
  bool tooLong = false;
  return RecvCommandUpTo(AResponse, UINT32_MAX, tooLong);
}

bool TBaseClientSocket::SendGate(std::string_view ACommand, const TStrings* ARequest,
                                 TFailureKind ARefusal) {
  if (FGateRefusal) {
    SetLastError("a gate is pending already", TFailureKind::Local);
    return false;
  }
  if (!Send(ACommand, ARequest, {})) {
    return false;
  }
  FGateRefusal = ARefusal;
  return true;
}

bool TBaseClientSocket::PassGate() {
  FFailedAtGate = false;
  if (!FGateRefusal) {
    return true;
  }
  const TFailureKind refusal = *FGateRefusal;
  FGateRefusal.reset(); // before the read, which comes back here
  if (RecvCommand(nullptr)) {
    return true;
  }
  FFailedAtGate = true;
  if (LastErrorKind() == TFailureKind::Refused) {
    FLastFailure.Kind = refusal;
  }
  Acquire()->Close();
  return false;
}

bool TBaseClientSocket::RecvCommandUpTo(TStrings* AResponse, uint32_t AHoldLimit, bool& ATooLong) {
  ATooLong = false;
  if (!PassGate()) {
    return false;
  }
  const auto client = Acquire();
  try {
    client->SetReadTimeout(TimeoutArgument(FReadTimeoutMS));
    client->SetDeadlinePolicy(FDeadlinePolicy);
    uint32_t total = 0;
    const auto noAnswer = [this] {
      if (FTrace) {
        TraceNoAnswer();
      }
      return false;
    };
    if (!ReadHeader(*client, total, AHoldLimit, ATooLong)) {
      return noAnswer();
    }
    const uint32_t payload = total - 4 - static_cast<uint32_t>(FHeader.size());
    if (!PayloadAllowed(*client, payload)) {
      return noAnswer();
    }
    // A response's payload means nothing to the client: drop it without holding it whole.
    client->Discard(payload);
    FLastAnswerPayload = payload;
    client->MarkProgress();
    const uint32_t code = JudgeResponse();
    const bool ok = code == 0;
    if (AResponse != nullptr) {
      *AResponse = SplitLines(FHeader);
    }
    if (FTrace) {
      TraceAnswer(code, AResponse);
    }
    if (FHeader.capacity() > CGrowthStep * 16) {
      FHeader = std::string(); // a long listing's room is not kept for the next answer
    }
    return ok;
  } catch (const std::exception& e) {
    Fail(e, TFailureKind::Network);
    if (FTrace) {
      TraceNoAnswer();
    }
    return false;
  }
}

void TBaseClientSocket::TraceRequest(std::string_view ACommand, const TStrings* ARequest) {
  FTraced.push_back({std::string(ACommand), TClock::now()});
  TStrings lines;
  if (ARequest != nullptr) {
    lines.reserve(ARequest->size());
    for (std::string_view line : *ARequest) {
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1); // the line's end on the wire
      }
      const auto name = NameOf(line);
      // The digest is as good as the password to whoever reads the trace.
      lines.push_back(name && SameText(*name, CSPASSWORD) ? std::string(CSPASSWORD) + "=***"
                                                          : std::string(line));
    }
  }
  TTraceEvent event;
  event.Kind = TTraceEvent::TKind::Request;
  event.At = FTraced.back().At;
  event.Command = FTraced.back().Command;
  event.Lines = &lines;
  FTrace(event);
}

void TBaseClientSocket::TraceAnswer(uint32_t ACode, const TStrings* AResponse) {
  TStrings lines;
  if (AResponse == nullptr) {
    lines = SplitLines(FHeader);
    AResponse = &lines;
  }
  // A refusal is the last answer a request gets.
  const TTraced asked = TakeTraced(ACode != 0);
  TTraceEvent event;
  event.Kind = TTraceEvent::TKind::Answer;
  event.At = TClock::now();
  event.Command = asked.Command;
  event.Lines = AResponse;
  event.Code = ACode;
  event.Took = event.At - asked.At;
  FTrace(event);
}

TBaseClientSocket::TTraced TBaseClientSocket::TakeTraced(bool ALast) {
  if (FTraced.empty()) {
    return {}; // an answer nothing traced asked for
  }
  if (!ALast && FTraced.front().Answers > 1) {
    --FTraced.front().Answers;
    return FTraced.front();
  }
  TTraced asked = std::move(FTraced.front());
  FTraced.pop_front();
  return asked;
}

void TBaseClientSocket::ExpectSecondAnswer() {
  if (FTrace && !FTraced.empty()) {
    FTraced.back().Answers = 2;
  }
}

void TBaseClientSocket::TraceNoAnswer() {
  const TTraced asked = TakeTraced(true);
  TTraceEvent event;
  event.Kind = TTraceEvent::TKind::NoAnswer;
  event.At = TClock::now();
  event.Command = asked.Command;
  event.Took = event.At - asked.At;
  event.Reason = FLastFailure.Text;
  FTrace(event);
}

bool TBaseClientSocket::ReadDataHeader(TTcpClient& AClient, uint32_t& ALength) {
  AClient.SetReadTimeout(TimeoutArgument(FReadTimeoutMS));
  AClient.SetDeadlinePolicy(FDeadlinePolicy);
  uint32_t total = 0;
  if (!ReadHeader(AClient, total)) {
    return false;
  }
  if (JudgeResponse() != 0) {
    return false;
  }
  if (total <= 4) {
    // No text, as before; the kind still says the packet was not one of the rules'.
    FLastFailure.Kind = TFailureKind::Protocol;
    return false;
  }
  ALength = total - 4 - static_cast<uint32_t>(FHeader.size());
  return PayloadAllowed(AClient, ALength);
}

bool TBaseClientSocket::RecvData(int32_t& ALen) {
  if (!PassGate()) {
    return false;
  }
  const auto client = Acquire();
  try {
    uint32_t length = 0;
    if (!ReadDataHeader(*client, length)) {
      return false;
    }
    ALen = static_cast<int32_t>(length);
    ReadGrowing(*client, FRecvBuf, length);
    return true;
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Network);
  }
}

bool TBaseClientSocket::RecvData(int32_t& ALen, TFileStream& AFile, size_t AMost) {
  if (!PassGate()) {
    return false;
  }
  const auto client = Acquire();
  try {
    uint32_t length = 0;
    if (!ReadDataHeader(*client, length)) {
      return false;
    }
    ALen = static_cast<int32_t>(length);
    const size_t intoFile = std::min<size_t>(length, AMost);
    client->ReadIntoFile(AFile, intoFile);
    client->Discard(length - intoFile);
    // The next packet is most likely the next piece of the file, with a header like this
    // one: its payload is left in the socket for the next splice.
    client->LimitNextFill(Packet::CLengthWordsSize + FHeader.size());
    return true;
  } catch (const EWriteError&) {
    throw;
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Network);
  }
}

bool TBaseClientSocket::SendData(const void* ABuffer, int32_t ACount) {
  const auto client = Acquire();
  try {
    const size_t count = ACount > 0 ? static_cast<size_t>(ACount) : 0;
    auto prefix = Packet::DataPacketPrefix(static_cast<uint32_t>(count));
    // Header and payload leave in one gather write: the payload is never copied.
    struct iovec pieces[2] = {{prefix.data(), prefix.size()}, {const_cast<void*>(ABuffer), count}};
    client->WriteVector(pieces, count > 0 ? 2 : 1);
    return true;
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Network);
  }
}

bool TBaseClientSocket::SendDataFromFile(int AFileFd, int64_t AOffset, int32_t ACount,
                                         bool& ASent) {
  ASent = false;
  const auto client = Acquire();
  try {
    const size_t count = ACount > 0 ? static_cast<size_t>(ACount) : 0;
    auto prefix = Packet::DataPacketPrefix(static_cast<uint32_t>(count));
    if (count == 0) {
      client->Write(prefix.data(), prefix.size());
      ASent = true;
      return true;
    }
    // A stream of its own (TLS) never takes a file's pages: the caller reads them itself,
    // in packets of its choosing, from the first on.
    if (!client->StreamIsDirect()) {
      FFileSendUnsupported = true;
    }
    // The length words and the header wait for the payload, so that the packet leaves as
    // one stream and not as a small segment of its own.
    struct iovec piece = {prefix.data(), prefix.size()};
    if (!FFileSendUnsupported) {
      client->WriteVector(&piece, 1, true);
      ASent = client->SendFileBytes(AFileFd, AOffset, count);
      if (!ASent) {
        // The prefix is out: the payload must follow now, read the plain way.
        FFileSendUnsupported = true;
        FSendFileBuf.resize(count);
        const ssize_t n = ::pread(AFileFd, FSendFileBuf.data(), count, AOffset);
        if (n != static_cast<ssize_t>(count)) {
          client->Close();
          SetLastError("Read error on the file at " + std::to_string(AOffset), TFailureKind::Local);
          return false;
        }
        client->Write(FSendFileBuf.data(), count);
        ASent = true;
      }
    }
    return true;
  } catch (const ESocketError& e) {
    return Fail(e, TFailureKind::Network);
  } catch (const std::exception& e) {
    return Fail(e, TFailureKind::Local); // the file, not the connection
  }
}

bool TBaseClientSocket::ControlCommand(std::string_view ACommand, const TStrings* ARequest,
                                       TStrings* AResponse) {
  return SendCommand(ACommand, ARequest, std::string_view()) && RecvCommand(AResponse);
}

bool TBaseClientSocket::ControlCommand(std::string_view ACommand, const TStrings* ARequest,
                                       TStrings* AResponse, std::string_view AData) {
  return SendCommand(ACommand, ARequest, AData) && RecvCommand(AResponse);
}

bool TBaseClientSocket::ControlCommand(std::string_view ACommand, const TStrings* ARequest,
                                       TStrings* AResponse, const std::vector<uint8_t>& AData) {
  return SendCommand(ACommand, ARequest, AData.data(), static_cast<int32_t>(AData.size())) &&
         RecvCommand(AResponse);
}

bool TBaseClientSocket::ControlCommand(std::string_view ACommand, const TStrings* ARequest,
                                       int32_t& ACount) {
  return SendCommand(ACommand, ARequest, std::string_view()) && RecvData(ACount);
}

bool TBaseClientSocket::ControlCommand(std::string_view ACommand, const TStrings* ARequest,
                                       TStrings* AResponse, const void* ABuffer, int32_t ACount) {
  return SendCommand(ACommand, ARequest, ABuffer, ACount) && RecvCommand(AResponse);
}

void TBaseClientSocket::ParseItem(const TStrings& AResponse, TStrings& AOut) {
  for (const std::string& line : AResponse) {
    const auto name = NameOf(line);
    if (name && SameText(*name, CSITEM)) {
      AOut.emplace_back(ValueOf(line));
    }
  }
}

bool TBaseClientSocket::GetConnected() {
  return Acquire()->Connected();
}

bool TBaseClientSocket::Clean() {
  if (FGateRefusal && !Acquire()->Clean()) {
    // Bytes came, or the connection ended: the gate's answer first, then a second look.
    return PassGate() && Acquire()->Clean();
  }
  return Acquire()->Clean();
}

} // namespace ostrell
