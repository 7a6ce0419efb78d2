#include "server/Users.h"

#include "ostrell/services/md5.h"
#include "platform/LocalDirs.h"
#include "server/SocketIO.h"
#include "server/UniqueFd.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace ostrell::server {

namespace {

constexpr size_t CDigestLength = 32;
constexpr size_t CMaxPasswordLength = 4096;

bool IsHexDigest(std::string_view AText) {
  if (AText.size() != CDigestLength) {
    return false;
  }
  for (const char c : AText) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view AText) {
  std::string text(AText);
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string ModeText(const struct stat& AInfo) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(AInfo.st_mode & 07777));
  return mode;
}

std::string OpenToOthers(const struct stat& AInfo, const std::string& APath) {
  return "the users file " + APath + " is open to group or others (mode " + ModeText(AInfo) +
         "); make it private with: chmod 600 " + APath;
}

// What a users file must look like whoever owns it: it holds password equivalents, and
// anyone who can read it can log in as anyone. Group read is allowed to a file of root only:
// the way root hands the file to a service account.
TResult<void> CheckMode(const struct stat& AInfo, const std::string& APath) {
  if (!S_ISREG(AInfo.st_mode)) {
    return LocalFailure("the users file " + APath + " is not a regular file");
  }
  const bool groupMayRead = AInfo.st_uid == 0 && (AInfo.st_mode & (S_IWGRP | S_IXGRP)) == 0;
  if ((AInfo.st_mode & S_IRWXO) != 0 || ((AInfo.st_mode & S_IRWXG) != 0 && !groupMayRead)) {
    return LocalFailure(OpenToOthers(AInfo, APath));
  }
  return {};
}

bool ReadAll(int AFd, std::string& AText) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(AFd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    AText.append(buffer.data(), static_cast<size_t>(got));
  }
}

} // namespace

