#include "server/Session.h"

#include "net/Packet.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/NameValue.h"
#include "platform/Convert.h"
#include "server/Admission.h"
#include "server/Log.h"
#include "server/LoginGuard.h"
#include "server/Partials.h"
#include "server/StopSignal.h"
#include "server/Users.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrell::server {

namespace {

// The commands of both services in one enumeration, so that one dispatch serves both.
enum class TCommand {
  None,
  Login,
  Active,
  Dir,
  FileList,
  CreateDir,
  DeleteDir,
  DeleteFile,
  Upload,
  Data,
  Eof,
  Download
};

TCommand CommandOf(TSocketFlag AService, std::string_view AName) {
  if (AService == sfUpload) {
    switch (StrToUploadCommand(AName)) {
    case ucLogin:
      return TCommand::Login;
    case ucActive:
      return TCommand::Active;
    case ucDir:
      return TCommand::Dir;
    case ucCreateDir:
      return TCommand::CreateDir;
    case ucDeleteDir:
      return TCommand::DeleteDir;
    case ucFileList:
      return TCommand::FileList;
    case ucDeleteFile:
      return TCommand::DeleteFile;
    case ucUpload:
      return TCommand::Upload;
    case ucData:
      return TCommand::Data;
    case ucEof:
      return TCommand::Eof;
    case ucNone:
      break;
    }
    return TCommand::None;
  }
  switch (StrToDownloadCommand(AName)) {
  case dcLogin:
    return TCommand::Login;
  case dcActive:
    return TCommand::Active;
  case dcDir:
    return TCommand::Dir;
  case dcFileList:
    return TCommand::FileList;
  case dcDownload:
    return TCommand::Download;
  case dcNone:
    break;
  }
  return TCommand::None;
}

std::string SystemError(int AErrno) {
  return std::strerror(AErrno);
}

std::string Line(std::string_view AName, std::string_view AValue) {
  std::string line(AName);
  line += '=';
  line += AValue;
  return line;
}

// A signed decimal number from a request line; nothing when it is not one.
std::optional<int64_t> Number(std::string_view AText) {
  try {
    return StrToInt64(AText);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

struct TEntry {
  std::string Name;
  int64_t Size = 0;
};

// The subdirectories (ADirectories) or the regular files of a directory, sorted by name.
// Symbolic links are neither, and names that a request could not name back are left out.
TResult<std::vector<TEntry>, std::string> ListDirectory(TUniqueFd ADir, bool ADirectories) {
  const int fd = ADir.Get();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    return "cannot list the directory: " + SystemError(errno);
  }
  ADir.Release(); // closedir closes it now
  std::vector<TEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!IsBareName(name)) {
      continue;
    }
    if (ADirectories && entry->d_type != DT_UNKNOWN) {
      if (entry->d_type == DT_DIR) {
        entries.push_back({std::string(name), 0});
      }
      continue;
    }
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue; // removed since readdir saw it
    }
    if (ADirectories ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) {
      entries.push_back({std::string(name), static_cast<int64_t>(info.st_size)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const TEntry& A, const TEntry& B) { return A.Name < B.Name; });
  return entries;
}

std::string JoinPath(std::string_view ADir, std::string_view AName) {
  std::string path(ADir);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') {
    path += '/';
  }
  path += AName;
  return path;
}

std::optional<TUploadMarks::TKey> MarkKey(int ADir, const std::string& AName) {
  struct stat info {};
  if (::fstat(ADir, &info) != 0) {
    return std::nullopt;
  }
  return TUploadMarks::TKey(info.st_dev, info.st_ino, AName);
}

} // namespace

TSession::TSession(int AFd, int AId, std::string APeer, const TSessionContext& AContext)
    : FId(AId), FPeer(std::move(APeer)), FContext(AContext), FFd(AFd),
      FStream(AContext.NewStream ? AContext.NewStream() : std::make_unique<TPlainStream>()),
      FReader(AFd, *FStream, AContext.Now),
      FWriter(AFd, *FStream, AContext.Settings.IdleTimeoutMS, AContext.Now) {}

TSession::~TSession() {
  if (FUpload) {
    CloseUpload(TakeUpload(), TUploadResult::BrokenOff,
                FEndReason.empty() ? std::string(CSServerStopped) : FEndReason);
  }
}

int64_t TSession::LogBudget() const {
  return static_cast<int64_t>(FReader.Received()) - FLogSpent;
}

std::string TSession::Run() {
  FLoginDeadline = FContext.Now() + std::chrono::milliseconds(FContext.Settings.LoginTimeoutMS);
  // A peer that asks and never reads its answers must not outstay its login time-out either.
  FWriter.SetLatest(FLoginDeadline);
  ArmDeadline(FContext.Now() + std::chrono::milliseconds(FContext.Settings.IdleTimeoutMS), false,
              false);
  // The stream's handshake, if it has one, within the login time-out.
  try {
    FStream->Open(FFd, static_cast<int>(FContext.Settings.LoginTimeoutMS));
  } catch (const std::exception& e) {
    return std::string("no connection: ") + e.what();
  }
  uint8_t flag = 0;
  if (!FReader.Read(&flag, 1)) {
    ReadFailed();
    return "no service flag: " + FEndReason;
  }
  if (flag != sfUpload && flag != sfDownload) {
    // 0x16 opens a TLS handshake: a client that speaks TLS to a plain listener.
    return flag == 0x16 ? std::string("a TLS handshake at a plain listener")
                        : "unknown service flag " + std::to_string(flag);
  }
  FService = static_cast<TSocketFlag>(flag);
  for (;;) {
    uint32_t payloadLength = 0;
    if (!ReadPacket(payloadLength) || !Dispatch(payloadLength)) {
      break;
    }
  }
  if (FDroppedBytes > 0) {
    FEndReason += " (" + std::to_string(FDroppedBytes) + " data bytes outside an upload dropped)";
  }
  return FEndReason;
}

