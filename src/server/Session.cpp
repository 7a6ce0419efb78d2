#include "server/Session.h"

#include "net/Packet.h"
#include "platform/Convert.h"
#include "platform/Exception.h"
#include "platform/NameValue.h"
#include "server/Log.h"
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
std::optional<std::vector<TEntry>> ListDirectory(TUniqueFd ADir, bool ADirectories,
                                                 std::string& AError) {
  const int fd = ADir.Get();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    AError = "cannot list the directory: " + SystemError(errno);
    return std::nullopt;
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

} // namespace

TSession::TSession(int AFd, int AId, const TSessionContext& AContext)
    : FFd(AFd), FId(AId), FContext(AContext), FReader(AFd) {}

std::string TSession::Run() {
  uint8_t flag = 0;
  if (!FReader.Read(&flag, 1)) {
    return "no service flag: " + FReader.LastError();
  }
  if (flag != sfUpload && flag != sfDownload) {
    return "unknown service flag " + std::to_string(flag);
  }
  FService = static_cast<TSocketFlag>(flag);
  FContext.Log.Line("#" + std::to_string(FId) + " service " + GetSocketFlagStr(FService));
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

bool TSession::ReadPacket(uint32_t& APayloadLength) {
  char words[Packet::CLengthWordsSize];
  if (!FReader.Read(words, sizeof words)) {
    FEndReason = FReader.LastError();
    return false;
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
  FHeader.resize(headerLength);
  if (!FReader.Read(FHeader.data(), headerLength)) {
    FEndReason = FReader.LastError();
    return false;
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
    FEndReason = FReader.LastError();
    return false;
  }
  switch (command) {
  case TCommand::None:
    return Answer(name, {CINOEXISTCOMMAND, "unknown command", {}});
  case TCommand::Active:
    return Answer(name, {});
  case TCommand::Login:
    return Answer(name, Login());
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

std::string_view TSession::Value(std::string_view AKey) const {
  return FindValueInText(FHeader, AKey).value_or(std::string_view());
}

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

bool TSession::Answer(std::string_view ACommand, const TReply& AReply) {
  LogRequest(ACommand, AReply.Code, AReply.Message);
  if (!SendAll(FFd, ReplyPacket(AReply.Code, AReply.Message, AReply.Lines))) {
    FEndReason = "send failed: " + SystemError(errno);
    return false;
  }
  return true;
}

void TSession::LogRequest(std::string_view ACommand, uint32_t ACode, std::string_view AText) {
  // Values are quoted; the user, the command and the keys are shown bare, but with the same
  // escapes, so that no byte a client sends can forge a log line.
  const auto bare = [](std::string_view AName) {
    const std::string quoted = Printable(AName);
    return quoted.substr(1, quoted.size() - 2);
  };
  std::string line =
      "#" + std::to_string(FId) + " " + (FLoggedIn ? bare(FUser) : "-") + " " + bare(ACommand);
  // Every parameter a client sent, except the password's digest: a digest is as good as the
  // password to anyone who reads the log.
  ForEachLine(FHeader, [&](std::string_view AHeaderLine) {
    const auto name = NameOf(AHeaderLine);
    if (name && !SameText(*name, CSCOMMAND) && !SameText(*name, CSPASSWORD)) {
      line += ' ';
      line += bare(*name);
      line += '=';
      line += Printable(ValueOf(AHeaderLine));
    }
    return true;
  });
  line += " -> " + std::to_string(ACode);
  if (!AText.empty()) {
    line += " ";
    line += AText;
  }
  FContext.Log.Line(line);
}

// ---- Session -------------------------------------------------------------------------------

TSession::TReply TSession::Login() {
  const std::string_view user = Value(CSUSERNAME);
  // A refused login also ends an earlier one: the session is not left to the old user.
  FLoggedIn = FContext.Users.Check(user, Value(CSPASSWORD));
  FUser = FLoggedIn ? std::string(user) : std::string();
  if (!FLoggedIn) {
    return {CIUSERNOTEXISTORPASSWORDERROR, "unknown user or wrong password", {}};
  }
  return {};
}

TSession::TReply TSession::Listing(bool ADirectories) {
  // "Dir" names its directory "ParentDir", "FileList" names it "DirName".
  TOpenedDir dir = FContext.Root.OpenDir(Value(ADirectories ? CSPARENTDIR : CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Failed(dir.Failure);
  }
  std::string error;
  const auto entries = ListDirectory(std::move(dir.Fd), ADirectories, error);
  if (!entries) {
    return {CIDIRNOTEXIST, error, {}};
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
  const TOpenedDir parent = FContext.Root.OpenDir(*components);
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
  const TOpenedDir dir = FContext.Root.OpenDir(Value(CSDIRNAME));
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
    struct stat info {};
    if (::fstatat(dir.Fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(errno == ENOENT ? CIFILENOTEXIST : CIDELETEFILEFAILED, name, SystemError(errno));
    } else if (S_ISDIR(info.st_mode)) {
      fail(CIDELETEFILEFAILED, name, "is a directory");
    } else if (FContext.Marks.IsMarked({info.st_dev, info.st_ino})) {
      fail(CIFILEINUSEING, name, "an upload is writing it");
    } else if (::unlinkat(dir.Fd.Get(), name.c_str(), 0) != 0) {
      fail(CIDELETEFILEFAILED, name, SystemError(errno));
    }
  }
  return reply;
}

// ---- Upload --------------------------------------------------------------------------------

TSession::TReply TSession::Upload() {
  // An upload left open by this session ends here, so that its mark cannot block this one.
  FUpload.reset();
  const std::string name(Value(CSFILENAME));
  if (!IsBareName(name)) {
    return Failed(RefusedName("file", name));
  }
  const TOpenedDir dir = FContext.Root.OpenDir(Value(CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Failed(dir.Failure);
  }
  // O_NONBLOCK: a FIFO planted under the root must not hang the session in open.
  TUpload upload;
  upload.Fd.Reset(::openat(dir.Fd.Get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0644));
  if (!upload.Fd.Valid()) {
    const int error = errno;
    if (error == ELOOP) {
      return {CIPARAMETERERROR, "symbolic links are not followed: " + Printable(name), {}};
    }
    return {CINOTOPENFILE, Printable(name) + ": " + SystemError(error), {}};
  }
  struct stat info {};
  if (::fstat(upload.Fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {CINOTOPENFILE, Printable(name) + ": not a regular file", {}};
  }
  if (!FContext.Marks.TryMark({info.st_dev, info.st_ino}, upload.Mark)) {
    return {CIFILEINUSEING, Printable(name) + ": another upload is writing it", {}};
  }
  FUpload = std::move(upload);
  return {CISUCCESSCODE, {}, {Line(CSFILESIZE, std::to_string(info.st_size))}};
}

void TSession::Data(uint32_t APayloadLength) {
  if (!FLoggedIn || !FUpload) {
    if (!FReader.Skip(APayloadLength)) {
      FEndReason = FReader.LastError();
    }
    FDroppedBytes += APayloadLength;
    return;
  }
  TUpload& upload = *FUpload;
  const bool read = FReader.Stream(APayloadLength, [&](const char* AData, size_t ACount) {
    // After a failed write nothing more is written: the file would get a hole of lost bytes.
    if (!upload.WriteError.empty()) {
      return false;
    }
    if (!WriteAll(upload.Fd.Get(), AData, ACount)) {
      upload.WriteError = SystemError(errno);
      return false;
    }
    upload.Received += ACount;
    return true;
  });
  if (!read) {
    FEndReason = FReader.LastError();
  }
}

TSession::TReply TSession::Eof() {
  if (!FUpload) {
    return {CINOTOPENFILE, "no upload is open", {}};
  }
  // The upload ends with this request whatever its answer.
  const TUpload upload = std::move(*FUpload);
  FUpload.reset();
  const auto expected = Number(Value(CSFILESIZE));
  if (!expected) {
    return {CIPARAMETERERROR, "FileSize is not a number", {}};
  }
  struct stat info {};
  if (::fstat(upload.Fd.Get(), &info) != 0) {
    return {CIFILESIZEERROR, "cannot look at the file: " + SystemError(errno), {}};
  }
  const std::string held = "the server holds " + std::to_string(info.st_size) + " bytes (" +
                           std::to_string(upload.Received) + " of them from this upload)";
  if (!upload.WriteError.empty()) {
    return {CIFILESIZEERROR, "writing the file failed (" + upload.WriteError + "); " + held, {}};
  }
  if (info.st_size != *expected) {
    return {CIFILESIZEERROR, held + ", not " + std::to_string(*expected), {}};
  }
  return {};
}

// ---- Download ------------------------------------------------------------------------------

bool TSession::Download() {
  const std::string name(Value(CSFILENAME));
  if (!IsBareName(name)) {
    return Answer(CSDOWNLOADCMD[dcDownload], Failed(RefusedName("file", name)));
  }
  const auto offset = Number(Value(CSFILESIZE));
  const auto packetSize = Number(Value(CSPACKETSIZE));
  if (!offset || *offset < 0) {
    return Answer(CSDOWNLOADCMD[dcDownload], {CIPARAMETERERROR, "FileSize is not a position", {}});
  }
  if (!packetSize || *packetSize < 0 || *packetSize > CMaxPayloadLength) {
    return Answer(
        CSDOWNLOADCMD[dcDownload],
        {CIPARAMETERERROR, "PacketSize must be 0 to " + std::to_string(CMaxPayloadLength), {}});
  }
  const TOpenedDir dir = FContext.Root.OpenDir(Value(CSDIRNAME));
  if (!dir.Fd.Valid()) {
    return Answer(CSDOWNLOADCMD[dcDownload], Failed(dir.Failure));
  }
  const TUniqueFd file(
      ::openat(dir.Fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) {
    const int error = errno;
    const uint32_t code = error == ENOENT  ? CIFILENOTEXIST
                          : error == ELOOP ? static_cast<uint32_t>(CIPARAMETERERROR)
                                           : CINOTOPENFILE;
    const std::string why = error == ELOOP ? "symbolic links are not followed" : SystemError(error);
    return Answer(CSDOWNLOADCMD[dcDownload], {code, Printable(name) + ": " + why, {}});
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Answer(CSDOWNLOADCMD[dcDownload],
                  {CINOTOPENFILE, Printable(name) + ": not a regular file", {}});
  }
  if (FContext.Marks.IsMarked({info.st_dev, info.st_ino})) {
    return Answer(CSDOWNLOADCMD[dcDownload],
                  {CIFILEINUSEING, Printable(name) + ": an upload is writing it", {}});
  }
  if (*offset > info.st_size) {
    return Answer(CSDOWNLOADCMD[dcDownload],
                  {CIFILESIZEERROR,
                   "position " + std::to_string(*offset) + " is beyond the end (" +
                       std::to_string(info.st_size) + " bytes)",
                   {}});
  }
  const int64_t count = info.st_size - *offset;
  const auto size = static_cast<uint32_t>(*packetSize != 0 ? *packetSize : CDefaultPacketSize);
  LogRequest(CSDOWNLOADCMD[dcDownload], CISUCCESSCODE,
             "sending " + std::to_string(count) + " bytes");
  // The acceptance and the announcement leave together.
  const std::string answers =
      ReplyPacket(CISUCCESSCODE, {}, {}) +
      ReplyPacket(CISUCCESSCODE, {}, {Line(CSFILESIZE, std::to_string(count))});
  if (!SendAll(FFd, answers, count > 0)) {
    FEndReason = "send failed: " + SystemError(errno);
    return false;
  }
  const std::string error = SendFileAsPackets(FFd, file.Get(), *offset, count, size);
  if (!error.empty()) {
    FEndReason = "download of " + Printable(name) + " broken off: " + error;
    return false;
  }
  return true;
}

} // namespace ostrell::server
