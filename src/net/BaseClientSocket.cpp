#include "net/BaseClientSocket.h"

#include "net/Packet.h"
#include "platform/Convert.h"
#include "protocol/DefineUnit.h"

#include <exception>
#include <utility>

namespace ostrell {

namespace {

constexpr int CConnectTimeoutMS = 60000;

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

bool TBaseClientSocket::Fail(const std::exception& AError) {
  FLastError = AError.what();
  return false;
}

bool TBaseClientSocket::Connect(uint8_t AFlag) {
  const auto client = Acquire();
  client->SetHost(FHost);
  client->SetPort(static_cast<uint16_t>(FPort));
  client->SetConnectTimeout(CConnectTimeoutMS);
  try {
    if (client->Connected()) {
      client->Close();
    }
    client->Connect();
    // The flag goes out on its own, before and apart from the first request.
    client->Write(&AFlag, 1);
    return true;
  } catch (const std::exception& e) {
    return Fail(e);
  }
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
  const auto client = Acquire();
  try {
    client->SetReadTimeout(static_cast<int>(FTimeOutMS));
    Packet::BuildRequest(FSendBuf, ACommand, ARequest, APayload);
    client->Write(FSendBuf.data(), FSendBuf.size());
    return true;
  } catch (const std::exception& e) {
    return Fail(e);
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
  ATotalLength = AClient.ReadUInt32();
  const uint32_t headerLength = AClient.ReadUInt32();
  if (const auto error = Packet::CheckLengths(ATotalLength, headerLength)) {
    // Nothing after these words can be trusted: drop the connection rather than read on.
    AClient.Close();
    FLastError = *error;
    return false;
  }
  FHeader.resize(headerLength);
  AClient.ReadBuffer(FHeader.data(), headerLength);
  return true;
}

uint32_t TBaseClientSocket::JudgeResponse() {
  const uint32_t code = Packet::ResponseCode(FHeader);
  if (code != 0) {
    const auto message = FindValueInText(FHeader, CSMESSAGE);
    FLastError = GetErrorCodeString(code) + ": " + std::string(message.value_or(""));
  }
  return code;
}

bool TBaseClientSocket::RecvCommand(TStrings* AResponse) {
  const auto client = Acquire();
  try {
    client->SetReadTimeout(CI_READTIMEOUT);
    uint32_t total = 0;
    if (!ReadHeader(*client, total)) {
      return false;
    }
    // A response's payload means nothing to the client: drop it without holding it whole.
    client->Discard(total - 4 - FHeader.size());
    const bool ok = JudgeResponse() == 0;
    if (AResponse != nullptr) {
      *AResponse = SplitLines(FHeader);
    }
    return ok;
  } catch (const std::exception& e) {
    return Fail(e);
  }
}

bool TBaseClientSocket::RecvData(int32_t& ALen) {
  const auto client = Acquire();
  try {
    client->SetReadTimeout(CI_READTIMEOUT);
    uint32_t total = 0;
    if (!ReadHeader(*client, total)) {
      return false;
    }
    if (JudgeResponse() != 0) {
      return false;
    }
    if (total <= 4) {
      return false;
    }
    ALen = static_cast<int32_t>(total - 4 - FHeader.size());
    const auto length = static_cast<size_t>(ALen);
    if (FRecvBuf.size() < length) {
      FRecvBuf.resize(length);
    }
    client->ReadBuffer(FRecvBuf.data(), length);
    return true;
  } catch (const std::exception& e) {
    return Fail(e);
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
    return Fail(e);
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

} // namespace ostrell