// ---- Reading packets -----------------------------------------------------------------------

void TSession::ArmDeadline(TClock::time_point AIdleDeadline, bool AInPacket, bool AUploadWaits) {
  FInPacket = AInPacket;
  FDeadline = TDeadline::Idle;
  TClock::time_point deadline = AIdleDeadline;
  if (AUploadWaits && FUpload && UploadDeadline() < deadline) {
    deadline = UploadDeadline();
    FDeadline = TDeadline::Upload;
  }
  if (!FLoggedIn && FLoginDeadline <= deadline) {
    deadline = FLoginDeadline;
    FDeadline = TDeadline::Login;
  }
  FReader.SetDeadline(deadline);
}

TClock::time_point TSession::UploadDeadline() const {
  return FUpload->LastPayload + std::chrono::milliseconds(FContext.Settings.IdleTimeoutMS);
}

bool TSession::ReadFailed() {
  if (FContext.Stop.Raised()) {
    FEndReason = FContext.Stop.Why();
  } else if (!FReader.TimedOut()) {
    FEndReason = FReader.LastError();
  } else if (FDeadline == TDeadline::Login) {
    FEndReason = "no login within " + std::to_string(FContext.Settings.LoginTimeoutMS) + " ms";
  } else if (FDeadline == TDeadline::Upload) {
    FEndReason = UploadStalled();
  } else if (FInPacket) {
    FEndReason = "packet not complete within " + std::to_string(FContext.Settings.IdleTimeoutMS) +
                 " ms of its first byte";
  } else {
    FEndReason = "idle time-out";
  }
  return false;
}

std::string TSession::UploadStalled() const {
  return "the open upload got no data for " + std::to_string(FContext.Settings.IdleTimeoutMS) +
         " ms";
}

bool TSession::ReadPacket(uint32_t& APayloadLength) {
  // A large header once must not stay with the session for good.
  if (FHeader.capacity() > 64 * 1024) {
    std::string().swap(FHeader);
  }
  const auto idle = std::chrono::milliseconds(FContext.Settings.IdleTimeoutMS);
  // An open upload lives by its payload: requests and empty "Data" packets keep the
  // connection from being idle, not the upload, which holds its name against every other.
  if (FUpload && FContext.Now() >= UploadDeadline()) {
    FEndReason = UploadStalled();
    return false;
  }
  // A peer whose requests never stop never waits for data, where the deadline is looked at.
  if (!FLoggedIn && FContext.Now() >= FLoginDeadline) {
    FEndReason = "no login within " + std::to_string(FContext.Settings.LoginTimeoutMS) + " ms";
    return false;
  }
  ArmDeadline(FContext.Now() + idle, false, true);
  if (!FReader.WaitForData()) {
    return ReadFailed();
  }
  // From its first byte on, the packet has the idle time-out to arrive whole: a peer that
  // trickles a byte now and then cannot hold its connection any longer than a silent one.
  FPacketDeadline = FContext.Now() + idle;
  ArmDeadline(FPacketDeadline, true, true);
  char words[Packet::CLengthWordsSize];
  if (!FReader.Read(words, sizeof words)) {
    return ReadFailed();
  }
  const uint32_t total = Packet::GetUInt32(words);
  const uint32_t headerLength = Packet::GetUInt32(words + 4);
  if (const auto error = Packet::CheckLengths(total, headerLength)) {
    FEndReason = *error;
    return false;
  }
  APayloadLength = total - 4 - headerLength;
  if (headerLength > CMaxHeaderLength || APayloadLength > CMaxPayloadLength) {
    FEndReason = "packet too large: header " + std::to_string(headerLength) + " bytes, payload " +
                 std::to_string(APayloadLength) + " bytes";
    return false;
  }
  // The header grows with the bytes that arrive, not with the length the peer claims.
  FHeader.clear();
  if (!FReader.Stream(headerLength, [this](const char* AData, size_t ACount) {
        FHeader.append(AData, ACount);
        return true;
      })) {
    return ReadFailed();
  }
  return true;
}

bool TSession::Dispatch(uint32_t APayloadLength) {
  const std::string_view name = Value(CSCOMMAND);
  const TCommand command = CommandOf(FService, name);
  if (command == TCommand::Data) {
    Data(APayloadLength);
    return FEndReason.empty();
  }
  // No request of these services carries a payload: it is read past and not looked at.
  if (!FReader.Skip(APayloadLength)) {
    return ReadFailed();
  }
  if (!AccountStillValid()) {
    return false;
  }
  switch (command) {
  case TCommand::None:
    return Answer(name, {CINOEXISTCOMMAND, "unknown command", {}});
  case TCommand::Active:
    return Answer(name, {});
  case TCommand::Login:
    return Login();
  default:
    break;
  }
  if (!FLoggedIn) {
    return Answer(name, {CINOTLOGIN, "not logged in", {}});
  }
  switch (command) {
  case TCommand::Dir:
    return Answer(name, Listing(true));
  case TCommand::FileList:
    return Answer(name, Listing(false));
  case TCommand::CreateDir:
    return Answer(name, MakeOrRemoveDir(true));
  case TCommand::DeleteDir:
    return Answer(name, MakeOrRemoveDir(false));
  case TCommand::DeleteFile:
    return Answer(name, DeleteFile());
  case TCommand::Upload:
    return Answer(name, Upload());
  case TCommand::Eof:
    return Answer(name, Eof());
  case TCommand::Download:
    return Download();
  default:
    return Answer(name, {CINOEXISTCOMMAND, "unknown command", {}});
  }
}

