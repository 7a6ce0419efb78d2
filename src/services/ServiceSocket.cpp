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

// The "Item" values of AResponse into AOut (replacing its content), taken out of the lines
// in place; with AJoinFirstSeparator the first 0x01 of each becomes "=".
void TakeItems(TStrings& AResponse, TStrings& AOut, bool AJoinFirstSeparator) {
  AOut.clear();
  AOut.reserve(AResponse.size());
  for (std::string& line : AResponse) {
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
}

} // namespace

TServiceSocket::TServiceSocket(TSocketFlag AFlag, const TServiceCommands& ACommands)
    : FFlag(AFlag), FCommands(ACommands) {
  SetTimeOutMS(ReadTimeoutMS());
}

bool TServiceSocket::Connect(std::string_view ASvr, int32_t APort) {
  FAhead.clear(); // a new connection has nothing in flight
  SetHost(std::string(ASvr));
  SetPort(APort);
  return TThreadClientSocket::Connect(FFlag);
}

void TServiceSocket::Disconnect() {
  TThreadClientSocket::Disconnect();
}

namespace {

TStrings LoginRequest(std::string_view AUser, std::string_view APassword) {
  return {Packet::RequestLine(CSUSERNAME, AUser),
          Packet::RequestLine(CSPASSWORD, MD5Hex(APassword))};
}

} // namespace