TResult<std::unique_ptr<TUsers>> TUsers::Load(const std::string& APath) {
  // O_NONBLOCK: a FIFO in its place must not hang the server in open.
  const TUniqueFd fd(::open(APath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    return LocalFailure("cannot open the users file " + APath + ": " + SystemErrorText(errno),
                        errno);
  }
  if (TResult<void> access = CheckUsersFileAccess(info, ::geteuid(), ::getegid(), APath); !access) {
    return access.Failure();
  }
  std::string text;
  if (!ReadAll(fd.Get(), text)) {
    return LocalFailure("cannot read the users file " + APath + ": " + SystemErrorText(errno),
                        errno);
  }
  // A file written in place while it was read holds a part of each version.
  struct stat after {};
  if (::fstat(fd.Get(), &after) != 0 || after.st_size != info.st_size ||
      static_cast<off_t>(text.size()) != info.st_size ||
      after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
    return LocalFailure("the users file " + APath + " changed while it was read");
  }
  return Parse(text, APath);
}

TResult<std::unique_ptr<TUsers>> TUsers::Parse(std::string_view AText, const std::string& ASource) {
  auto users = std::make_unique<TUsers>();
  size_t lineNumber = 0;
  while (!AText.empty()) {
    ++lineNumber;
    const size_t end = AText.find('\n');
    std::string_view line = AText.substr(0, end);
    AText.remove_prefix(end == std::string_view::npos ? AText.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::string where = ASource + ":" + std::to_string(lineNumber);
    const size_t colon = line.find(':');
    // The digest is not quoted back: it is as good as the password.
    if (colon == std::string_view::npos || !IsValidUserName(line.substr(0, colon)) ||
        !IsHexDigest(line.substr(colon + 1))) {
      return LocalFailure(where + ": expected name:md5hex (32 hexadecimal digits)");
    }
    if (!users->FDigests.emplace(line.substr(0, colon), Lower(line.substr(colon + 1))).second) {
      return LocalFailure(where + ": the user " + std::string(line.substr(0, colon)) +
                          " appears twice");
    }
  }
  return users;
}

bool TUsers::Check(std::string_view AUser, std::string_view ADigest) const {
  // The same comparison runs for an unknown user, so that the time taken does not tell
  // which user names exist.
  static const std::string CNobody(CDigestLength, '-');
  const auto found = FDigests.find(AUser);
  const std::string& expected = found != FDigests.end() ? found->second : CNobody;
  const std::string given = Lower(ADigest);
  const bool same = given.size() == CDigestLength &&
                    CRYPTO_memcmp(given.data(), expected.data(), CDigestLength) == 0;
  return same && found != FDigests.end();
}

bool TUsers::Contains(std::string_view AUser) const {
  return FDigests.contains(AUser);
}

TResult<void> CheckUsersFileAccess(const struct stat& AInfo, uid_t AUid, gid_t AGid,
                                   const std::string& APath) {
  const bool own = AInfo.st_uid == AUid;
  // A service account reads a file that root keeps for its group; root itself shares none.
  const bool rootsForGroup = AInfo.st_uid == 0 && AUid != 0 && AInfo.st_gid == AGid;
  if (S_ISREG(AInfo.st_mode) && !own && !rootsForGroup) {
    const std::string uid = std::to_string(AUid);
    return LocalFailure(
        "the users file " + APath + " belongs to uid " + std::to_string(AInfo.st_uid) +
        ", not to uid " + uid + " that the server runs as; give it to the server's user (chown " +
        uid + " " + APath + ") or to root with the server's group and mode 0640 (chown 0:" +
        std::to_string(AGid) + " " + APath + " && chmod 640 " + APath + ")");
  }
  if (TResult<void> mode = CheckMode(AInfo, APath); !mode) {
    return mode;
  }
  if (own && (AInfo.st_mode & S_IRWXG) != 0) {
    return LocalFailure(OpenToOthers(AInfo, APath));
  }
  return {};
}

// ---- TUserStore ----------------------------------------------------------------------------

TUserStore::TUserStore(std::shared_ptr<const TUsers> AUsers) : FUsers(std::move(AUsers)) {}

std::shared_ptr<const TUsers> TUserStore::Get() const {
  const std::lock_guard lock(FMutex);
  return FUsers;
}

void TUserStore::Set(std::shared_ptr<const TUsers> AUsers) {
  const std::lock_guard lock(FMutex);
  FUsers = std::move(AUsers);
  FGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string ReloadUsers(TUserStore& AStore, const std::string& APath) {
  const std::string refused = "reload refused, the accounts stay as they were: ";
  TResult<std::unique_ptr<TUsers>> loaded = TUsers::Load(APath);
  if (!loaded) {
    return refused + loaded.Failure().Text;
  }
  std::shared_ptr<const TUsers> users = std::move(loaded.Value());
  const size_t running = AStore.Get()->Count();
  if (users->Count() == 0 && running > 0) {
    return refused + "the users file " + APath + " holds no account, the running table " +
           std::to_string(running) + "; a server without accounts takes a restart";
  }
  const size_t count = users->Count();
  AStore.Set(std::move(users));
  return "reloaded " + APath + ": " + std::to_string(count) + " user(s)";
}

bool IsValidUserName(std::string_view AName) {
  if (AName.empty()) {
    return false;
  }
  for (const char c : AName) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// ---- Editing the file ----------------------------------------------------------------------

namespace {

// The users file, locked against other edits, with its text.
struct TLockedFile {
  std::string Path; // the file itself, not a symbolic link to it
  TUniqueFd Fd;
  struct stat Info {};
  std::string Text;
};

TFailure SystemFailure(const std::string& AWhat, const std::string& APath) {
  const int error = errno;
  return LocalFailure(
      "cannot " + AWhat + " the users file " + APath + ": " + SystemErrorText(error), error);
}

// Opens and locks the file. An edit replaces the file by a rename, so a lock on a file that
// was replaced meanwhile protects nothing: then it starts over with the new file.
TResult<TLockedFile> LockUsersFile(const std::string& APath, bool ACreate) {
  TLockedFile file;
  file.Path = APath;
  char resolved[PATH_MAX];
  if (::realpath(APath.c_str(), resolved) != nullptr) {
    file.Path = resolved;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    file.Fd.Reset(::open(file.Path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC | (ACreate ? O_CREAT : 0), 0600));
    if (!file.Fd.Valid()) {
      return SystemFailure("open", APath);
    }
    if (::flock(file.Fd.Get(), LOCK_EX) != 0) {
      return SystemFailure("lock", APath);
    }
    struct stat current {};
    if (::fstat(file.Fd.Get(), &file.Info) != 0) {
      return SystemFailure("look at", APath);
    }
    if (::stat(file.Path.c_str(), &current) != 0 || current.st_dev != file.Info.st_dev ||
        current.st_ino != file.Info.st_ino) {
      continue;
    }
    if (TResult<void> mode = CheckMode(file.Info, APath); !mode) {
      return mode.Failure();
    }
    file.Text.clear();
    if (!ReadAll(file.Fd.Get(), file.Text)) {
      return SystemFailure("read", APath);
    }
    return file;
  }
  return LocalFailure("the users file " + APath + " keeps being replaced; try again");
}

// Writes AText beside the file and renames it over the file, with the file's owner, group
// and mode, flushed to disk with its directory.
TResult<void> ReplaceUsersFile(const TLockedFile& AFile, const std::string& AText) {
  const std::string& path = AFile.Path;
  std::string temporary = path + ".XXXXXX";
  const TUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    return LocalFailure("cannot create a file beside the users file " + path + ": " +
                        SystemErrorText(errno));
  }
  const auto fail = [&](const std::string& AWhat) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return LocalFailure("cannot " + AWhat + " " + temporary + ": " + SystemErrorText(error), error);
  };
  struct stat created {};
  if (::fstat(fd.Get(), &created) != 0) {
    return fail("look at");
  }
  if ((created.st_uid != AFile.Info.st_uid || created.st_gid != AFile.Info.st_gid) &&
      ::fchown(fd.Get(), AFile.Info.st_uid, AFile.Info.st_gid) != 0) {
    return fail("give the users file's owner and group to");
  }
  // After the owner: a change of owner may clear mode bits.
  if (::fchmod(fd.Get(), AFile.Info.st_mode & 07777) != 0) {
    return fail("set the mode of");
  }
  if (!WriteAll(fd.Get(), AText.data(), AText.size()) || ::fsync(fd.Get()) != 0) {
    return fail("write");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("rename");
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const TUniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Valid()) {
    ::fsync(dirFd.Get());
  }
  return {};
}

// AText with the line of user AName replaced by AReplacement, or left out when that is
// empty. Comments, blank lines and line ends of the other lines stay as they are.
std::string ReplaceLine(std::string_view AText, std::string_view AName,
                        const std::string& AReplacement) {
  std::string result;
  while (!AText.empty()) {
    const size_t end = AText.find('\n');
    const std::string_view whole =
        AText.substr(0, end == std::string_view::npos ? AText.size() : end + 1);
    AText.remove_prefix(whole.size());
    const std::string_view line = whole.substr(0, whole.find_first_of("\r\n"));
    if (line.empty() || line.front() == '#' || line.substr(0, line.find(':')) != AName) {
      result += whole;
    } else if (!AReplacement.empty()) {
      result += AReplacement + "\n";
    }
  }
  return result;
}

// Runs AEdit(users, text) -> the new text, on the locked file, and puts the new text in its
// place.
using TEdit = std::function<TResult<std::string>(const TUsers&, const std::string&)>;

TResult<void> EditUsersFile(const std::string& APath, bool ACreate, const TEdit& AEdit) {
  const TResult<TLockedFile> file = LockUsersFile(APath, ACreate);
  if (!file) {
    return file.Failure();
  }
  const TResult<std::unique_ptr<TUsers>> users = TUsers::Parse(file->Text, APath);
  if (!users) {
    return users.Failure();
  }
  const TResult<std::string> text = AEdit(**users, file->Text);
  if (!text) {
    return text.Failure();
  }
  return ReplaceUsersFile(*file, *text);
}

TResult<void> CheckNewAccount(const std::string& AName, const std::string& APassword) {
  if (!IsValidUserName(AName)) {
    return LocalFailure(
        "the user name must not be empty and must not hold \":\" or control characters");
  }
  if (APassword.empty()) {
    return LocalFailure("an empty password is not accepted");
  }
  return {};
}

} // namespace

TResult<void> AddUser(const std::string& APath, const std::string& AName,
                      const std::string& APassword) {
  if (TResult<void> account = CheckNewAccount(AName, APassword); !account) {
    return account;
  }
  return EditUsersFile(APath, true,
                       [&](const TUsers& AUsers, const std::string& AText) -> TResult<std::string> {
                         if (AUsers.Contains(AName)) {
                           return LocalFailure("the user " + AName + " exists already in " + APath);
                         }
                         std::string text = AText;
                         if (!text.empty() && text.back() != '\n') {
                           text += '\n';
                         }
                         return text + AName + ":" + MD5Hex(APassword) + "\n";
                       });
}

namespace {

// Puts ALine in place of the line of the existing account AName (an empty one removes it).
TResult<void> ReplaceAccount(const std::string& APath, const std::string& AName,
                             const std::string& ALine) {
  return EditUsersFile(APath, false,
                       [&](const TUsers& AUsers, const std::string& AText) -> TResult<std::string> {
                         if (!AUsers.Contains(AName)) {
                           return LocalFailure("there is no user " + AName + " in " + APath);
                         }
                         return ReplaceLine(AText, AName, ALine);
                       });
}

} // namespace

TResult<void> RemoveUser(const std::string& APath, const std::string& AName) {
  return ReplaceAccount(APath, AName, {});
}

TResult<void> ChangePassword(const std::string& APath, const std::string& AName,
                             const std::string& APassword) {
  if (TResult<void> account = CheckNewAccount(AName, APassword); !account) {
    return account;
  }
  return ReplaceAccount(APath, AName, AName + ":" + MD5Hex(APassword));
}

// ---- Reading the password ------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t GInterrupted = 0;

void OnInterrupt(int) {
  GInterrupted = 1;
}

// One line from standard input, without its line end. Reads a byte at a time so that
// nothing after the line is taken from a pipe that others may read on.
TResult<std::string> ReadLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR && GInterrupted == 0) {
      continue;
    }
    if (got < 0) {
      return LocalFailure(GInterrupted != 0
                              ? std::string("interrupted")
                              : "cannot read the password: " + SystemErrorText(errno));
    }
    if (got == 0 || c == '\n') {
      if (got == 0 && line.empty()) {
        return LocalFailure("no password on standard input");
      }
      break;
    }
    if (line.size() == CMaxPasswordLength) {
      return LocalFailure("the password is longer than " + std::to_string(CMaxPasswordLength) +
                          " bytes");
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// Echo off while it lives; the terminal is put back however the read ends, and a signal
// breaks the read off (no SA_RESTART) instead of leaving the terminal silent.
class TNoEcho {
public:
  TNoEcho() {
    FActive = ::tcgetattr(STDIN_FILENO, &FSaved) == 0;
    if (FActive) {
      termios quiet = FSaved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(CSignals); ++i) {
      ::sigaction(CSignals[i], &action, &FActions[i]);
    }
  }
  ~TNoEcho() {
    if (FActive) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &FSaved);
    }
    for (size_t i = 0; i < std::size(CSignals); ++i) {
      ::sigaction(CSignals[i], &FActions[i], nullptr);
    }
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

private:
  static constexpr int CSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  termios FSaved{};
  bool FActive = false;
  struct sigaction FActions[std::size(CSignals)]{};
};

TResult<std::string> Ask(const std::string& APrompt) {
  const TNoEcho noEcho;
  WriteAll(STDERR_FILENO, APrompt.data(), APrompt.size());
  return ReadLine();
}

} // namespace

TResult<std::string> ReadNewPassword(const std::string& AName) {
  if (::isatty(STDIN_FILENO) != 1) {
    return ReadLine();
  }
  TResult<std::string> first = Ask("Password for " + AName + ": ");
  if (!first) {
    return first;
  }
  const TResult<std::string> second = Ask("Repeat the password: ");
  if (!second) {
    return second;
  }
  if (*first != *second) {
    return LocalFailure("the two passwords differ");
  }
  return first;
}

} // namespace ostrell::server