bool TSession::AccountStillValid() {
  if (!FLoggedIn) {
    return true;
  }
  const uint64_t generation = FContext.Users.Generation();
  if (generation == FUsersGeneration) {
    return true;
  }
  // The session holds no digest to check again: its account goes on as long as its line
  // does. A new password, even the same one again, ends it.
  std::shared_ptr<const TUsers> users = FContext.Users.Get();
  if (users->SameAccount(FUser, *FLoginUsers)) {
    FLoginUsers = std::move(users);
    FUsersGeneration = generation;
    return true;
  }
  FEndReason = "the account " + Printable(FUser) + " was removed, or its password or home changed";
  return false;
}

std::string_view TSession::Value(std::string_view AKey) const {
  return FindValueInText(FHeader, AKey).value_or(std::string_view());
}

// ---- Answers and the log -------------------------------------------------------------------

namespace {

std::string ReplyPacket(uint32_t ACode, const std::string& AMessage, const TStrings& ALines) {
  TStrings lines;
  lines.reserve(ALines.size() + 2);
  lines.push_back(Line(CSCODE, std::to_string(ACode)));
  if (!AMessage.empty()) {
    lines.push_back(Line(CSMESSAGE, AMessage));
  }
  lines.insert(lines.end(), ALines.begin(), ALines.end());
  return Packet::BuildPacket(Packet::ResponseHeader(lines));
}

} // namespace

bool TSession::Answer(std::string_view ACommand, const TReply& AReply, TLogLevel ALevel) {
  LogRequest(ACommand, AReply.Code, AReply.Message.empty() ? AReply.Note : AReply.Message, ALevel);
  if (!FWriter.Send(ReplyPacket(AReply.Code, AReply.Message, AReply.Lines))) {
    SendFailed(FWriter.LastError());
    return false;
  }
  return true;
}

void TSession::SendFailed(const std::string& AWhy) {
  if (FContext.Stop.Raised()) {
    FEndReason = FContext.Stop.Why();
  } else if (!FLoggedIn && FContext.Now() >= FLoginDeadline) {
    FEndReason = "no login within " + std::to_string(FContext.Settings.LoginTimeoutMS) + " ms";
  } else {
    FEndReason = AWhy;
  }
}

std::string TSession::Who(std::string_view AUser) const {
  // The user is shown bare, but with the escapes of a value, so that no name can forge a log
  // line; cut, as the line would be anyway.
  return "#" + std::to_string(FId) + " " + FPeer + " " +
         (AUser.empty() ? std::string("-") : PrintableBare(AUser.substr(0, CMaxLogLineLength)));
}

std::string TSession::Who() const {
  return Who(FLoggedIn ? std::string_view(FUser) : std::string_view());
}

void TSession::LogRequest(std::string_view ACommand, uint32_t ACode, std::string_view AText,
                          TLogLevel ALevel) {
  // Before a login a peer is nobody: what it asks is not written, only what became of its
  // logins (QuietLine) and how it ended (the server's).
  if (!FLoggedIn || !FContext.Log.Writes(ALevel)) {
    return;
  }
  // Values are quoted; the command and the keys are shown bare, but with the same escapes, so
  // that no byte a client sends can forge a log line. The line is cut anyway, so no more of a
  // value is escaped than can show.
  const auto cut = [](std::string_view AValue) { return AValue.substr(0, CMaxLogLineLength); };
  // The outcome comes before the parameters, so that a line cut to its length keeps it.
  std::string line = Who() + " " + PrintableBare(cut(ACommand)) + " -> " + std::to_string(ACode);
  if (!AText.empty()) {
    line += " ";
    line += cut(AText);
  }
  line += ";";
  // Every parameter a client sent, except the password's digest: a digest is as good as the
  // password to anyone who reads the log.
  ForEachLine(FHeader, [&](std::string_view AHeaderLine) {
    const auto name = NameOf(AHeaderLine);
    if (name && !SameText(*name, CSCOMMAND) && !SameText(*name, CSPASSWORD)) {
      line += ' ';
      line += PrintableBare(cut(*name));
      line += '=';
      line += Printable(cut(ValueOf(AHeaderLine)));
    }
    return line.size() <= CMaxLogLineLength;
  });
  FContext.Log.Line(ALevel, line);
}

bool TSession::QuietLine(const std::string& AText) {
  if (FContext.Quiet == nullptr) {
    FContext.Log.Line(TLogLevel::Debug, AText);
    return FContext.Log.Writes(TLogLevel::Debug);
  }
  int64_t budget = LogBudget();
  const bool written = FContext.Quiet->Line(AText, budget, FContext.Now());
  FLogSpent = static_cast<int64_t>(FReader.Received()) - budget;
  return written;
}

