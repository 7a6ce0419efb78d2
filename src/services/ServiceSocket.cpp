#include "ostrell/services/ServiceSocket.h"

#include "net/Packet.h"
#include "ostrell/services/md5.h"
#include "platform/Convert.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace ostrell {

namespace {

struct TServiceCodeText {
  uint32_t Code;
  const char* Text;
};

// The spelling is the server's and part of what users see; keep it as it is.
constexpr TServiceCodeText CServiceCodeTexts[] = {
    {CIDIRNOTEXIST, "Directory Not Exist"},
    {CICREATEDIRERROR, "Create Directory Failed"},
    {CIDELETEDIRERROR, "Delete Directory Failed"},
    {CIFILENOTEXIST, "File Not Exist"},
    {CIFILEINUSEING, "File In Useing"},
    {CINOTOPENFILE, "Not Open File"},
    {CIDELETEFILEFAILED, "Delete File Failed"},
    {CIFILESIZEERROR, "File Size Error"},
};

} // namespace

TServiceSocket::TServiceSocket(TSocketFlag AFlag, const TServiceCommands& ACommands)
    : FFlag(AFlag), FCommands(ACommands) {
  SetTimeOutMS(ReadTimeoutMS());
}

bool TServiceSocket::Connect(std::string_view ASvr, int32_t APort) {
  SetHost(std::string(ASvr));
  SetPort(APort);
  return TThreadClientSocket::Connect(FFlag);
}

void TServiceSocket::Disconnect() {
  TThreadClientSocket::Disconnect();
}

bool TServiceSocket::Login(std::string_view AUser, std::string_view APassword) {
  if (!Reconnect()) {
    return false;
  }
  const TStrings request = {Packet::RequestLine(CSUSERNAME, AUser),
                            Packet::RequestLine(CSPASSWORD, MD5Hex(APassword))};
  if (!ControlCommand(FCommands.Login, &request, nullptr, "")) {
    if (LastErrorKind() == TFailureKind::Refused) {
      // Whatever code the server gives, a refused login is a matter of the credentials.
      TFailure refused = LastFailure();
      refused.Kind = TFailureKind::LoginRefused;
      SetLastFailure(std::move(refused));
    }
    return false;
  }
  // AUser and APassword may view FUser and FPassword themselves (ReconnectAndLogin);
  // assigning a string from a view of itself is safe.
  FUser = AUser;
  FPassword = APassword;
  return true;
}

bool TServiceSocket::CheckActive() {
  try {
    return ControlCommand(FCommands.Active, nullptr, nullptr, "");
  } catch (...) {
    // A probe that cannot even run says the session is gone, nothing more.
    return false;
  }
}

bool TServiceSocket::Reconnect() {
  if (KeepLiveConnection()) {
    return true;
  }
  return Connect(Host(), Port());
}

bool TServiceSocket::ReconnectAndLogin() {
  if (KeepLiveConnection()) {
    // A session that answers "Active" is taken as logged in; the client keeps no flag.
    return true;
  }
  if (!Connect(Host(), Port())) {
    return false;
  }
  return Login(FUser, FPassword);
}

bool TServiceSocket::PrepareRequest() {
  return !FRepairBeforeRequests || ReconnectAndLogin();
}

bool TServiceSocket::AnsweredLately() {
  if (FProbePolicy != TProbePolicy::WhenQuiet || !GetConnected()) {
    return false;
  }
  const auto quiet = TClock::now() - Client()->LastAnswerAt();
  return quiet < std::chrono::milliseconds(CIQuietProbeMS);
}

bool TServiceSocket::KeepLiveConnection() {
  // Restores the configured read time-out (CI_READTIMEOUT unless set otherwise), so that a
  // shorter one set for a single request does not outlive it.
  SetTimeOutMS(ReadTimeoutMS());
  FProbeSkipped = AnsweredLately();
  if (FProbeSkipped) {
    return true;
  }
  if (GetConnected() && !CheckActive()) {
    Disconnect();
  }
  return GetConnected();
}

bool TServiceSocket::Dir(std::string_view AParentDir, TStrings& ADirectory) {
  return List(FCommands.Dir, Packet::RequestLine(CSPARENTDIR, AParentDir), ADirectory, false);
}

bool TServiceSocket::FileList(std::string_view ADirName, TStrings& AFiles) {
  return List(FCommands.FileList, Packet::RequestLine(CSDIRNAME, ADirName), AFiles, true);
}

bool TServiceSocket::FileItems(std::string_view ADirName, TStrings& AItems) {
  return List(FCommands.FileList, Packet::RequestLine(CSDIRNAME, ADirName), AItems, false);
}

bool TServiceSocket::List(std::string_view ACommand, std::string_view ARequestLine, TStrings& AOut,
                          bool AJoinFirstSeparator) {
  if (!PrepareRequest()) {
    return false;
  }
  const TStrings request = {std::string(ARequestLine)};
  TStrings response;
  // A listing carries its names in the answer's header, which may be far longer than any
  // other answer's.
  const uint32_t limit = MaxResponseHeader();
  SetMaxResponseHeader(std::max(limit, CIMaxListingHeader));
  const auto client = Client();
  const uint64_t before = client->BytesReceived();
  bool answered = ControlCommandThread(ACommand, &request, &response, "");
  // Unasked, the connection may have been dead: when it turned out closed or broken before a
  // byte of the answer came, the server never answered the request, and a listing may be
  // asked again on a new session. An answer that broke off halfway is a failure like any
  // other, and so is silence: a server that does not answer gets one time-out, not two.
  if (!answered && FProbeSkipped && !Cancelled() && LastErrorKind() == TFailureKind::Network &&
      client->Gone() && client->BytesReceived() == before) {
    FProbeSkipped = false;
    Disconnect();
    // A session that never logged in is replaced by one that has not either.
    answered = Connect(Host(), Port()) && (FUser.empty() || Login(FUser, FPassword)) &&
               ControlCommandThread(ACommand, &request, &response, "");
  }
  SetMaxResponseHeader(limit);
  if (!answered) {
    return false;
  }
  AOut.clear();
  AOut.reserve(response.size());
  for (std::string& line : response) {
    const std::optional<std::string_view> name = NameOf(line);
    if (!name || !SameText(*name, CSITEM)) {
      continue;
    }
    // In place: a listing of 100,000 names costs no allocation per name here.
    std::string item = std::move(line.erase(0, name->size() + 1));
    if (AJoinFirstSeparator) {
      // The server joins a file's name and its details with 0x01; only the first one is
      // the separator, so later ones belong to the details.
      static_assert(CSTXTSEPERATOR.size() == 1 && CSEQUALSIGN.size() == 1);
      const size_t separator = item.find(CSTXTSEPERATOR[0]);
      if (separator != std::string::npos) {
        item[separator] = CSEQUALSIGN[0];
      }
    }
    AOut.push_back(std::move(item));
  }
  return true;
}

std::string TServiceSocket::GetErrorCodeString(uint32_t AErrorCode) {
  for (const TServiceCodeText& entry : CServiceCodeTexts) {
    if (entry.Code == AErrorCode) {
      return entry.Text;
    }
  }
  return TThreadClientSocket::GetErrorCodeString(AErrorCode);
}

} // namespace ostrell