bool TServiceSocket::Login(std::string_view AUser, std::string_view APassword) {
  if (!Reconnect()) {
    return false;
  }
  const TStrings request = LoginRequest(AUser, APassword);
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

bool TServiceSocket::LoginAhead(std::string_view AUser, std::string_view APassword) {
  if (!Reconnect()) {
    return false;
  }
  const TStrings request = LoginRequest(AUser, APassword);
  if (!SendGate(FCommands.Login, &request, TFailureKind::LoginRefused)) {
    return false;
  }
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
  // A login sent ahead whose refusal was the last thing read (by the probe just now, or by
  // the request before): its user and password are the kept ones, and would only be refused
  // again, at the cost of another failed login on the account.
  if (FailedAtGate() && LastErrorKind() == TFailureKind::LoginRefused) {
    return false;
  }
  if (!Connect(Host(), Port())) {
    return false;
  }
  return Login(FUser, FPassword);
}

bool TServiceSocket::PrepareRequest() {
  return !FRepairBeforeRequests || ReconnectAndLogin();
}

namespace {

std::string AheadKey(std::string_view ACommand, const TStrings& ARequest) {
  std::string key(ACommand);
  for (const std::string& line : ARequest) {
    key += '\n';
    key += line;
  }
  return key;
}

} // namespace

bool TServiceSocket::SendAhead(std::string_view ACommand, const TStrings& ARequest) {
  if (!FAhead.empty()) {
    SetLastError("a request is ahead already", TFailureKind::Local);
    return false;
  }
  if (!SendCommand(ACommand, &ARequest, "")) {
    return false;
  }
  FAhead = AheadKey(ACommand, ARequest);
  return true;
}

bool TServiceSocket::SendOrTakeAhead(std::string_view ACommand, const TStrings& ARequest) {
  if (FAhead.empty()) {
    return SendCommand(ACommand, &ARequest, "");
  }
  const bool same = FAhead == AheadKey(ACommand, ARequest);
  FAhead.clear();
  if (same) {
    return true;
  }
  Disconnect();
  SetLastError("the request sent ahead was another one; the connection is closed",
               TFailureKind::Network);
  return false;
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
  TakeItems(response, AOut, AJoinFirstSeparator);
  return true;
}

size_t TServiceSocket::RunBatch(std::vector<TBatchRequest>& ABatch, size_t AFirst, size_t AWindow,
                                size_t AHoldBytes, uint64_t& AReceivedBefore) {
  // What the answers kept so far hold: their header bytes.
  size_t held = 0;
  for (size_t i = 0; i < AFirst; ++i) {
    for (const std::string& line : ABatch[i].Response) {
      held += line.size() + 2;
    }
  }
  const auto client = Client();
  // A request refused before it left (a line it cannot carry) is neither sent nor read.
  const auto skip = [&](size_t AIndex) {
    while (AIndex < ABatch.size() && ABatch[AIndex].Failure.Kind == TFailureKind::Local) {
      ++AIndex;
    }
    return AIndex;
  };
  const auto bytesOf = [&](size_t AIndex) {
    size_t bytes = ABatch[AIndex].Command.size() + 32;
    for (const std::string& line : ABatch[AIndex].Lines) {
      bytes += line.size() + 2;
    }
    return bytes;
  };
  size_t sent = skip(AFirst);
  size_t inFlight = 0;
  size_t inFlightBytes = 0;
  // A send that failed ends the sending, but what went out before it may have been answered
  // already: those answers are read first.
  std::optional<TFailure> sendFailure;
  for (size_t read = sent; read < ABatch.size(); read = skip(read + 1)) {
    // Always the one to be read next; more while the window has room.
    while (!sendFailure && sent < ABatch.size() &&
           (sent == read ||
            (inFlight < AWindow && inFlightBytes + bytesOf(sent) <= CIRequestWindowBytes))) {
      if (!SendCommand(ABatch[sent].Command, &ABatch[sent].Lines, "")) {
        sendFailure = LastFailure();
        break;
      }
      ++inFlight;
      inFlightBytes += bytesOf(sent);
      sent = skip(sent + 1);
    }
    if (sendFailure && read == sent) {
      SetLastFailure(std::move(*sendFailure));
      AReceivedBefore = client->BytesReceived();
      return read;
    }
    AReceivedBefore = client->BytesReceived();
    TBatchRequest& request = ABatch[read];
    const size_t room = AHoldBytes - std::min(held, AHoldBytes);
    bool tooLong = false;
    const bool granted = RecvCommandUpTo(
        &request.Response, static_cast<uint32_t>(std::min<size_t>(room, UINT32_MAX)), tooLong);
    if (tooLong) {
      request.TooLong = true;
      request.Failure = LastFailure();
    } else if (!granted && LastErrorKind() != TFailureKind::Refused) {
      request.Response.clear();
      return read;
    } else {
      request.Answered = true;
      if (!granted) {
        request.Failure = LastFailure();
      }
      for (const std::string& line : request.Response) {
        held += line.size() + 2;
      }
    }
    --inFlight;
    inFlightBytes -= bytesOf(read);
  }
  return ABatch.size();
}

bool TServiceSocket::SendBatch(std::vector<TBatchRequest>& ABatch, bool AResendable,
                               size_t AHoldBytes) {
  for (TBatchRequest& request : ABatch) {
    request.Answered = false;
    request.TooLong = false;
    request.Failure = {};
    request.Response.clear();
    if (auto error = Packet::CheckRequestLines(request.Command, &request.Lines)) {
      request.Failure = {TFailureKind::Local, std::move(*error), 0, 0};
    }
  }
  const auto failFrom = [&](size_t AFrom) {
    for (size_t i = AFrom; i < ABatch.size(); ++i) {
      if (!ABatch[i].Answered && !ABatch[i].TooLong &&
          ABatch[i].Failure.Kind != TFailureKind::Local) {
        ABatch[i].Failure = LastFailure();
      }
    }
    return false;
  };
  if (ABatch.empty()) {
    return true;
  }
  if (!PrepareRequest()) {
    return failFrom(0);
  }
  const auto client = Client();
  uint64_t receivedBefore = 0;
  size_t next =
      RunBatch(ABatch, 0, FPipelineFellBack ? 1 : CIRequestWindow, AHoldBytes, receivedBefore);
  if (next == ABatch.size()) {
    return true;
  }
  // Closed by the server before it answered: the requests it left may go once more.
  if (!AResendable || Cancelled() || LastErrorKind() != TFailureKind::Network || !client->Gone() ||
      client->BytesReceived() != receivedBefore) {
    return failFrom(next);
  }
  // A server that answered some and then closed may not take requests in a row; a
  // connection that was closed before it answered anything was only idle too long.
  if (next > 0) {
    FPipelineFellBack = true;
  }
  FProbeSkipped = false;
  Disconnect();
  if (!Connect(Host(), Port()) || (!FUser.empty() && !Login(FUser, FPassword))) {
    return failFrom(next);
  }
  next = RunBatch(ABatch, next, 1, AHoldBytes, receivedBefore);
  return next == ABatch.size() || failFrom(next);
}

bool TServiceSocket::ListAll(std::vector<TListing>& AListings) {
  std::vector<TBatchRequest> batch(AListings.size());
  for (size_t i = 0; i < AListings.size(); ++i) {
    const bool dirs = AListings[i].Kind == TListing::TKind::Dirs;
    batch[i].Command = dirs ? FCommands.Dir : FCommands.FileList;
    batch[i].Lines = {Packet::RequestLine(dirs ? CSPARENTDIR : CSDIRNAME, AListings[i].Dir)};
  }
  const uint32_t limit = MaxResponseHeader();
  SetMaxResponseHeader(std::max(limit, CIMaxListingHeader));
  const bool whole = SendBatch(batch, true, AListings.size() == 1 ? SIZE_MAX : CIBatchHoldBytes);
  SetMaxResponseHeader(limit);
  for (size_t i = 0; i < AListings.size(); ++i) {
    TListing& listing = AListings[i];
    listing.Ok = batch[i].Answered && batch[i].Failure.Kind == TFailureKind::None;
    listing.TooLong = batch[i].TooLong;
    listing.Failure = std::move(batch[i].Failure);
    listing.Entries.clear();
    if (listing.Ok) {
      TakeItems(batch[i].Response, listing.Entries, listing.Kind == TListing::TKind::Files);
    }
  }
  return whole;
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