void TSession::LogTransfer(std::string_view AService, std::string_view AResult, int64_t ABytes,
                           TClock::time_point AStart, std::string_view APath) {
  // The name goes last: a line cut to its length loses the end of a long name, not the
  // figures. A transfer that did not complete is one that failed.
  FContext.Log.Line(AResult == "complete" ? TLogLevel::Info : TLogLevel::Error,
                    Who(FUser) + " transfer " + std::string(AService) + " " + std::string(AResult) +
                        " " + std::to_string(ABytes) + " bytes " +
                        std::to_string(MilliSecondsBetween(AStart, FContext.Now())) + " ms " +
                        Printable(APath));
}

// ---- Session -------------------------------------------------------------------------------

bool TSession::Login() {
  const std::string_view name = CSUPLOADCMD[ucLogin];
  const std::string_view user = Value(CSUSERNAME);
  const std::string_view digest = Value(CSPASSWORD);
  std::shared_ptr<const TUsers> users;
  uint64_t generation = 0;
  bool lockedOut = FContext.Guard.IsLockedOut(FPeer);
  bool lockStarted = false;
  if (!lockedOut) {
    switch (CheckLogin(user, digest, users, generation, lockStarted)) {
    case TVerdict::Right:
      return LoggedIn(user, users, generation);
    case TVerdict::Ended:
      return false;
    case TVerdict::LockedOut:
      lockedOut = true;
      break;
    case TVerdict::Wrong:
      break;
    }
  }
  // A refused login also ends an earlier one: the session is not left to the old user.
  if (FUpload) {
    CloseUpload(TakeUpload(), TUploadResult::BrokenOff, "a login was refused");
  }
  LogOut();
  ++FRefusedLogins;
  if (lockStarted) {
    const auto minutes = [](TClock::duration ADuration) {
      return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(ADuration).count());
    };
    const TLoginGuard::TLimits& limits = FContext.Guard.Limits();
    FContext.Log.Line(TLogLevel::Error,
                      "address " + FPeer + ": " + std::to_string(limits.RefusalLimit) +
                          " refused logins within " + minutes(limits.Window) +
                          " minutes, the last for UserName=" + Printable(user.substr(0, 32)) +
                          "; its logins are refused for " + minutes(limits.Lockout) + " minutes");
  }
  // The user's name, cut short: a name as long as the packet allows would make the line
  // cost more than the login brought.
  const std::string tried = Printable(user.substr(0, 32));
  if (!QuietLine(Who() + " login refused: UserName=" + tried) && FContext.Quiet != nullptr) {
    FContext.Quiet->Count(TQuietLog::TEvent::RefusedLogin, FPeer, FContext.Now(), tried);
  }
  // Each guess costs the guesser the delay too.
  if (FContext.Settings.LoginFailDelayMS > 0 &&
      !FContext.Stop.Sleep(FContext.Settings.LoginFailDelayMS)) {
    FEndReason = FContext.Stop.Why();
    return false;
  }
  const TReply refusal{CIUSERNOTEXISTORPASSWORDERROR,
                       lockedOut ? "too many refused logins from this address; try again later"
                                 : "unknown user or wrong password",
                       {}};
  if (!Answer(name, refusal)) {
    return false;
  }
  if (FRefusedLogins >= FContext.Settings.MaxRefusedLogins) {
    FEndReason = std::to_string(FRefusedLogins) + " refused logins";
    return false;
  }
  return true;
}

