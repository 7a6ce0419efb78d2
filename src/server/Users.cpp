#include "server/Users.h"

#include "server/UniqueFd.h"
#include "services/md5.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The file holds password equivalents: anyone who can read it can log in as anyone.
std::string CheckPrivate(const struct stat& AInfo, const std::string& APath) {
  if ((AInfo.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(AInfo.st_mode & 07777));
    return "the users file " + APath + " is open to group or others (mode " + mode +
           "); make it private with: chmod 600 " + APath;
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

bool WriteAll(int AFd, std::string_view AText) {
  while (!AText.empty()) {
    const ssize_t written = ::write(AFd, AText.data(), AText.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    AText.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

} // namespace

std::unique_ptr<TUsers> TUsers::Load(const std::string& APath, std::string& AError) {
  const TUniqueFd fd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    AError = "cannot open the users file " + APath + ": " + std::strerror(errno);
    return nullptr;
  }
  AError = CheckPrivate(info, APath);
  if (!AError.empty()) {
    return nullptr;
  }
  std::string text;
  if (!ReadAll(fd.Get(), text)) {
    AError = "cannot read the users file " + APath + ": " + std::strerror(errno);
    return nullptr;
  }
  return Parse(text, APath, AError);
}

std::unique_ptr<TUsers> TUsers::Parse(std::string_view AText, const std::string& ASource,
                                      std::string& AError) {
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
      AError = where + ": expected name:md5hex (32 hexadecimal digits)";
      return nullptr;
    }
    if (!users->FDigests.emplace(line.substr(0, colon), Lower(line.substr(colon + 1))).second) {
      AError = where + ": the user " + std::string(line.substr(0, colon)) + " appears twice";
      return nullptr;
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

std::string AddUser(const std::string& APath, const std::string& AName,
                    const std::string& APassword) {
  if (!IsValidUserName(AName)) {
    return "the user name must not be empty and must not hold \":\" or control characters";
  }
  if (APassword.empty()) {
    return "an empty password is not accepted";
  }
  const TUniqueFd fd(::open(APath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    return "cannot open the users file " + APath + ": " + std::strerror(errno);
  }
  std::string error = CheckPrivate(info, APath);
  if (!error.empty()) {
    return error;
  }
  // Two --add-user runs at once must not interleave their lines.
  if (::flock(fd.Get(), LOCK_EX) != 0) {
    return "cannot lock the users file " + APath + ": " + std::strerror(errno);
  }
  std::string text;
  if (!ReadAll(fd.Get(), text)) {
    return "cannot read the users file " + APath + ": " + std::strerror(errno);
  }
  const auto users = TUsers::Parse(text, APath, error);
  if (!users) {
    return error;
  }
  if (users->Contains(AName)) {
    return "the user " + AName + " exists already in " + APath;
  }
  std::string line = !text.empty() && text.back() != '\n' ? "\n" : "";
  line += AName + ":" + MD5Hex(APassword) + "\n";
  if (!WriteAll(fd.Get(), line) || ::fsync(fd.Get()) != 0) {
    return "cannot write the users file " + APath + ": " + std::strerror(errno);
  }
  return {};
}

// ---- Reading the password ------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t GInterrupted = 0;

void OnInterrupt(int) {
  GInterrupted = 1;
}

// One line from standard input, without its line end. Reads a byte at a time so that
// nothing after the line is taken from a pipe that others may read on.
std::optional<std::string> ReadLine(std::string& AError) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR && GInterrupted == 0) {
      continue;
    }
    if (got < 0) {
      AError = GInterrupted != 0 ? "interrupted"
                                 : std::string("cannot read the password: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0 || c == '\n') {
      if (got == 0 && line.empty()) {
        AError = "no password on standard input";
        return std::nullopt;
      }
      break;
    }
    if (line.size() == CMaxPasswordLength) {
      AError = "the password is longer than " + std::to_string(CMaxPasswordLength) + " bytes";
      return std::nullopt;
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

std::optional<std::string> Ask(const std::string& APrompt, std::string& AError) {
  const TNoEcho noEcho;
  WriteAll(STDERR_FILENO, APrompt);
  return ReadLine(AError);
}

} // namespace

std::optional<std::string> ReadNewPassword(const std::string& AName, std::string& AError) {
  if (::isatty(STDIN_FILENO) != 1) {
    return ReadLine(AError);
  }
  auto first = Ask("Password for " + AName + ": ", AError);
  if (!first) {
    return std::nullopt;
  }
  const auto second = Ask("Repeat the password: ", AError);
  if (!second) {
    return std::nullopt;
  }
  if (*first != *second) {
    AError = "the two passwords differ";
    return std::nullopt;
  }
  return first;
}

} // namespace ostrell::server