TSession::TVerdict TSession::CheckLogin(std::string_view AUser, std::string_view ADigest,
                                        std::shared_ptr<const TUsers>& AUsers,
                                        uint64_t& AGeneration, bool& ALockStarted) {
  // The generation before the accounts: a reload in between makes the session check again.
  AGeneration = FContext.Users.Generation();
  AUsers = FContext.Users.Get();
  // A login that passed before costs neither a turn nor a slow check: a client's pool of
  // sessions logs in at the cost of one.
  if (AUsers->Remembered(AUser, ADigest)) {
    FCheckNote = "known login";
    return TVerdict::Right;
  }
  // A session that is logged in already and logs in again has the login time-out from now.
  const TClock::time_point deadline =
      FLoggedIn ? FContext.Now() + std::chrono::milliseconds(FContext.Settings.LoginTimeoutMS)
                : FLoginDeadline;
  if (!Waited(FContext.Guard.BeginCheck(FPeer, deadline, FContext.Stop))) {
    return TVerdict::Ended;
  }
  struct TEndCheck {
    TLoginGuard& Guard;
    const std::string& Address;
    ~TEndCheck() { Guard.EndCheck(Address); }
  } const endCheck{FContext.Guard, FPeer};
  // The login checked meanwhile from this address may have been this one (the other
  // sessions of a pool), or may have locked the address out.
  AGeneration = FContext.Users.Generation();
  AUsers = FContext.Users.Get();
  if (AUsers->Remembered(AUser, ADigest)) {
    FCheckNote = "known login";
    return TVerdict::Right;
  }
  if (FContext.Guard.IsLockedOut(FPeer)) {
    return TVerdict::LockedOut;
  }
  if (!WaitForTurn(deadline)) {
    return TVerdict::Ended;
  }
  // While a slow check waits for its place and runs, the connection keeps its own: see
  // Admission.h.
  const bool slow = AUsers->IsSlow(AUser);
  if (slow && FContext.Admission != nullptr) {
    FContext.Admission->Checking(FId, true);
  }
  // A right login stays in the check until it is logged in (TAdmission::LogIn): in between,
  // a newcomer could take its place.
  struct TChecked {
    TAdmission* Admission;
    int Id;
    bool Right = false;
    ~TChecked() {
      if (Admission != nullptr && !Right) {
        Admission->Checking(Id, false);
      }
    }
  } checked{slow ? FContext.Admission : nullptr, FId};
  TLoginGuard::TWait slot = TLoginGuard::TWait::Ready;
  const TClock::time_point asked = FContext.Now();
  if (slow) {
    slot = FContext.Guard.TakeSlot(deadline, FContext.Stop);
  }
  const TClock::time_point started = FContext.Now();
  bool right = false;
  if (slot == TLoginGuard::TWait::Ready) {
    struct TRelease {
      TLoginGuard* Guard;
      ~TRelease() {
        if (Guard != nullptr) {
          Guard->ReleaseSlot();
        }
      }
    } const release{slow ? &FContext.Guard : nullptr};
    try {
      right = AUsers->Check(AUser, ADigest);
    } catch (const std::exception& e) {
      FEndReason = std::string("the login could not be checked: ") + e.what();
      FContext.Log.Line(TLogLevel::Error, Who(AUser) + " " + FEndReason);
      return TVerdict::Ended;
    }
  }
  if (!Waited(slot)) {
    return TVerdict::Ended;
  }
  if (right) {
    checked.Right = true;
    // What the check cost, for whoever chooses the parameters of the lines.
    if (slow) {
      const int64_t waited = MilliSecondsBetween(asked, started);
      FCheckNote = "password checked in " +
                   std::to_string(MilliSecondsBetween(started, FContext.Now())) + " ms" +
                   (waited > 0 ? " after " + std::to_string(waited) + " ms in line" : "");
    } else {
      FCheckNote = "old md5 line";
    }
    return TVerdict::Right;
  }
  // Counted before the next login of the address may be checked (that one waits for its
  // turn), and before the connection leaves the check (a suspect's place is the first to go).
  ALockStarted = FContext.Guard.Refused(FPeer);
  return TVerdict::Wrong;
}

bool TSession::Waited(TLoginGuard::TWait AWait) {
  switch (AWait) {
  case TLoginGuard::TWait::Ready:
    return true;
  case TLoginGuard::TWait::Stopped:
    FEndReason = FContext.Stop.Why();
    return false;
  case TLoginGuard::TWait::TimedOut:
    break;
  }
  FEndReason = "no login within " + std::to_string(FContext.Settings.LoginTimeoutMS) +
               " ms: its check behind the logins of others came later";
  return false;
}

bool TSession::WaitForTurn(TClock::time_point ADeadline) {
  for (;;) {
    const TClock::time_point turn = FContext.Guard.Turn(FPeer);
    const TClock::time_point now = FContext.Now();
    if (turn <= now) {
      return true;
    }
    const bool late = turn > ADeadline;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>((late ? ADeadline : turn) - now);
    if (!FContext.Stop.Sleep(wait.count())) {
      FEndReason = FContext.Stop.Why();
      return false;
    }
    if (late) {
      FEndReason = "no login within " + std::to_string(FContext.Settings.LoginTimeoutMS) +
                   " ms: its turn behind the refused logins of others came later";
      return false;
    }
  }
}

bool TSession::LoggedIn(std::string_view AUser, std::shared_ptr<const TUsers> AUsers,
                        uint64_t AGeneration) {
  const std::string_view name = CSUPLOADCMD[ucLogin];
  if (FContext.Admission != nullptr) {
    switch (FContext.Admission->LogIn(FId, std::string(AUser))) {
    case TAdmission::TLogin::Done:
      break;
    case TAdmission::TLogin::Gone:
      // A newer connection took this one's place while the login was checked.
      FEndReason = "made room for a newer connection";
      return false;
    case TAdmission::TLogin::TooMany: {
      // The password was right: the account holder learns why, and the log tells whose.
      const std::string why = Printable(AUser) + " has " +
                              std::to_string(FContext.Admission->Limits().MaxSessionsPerUser) +
                              " sessions open, as many as one user may have";
      FContext.Log.Line(TLogLevel::Info, Who(AUser) + " login refused: " + why);
      if (FUpload) {
        CloseUpload(TakeUpload(), TUploadResult::BrokenOff, "a login was refused");
      }
      LogOut();
      if (Answer(name, {CIUNKNOWERROR, why + "; try again when one has ended", {}})) {
        FEndReason = why;
      }
      return false;
    }
    }
  }
  // An open upload writes the partial of the user who opened it, and of no one else.
  if (FUpload && AUser != FUser) {
    CloseUpload(TakeUpload(), TUploadResult::BrokenOff, "another user logged in");
  }
  // The account's home, if it has one, is all the session sees from now on.
  FHome.reset();
  const TAccount* account = AUsers->Find(AUser);
  if (account != nullptr && !account->Home.empty()) {
    TResult<std::unique_ptr<TRootDir>> home = FContext.Root.Home(account->Home);
    if (!home) {
      // The password was right: the account holder learns that it is not theirs to mend.
      FContext.Log.Line(TLogLevel::Error, Who(AUser) + " login refused: " + home.Failure().Text);
      if (FUpload) {
        CloseUpload(TakeUpload(), TUploadResult::BrokenOff, "a login was refused");
      }
      LogOut();
      if (Answer(name, {CIUNKNOWERROR,
                        "the account's home cannot be opened; ask the server's "
                        "administrator",
                        {}})) {
        FEndReason = "the home of " + Printable(AUser) + " cannot be opened";
      }
      return false;
    }
    FHome = std::move(home.Value());
  }
  FLoggedIn = true;
  FEverLoggedIn = true;
  FWriter.SetLatest(TClock::time_point::max());
  FUser = AUser;
  FLoginUsers = std::move(AUsers);
  FUsersGeneration = AGeneration;
  return Answer(name,
                TReply::Noted(std::string(FService == sfUpload ? "upload" : "download") +
                              " service, " + FCheckNote),
                TLogLevel::Info);
}

void TSession::LogOut() {
  if (FLoggedIn && FContext.Admission != nullptr) {
    FContext.Admission->LogOut(FId);
  }
  FLoggedIn = false;
  FUser.clear();
  FLoginUsers.reset();
  FHome.reset();
}

const TRootDir& TSession::Root() const {
  return FHome ? *FHome : FContext.Root;
}

TSession::TReply TSession::Listing(bool ADirectories) {
  // "Dir" names its directory "ParentDir", "FileList" names it "DirName".
  TOpenedDir dir = Root().OpenDir(Value(ADirectories ? CSPARENTDIR : CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Failed(dir.Failure);
  }
  const auto entries = ListDirectory(std::move(dir.Fd), ADirectories);
  if (!entries) {
    return {CIDIRNOTEXIST, entries.Failure(), {}};
  }
  TReply reply;
  for (const TEntry& entry : *entries) {
    reply.Lines.push_back(Line(CSITEM, ADirectories ? entry.Name
                                                    : entry.Name + std::string(CSTXTSEPERATOR) +
                                                          std::to_string(entry.Size)));
  }
  return reply;
}

TSession::TReply TSession::MakeOrRemoveDir(bool ACreate) {
  auto components = SplitDirPath(Value(CSPARENTDIR));
  if (!components) {
    return Failed(RefusedName("directory", Value(CSPARENTDIR)));
  }
  const auto below = SplitDirPath(Value(CSDIRNAME));
  if (!below || below->empty()) {
    return Failed(RefusedName("directory", Value(CSDIRNAME)));
  }
  components->insert(components->end(), below->begin(), below->end());
  const std::string last(components->back());
  components->pop_back();
  const TOpenedDir parent = Root().OpenDir(*components);
  if (!parent.Fd.Valid()) {
    return Failed(parent.Failure);
  }
  if (ACreate) {
    if (::mkdirat(parent.Fd.Get(), last.c_str(), 0755) == 0) {
      return {};
    }
    const int error = errno;
    if (error == ENAMETOOLONG) {
      return Failed(RefusedName("directory", last));
    }
    return {CICREATEDIRERROR, Printable(last) + ": " + SystemError(error), {}};
  }
  if (::unlinkat(parent.Fd.Get(), last.c_str(), AT_REMOVEDIR) == 0) {
    return {};
  }
  const int error = errno;
  if (error == ENOTEMPTY || error == EEXIST) {
    if (const auto removed = RemoveDirOfPartials(parent.Fd.Get(), last, FContext.Marks)) {
      return TReply::Noted("with " + std::to_string(*removed) + " partial upload(s) in it");
    }
  }
  const uint32_t code = error == ENOENT || error == ENOTDIR ? CIDIRNOTEXIST : CIDELETEDIRERROR;
  return {code, Printable(last) + ": " + SystemError(error), {}};
}

TSession::TReply TSession::DeleteFile() {
  std::vector<std::string> names;
  ForEachLine(FHeader, [&](std::string_view ALine) {
    const auto name = NameOf(ALine);
    if (name && SameText(*name, CSITEM)) {
      names.emplace_back(ValueOf(ALine));
    }
    return true;
  });
  // All names are judged before the first file goes, so a refused request deletes nothing.
  for (const std::string& name : names) {
    if (!IsBareName(name)) {
      return Failed(RefusedName("file", name));
    }
  }
  const TOpenedDir dir = Root().OpenDir(Value(CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Failed(dir.Failure);
  }
  TReply reply;
  const auto fail = [&](uint32_t ACode, const std::string& AName, const std::string& AWhy) {
    if (reply.Code == CISUCCESSCODE) {
      reply.Code = ACode;
    } else {
      reply.Message += "; ";
    }
    reply.Message += Printable(AName) + ": " + AWhy;
  };
  for (const std::string& name : names) {
    // The user's own partial of the name goes too, unless an upload is writing it.
    const auto key = MarkKey(dir.Fd.Get(), name);
    const bool partialRemoved =
        key && !FContext.Marks.IsMarked(*key) && DropPartialOf(dir.Fd.Get(), FUser, name);
    struct stat info {};
    if (::fstatat(dir.Fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        fail(CIDELETEFILEFAILED, name, SystemError(errno));
      } else if (!partialRemoved) {
        fail(CIFILENOTEXIST, name, SystemError(ENOENT));
      }
    } else if (S_ISDIR(info.st_mode)) {
      fail(CIDELETEFILEFAILED, name, "is a directory");
    } else if (::unlinkat(dir.Fd.Get(), name.c_str(), 0) != 0) {
      fail(CIDELETEFILEFAILED, name, SystemError(errno));
    }
  }
  return reply;
}

// ---- Upload --------------------------------------------------------------------------------

TSession::TReply TSession::Upload() {
  // An upload left open by this session ends here, so that its mark cannot block this one.
  if (FUpload) {
    CloseUpload(TakeUpload(), TUploadResult::BrokenOff, "the next Upload came first");
  }
  const std::string name(Value(CSFILENAME));
  if (!IsBareName(name)) {
    return Failed(RefusedName("file", name));
  }
  TOpenedDir dir = Root().OpenDir(Value(CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Failed(dir.Failure);
  }
  // What is under the name now is replaced only by a regular file of the same kind, and
  // only at "Eof"; a directory, a symbolic link or a device is refused at once.
  struct stat target {};
  if (::fstatat(dir.Fd.Get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) {
      return {CIPARAMETERERROR, "symbolic links are not followed: " + Printable(name), {}};
    }
    if (!S_ISREG(target.st_mode)) {
      return {CINOTOPENFILE, Printable(name) + ": not a regular file", {}};
    }
  } else if (errno == ENAMETOOLONG) {
    return Failed(RefusedName("file", name));
  } else if (errno != ENOENT) {
    return {CINOTOPENFILE, Printable(name) + ": " + SystemError(errno), {}};
  }
  auto key = MarkKey(dir.Fd.Get(), name);
  if (!key) {
    return {CINOTOPENFILE, "cannot look at the directory: " + SystemError(errno), {}};
  }
  TUpload upload;
  if (!FContext.Marks.TryMark(std::move(*key), upload.Mark)) {
    return {CIFILEINUSEING, Printable(name) + ": another upload of it is open", {}};
  }
  TResult<TPartialUpload, std::string> partial =
      TPartialUpload::Open(std::move(dir.Fd), name, FUser);
  if (!partial) {
    return {CINOTOPENFILE, Printable(name) + ": " + partial.Failure(), {}};
  }
  upload.Partial = std::move(partial.Value());
  const int64_t size = upload.Partial.Size();
  upload.Path = JoinPath(Value(CSDIRNAME), name);
  upload.Start = FContext.Now();
  upload.LastPayload = upload.Start;
  FUpload = std::move(upload);
  return {CISUCCESSCODE, {}, {Line(CSFILESIZE, std::to_string(size))}};
}

void TSession::Data(uint32_t APayloadLength) {
  if (!FLoggedIn || !FUpload) {
    if (!FReader.Skip(APayloadLength)) {
      ReadFailed();
    }
    FDroppedBytes += APayloadLength;
    return;
  }
  // The payload is the upload's progress: it has until the packet's own deadline.
  ArmDeadline(FPacketDeadline, true, false);
  TUpload& upload = *FUpload;
  const bool read = FReader.Stream(APayloadLength, [&](const char* AData, size_t ACount) {
    // After a failed write nothing more is written: the file would get a hole of lost bytes.
    if (!upload.WriteError.empty()) {
      return false;
    }
    if (!upload.Partial.Append(AData, ACount)) {
      upload.WriteError = SystemError(errno);
      return false;
    }
    upload.Received += static_cast<int64_t>(ACount);
    return true;
  });
  if (!read) {
    ReadFailed();
  } else if (APayloadLength > 0) {
    upload.LastPayload = FContext.Now();
  }
}

TSession::TReply TSession::Eof() {
  if (!FUpload) {
    return {CINOTOPENFILE, "no upload is open", {}};
  }
  // "Eof" ends the upload whatever it answers. The upload leaves the session first and the
  // answer is made from it while it lives: only then is it closed, so no answer can hold a
  // view of a closed upload.
  TUpload upload = TakeUpload();
  TEnding ending = FinishUpload(upload);
  CloseUpload(std::move(upload), ending.Result, ending.Note);
  return std::move(ending.Reply);
}

TSession::TEnding TSession::FinishUpload(TUpload& AUpload) const {
  const auto kept = [](TReply AReply, std::string ANote) {
    return TEnding{std::move(AReply), TUploadResult::Kept, std::move(ANote)};
  };
  const auto expected = Number(Value(CSFILESIZE));
  if (!expected) {
    return kept({CIPARAMETERERROR, "FileSize is not a number", {}}, "FileSize is not a number");
  }
  const int64_t size = AUpload.Partial.Size();
  if (size < 0) {
    const std::string why = "cannot look at the partial: " + SystemError(errno);
    return kept({CIFILESIZEERROR, why, {}}, why);
  }
  const std::string held = "the server holds " + std::to_string(size) + " bytes of it (" +
                           std::to_string(AUpload.Received) + " from this upload)";
  if (!AUpload.WriteError.empty()) {
    return kept(
        {CIFILESIZEERROR, "writing the file failed (" + AUpload.WriteError + "); " + held, {}},
        "writing failed: " + AUpload.WriteError);
  }
  if (size > *expected) {
    // It can never become a file of that size: the next attempt starts over.
    AUpload.Partial.Drop();
    return {{CIFILESIZEERROR,
             held + ", more than " + std::to_string(*expected) + "; they are discarded",
             {}},
            TUploadResult::Discarded,
            "longer than the " + std::to_string(*expected) + " bytes announced"};
  }
  if (size < *expected) {
    return kept(
        {CIFILESIZEERROR,
         held + ", not " + std::to_string(*expected) + "; the next upload continues after them",
         {}},
        std::to_string(*expected - size) + " bytes missing");
  }
  // The file first, then the rename, then the directory: a failure before the rename keeps
  // the partial for the next upload; one after it leaves the file in place, not known to be
  // on disk.
  using TStep = TPartialUpload::TPlaceFailure::TStep;
  const auto placed = AUpload.Partial.PutInPlace(FContext.Settings.Fsync);
  if (!placed) {
    const TPartialUpload::TPlaceFailure& failure = placed.Failure();
    switch (failure.Step) {
    case TStep::FlushDir:
      return {{CIFILESIZEERROR, failure.Text, {}}, TUploadResult::Failed, failure.Text};
    case TStep::Rename: {
      const std::string why = Printable(AUpload.Partial.Name()) + ": " + failure.Text;
      return kept({CINOTOPENFILE, why, {}}, why);
    }
    case TStep::FlushFile:
      break;
    }
    return kept({CIFILESIZEERROR, failure.Text, {}}, failure.Text);
  }
  return {{}, TUploadResult::Complete, {}};
}

TSession::TUpload TSession::TakeUpload() {
  TUpload upload = std::move(*FUpload);
  FUpload.reset();
  return upload;
}

void TSession::CloseUpload(TUpload AUpload, TUploadResult AResult, std::string_view ANote) {
  // An empty partial holds nothing to continue: an upload whose source could not be read
  // leaves no trace.
  if (AResult != TUploadResult::Complete && AResult != TUploadResult::Discarded) {
    AUpload.Partial.DropIfEmpty();
  }
  const char* word = "";
  switch (AResult) {
  case TUploadResult::Complete:
    word = "complete";
    break;
  case TUploadResult::Discarded:
    word = "discarded";
    break;
  case TUploadResult::Kept:
    word = "kept";
    break;
  case TUploadResult::Failed:
    word = "failed";
    break;
  case TUploadResult::BrokenOff:
    word = "broken off";
    break;
  }
  const std::string result = ANote.empty() ? word : std::string(word) + ": " + std::string(ANote);
  const int64_t received = AUpload.Received;
  const TClock::time_point start = AUpload.Start;
  const std::string path = std::move(AUpload.Path);
  {
    // The file is free before the line says that the upload ended: whoever reads the log
    // and comes back for the file at once must not find it still taken.
    const TUpload ended = std::move(AUpload);
  }
  LogTransfer("upload", result, received, start, path);
}

// ---- Download ------------------------------------------------------------------------------

bool TSession::Download() {
  const std::string_view command = CSDOWNLOADCMD[dcDownload];
  const std::string name(Value(CSFILENAME));
  if (!IsBareName(name)) {
    return Answer(command, Failed(RefusedName("file", name)));
  }
  const auto offset = Number(Value(CSFILESIZE));
  const auto packetSize = Number(Value(CSPACKETSIZE));
  if (!offset || *offset < 0) {
    return Answer(command, {CIPARAMETERERROR, "FileSize is not a position", {}});
  }
  if (!packetSize || *packetSize < 0 || *packetSize > CMaxPayloadLength) {
    return Answer(
        command,
        {CIPARAMETERERROR, "PacketSize must be 0 to " + std::to_string(CMaxPayloadLength), {}});
  }
  const TOpenedDir dir = Root().OpenDir(Value(CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Answer(command, Failed(dir.Failure));
  }
  const TUniqueFd file(
      ::openat(dir.Fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) {
    const int error = errno;
    const uint32_t code = error == ENOENT  ? CIFILENOTEXIST
                          : error == ELOOP ? static_cast<uint32_t>(CIPARAMETERERROR)
                                           : CINOTOPENFILE;
    const std::string why = error == ELOOP ? "symbolic links are not followed" : SystemError(error);
    return Answer(command, {code, Printable(name) + ": " + why, {}});
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Answer(command, {CINOTOPENFILE, Printable(name) + ": not a regular file", {}});
  }
  if (*offset > info.st_size) {
    return Answer(command, {CIFILESIZEERROR,
                            "position " + std::to_string(*offset) + " is beyond the end (" +
                                std::to_string(info.st_size) + " bytes)",
                            {}});
  }
  const int64_t count = info.st_size - *offset;
  const auto size = static_cast<uint32_t>(*packetSize != 0 ? *packetSize : CDefaultPacketSize);
  const std::string path = JoinPath(Value(CSDIRNAME), name);
  const TClock::time_point start = FContext.Now();
  LogRequest(command, CISUCCESSCODE, "sending " + std::to_string(count) + " bytes",
             TLogLevel::Debug);
  // The acceptance and the announcement leave together.
  const std::string answers =
      ReplyPacket(CISUCCESSCODE, {}, {}) +
      ReplyPacket(CISUCCESSCODE, {}, {Line(CSFILESIZE, std::to_string(count))});
  if (!FWriter.Send(answers, count > 0)) {
    SendFailed(FWriter.LastError());
    LogTransfer("download", "broken off: " + FEndReason, 0, start, path);
    return false;
  }
  const auto sent = FWriter.SendFileAsPackets(file.Get(), *offset, count, size);
  if (!sent) {
    const std::string& error = sent.Failure().Text;
    FEndReason = "download of " + Printable(name) + " broken off: " + error;
    LogTransfer("download", "broken off: " + error, sent.Failure().Sent, start, path);
    return false;
  }
  LogTransfer("download", "complete", *sent, start, path);
  return true;
}

} // namespace ostrell::server
