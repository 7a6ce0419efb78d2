#include "platform/LocalDirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ostrell {

namespace {

int OpenAtRetrying(int ADir, const char* AName, int AFlags) {
  int fd;
  do {
    fd = ::openat(ADir, AName, AFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

TDirOpen Failed(int AErrno, std::string AError, bool AIsLink = false) {
  TDirOpen result;
  result.Error = std::move(AError);
  result.IsLink = AIsLink;
  result.Errno = AErrno;
  return result;
}

} // namespace

bool WriteAll(int AFd, std::string_view AText) {
  while (!AText.empty()) {
    const ssize_t written = ::write(AFd, AText.data(), AText.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = ENOSPC; // a write that takes nothing and says no why
      }
      return false;
    }
    AText.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string SystemErrorText(int AErrno) {
  // std::system_category is thread-safe where strerror is not; both give the same text.
  return std::system_category().message(AErrno);
}

TDirOpen OpenDirectory(const std::string& APath) {
  const char* path = APath.empty() ? "." : APath.c_str();
  TDirOpen result;
  result.Fd.Reset(OpenAtRetrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!result.Fd.Valid()) {
    const int error = errno;
    return Failed(error, "\"" + APath + "\": " + SystemErrorText(error));
  }
  return result;
}

// O_NOFOLLOW covers only the last name of a path, so passing openat one component at a time
// extends the refusal to the middle ones. A leading slash gives an empty name, which is skipped:
// "/a" opens "a" below ABase.
TDirOpen OpenDirBelow(int ABase, std::string_view ARelative, bool ACreate, bool AFollowLinks) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (AFollowLinks ? 0 : O_NOFOLLOW);
  TDirOpen result;
  int current = ABase;
  std::string walked;
  while (!ARelative.empty()) {
    const size_t slash = ARelative.find('/');
    const std::string name(ARelative.substr(0, slash));
    ARelative = slash == std::string_view::npos ? std::string_view() : ARelative.substr(slash + 1);
    if (name.empty()) {
      continue; // "a//b"
    }
    walked += walked.empty() ? name : "/" + name;
    if (name == "." || name == "..") {
      return Failed(EINVAL, "\"" + walked + "\": not a name inside a directory");
    }
    // EEXIST passes, even if another process made the name just now; the open that follows decides
    // whether it is a directory.
    if (ACreate && ::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      return Failed(error, "cannot make \"" + walked + "\": " + SystemErrorText(error));
    }
    TUniqueFd next(OpenAtRetrying(current, name.c_str(), flags));
    if (!next.Valid()) {
      const int error = errno;
      struct stat info {};
      // O_NOFOLLOW says ELOOP for a link, O_DIRECTORY ENOTDIR for anything but a directory
      // (a link to one included, where links are not followed).
      if (!AFollowLinks && (error == ELOOP || error == ENOTDIR) &&
          ::fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return Failed(ELOOP, "\"" + walked + "\" is a symbolic link, which is not followed here",
                      true);
      }
      if (error == ENOTDIR || error == EEXIST) {
        return Failed(ENOTDIR, "\"" + walked + "\" is not a directory");
      }
      return Failed(error, "\"" + walked + "\": " + SystemErrorText(error));
    }
    // From here current borrows the descriptor that result.Fd owns, so next has to be opened
    // before this replaces it.
    result.Fd = std::move(next);
    current = result.Fd.Get();
  }
  // Reached for "" or slashes alone. Opening "." gives a read position of its own, which dup would
  // share with ABase.
  if (!result.Fd.Valid()) {
    // The base itself: a descriptor of its own, so that the caller owns what it gets.
    result.Fd.Reset(OpenAtRetrying(ABase, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!result.Fd.Valid()) {
      const int error = errno;
      return Failed(error, SystemErrorText(error));
    }
  }
  return result;
}

bool PathBelow(std::string_view ARoot, std::string_view APath, std::string& ARelative) {
  // "here/" becomes "here", but "/" keeps its slash: an empty root would mean relative paths.
  while (ARoot.size() > 1 && ARoot.back() == '/') {
    ARoot.remove_suffix(1);
  }
  if (ARoot.empty()) {
    if (APath.starts_with('/')) {
      return false;
    }
    ARelative = APath;
    return true;
  }
  if (!APath.starts_with(ARoot)) {
    return false;
  }
  std::string_view rest = APath.substr(ARoot.size());
  // Root "/" and path "/a" leave "a": the root's own slash is the boundary then.
  if (!rest.empty() && rest.front() != '/' && ARoot.back() != '/') {
    return false; // "here2/x" does not lie below "here"
  }
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  ARelative = rest;
  return true;
}

// ---- A user's settings files ---------------------------------------------------------------

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string ConfigDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/Ostrell";
  }
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/.config/Ostrell";
}

std::string DirectoryOf(const std::string& APath) {
  const size_t slash = APath.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : APath.substr(0, slash);
}

std::string FollowedLink(const std::string& APath) {
  struct stat info {};
  if (::lstat(APath.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    return APath;
  }
  char resolved[PATH_MAX];
  return ::realpath(APath.c_str(), resolved) != nullptr ? std::string(resolved) : APath;
}

std::string MakeDirectories(const std::string& ADir) {
  struct stat info {};
  if (ADir.empty() || ::stat(ADir.c_str(), &info) == 0) {
    return {};
  }
  const std::string parent = DirectoryOf(ADir);
  if (parent != ADir) {
    if (std::string failed = MakeDirectories(parent); !failed.empty()) {
      return failed;
    }
  }
  if (::mkdir(ADir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make the directory " + ADir + ": " + SystemErrorText(errno);
  }
  return {};
}

std::string ReplaceFile(const std::string& APath, std::string_view AText, mode_t ANewMode) {
  const std::string path = FollowedLink(APath);
  mode_t mode = ANewMode;
  if (struct stat info{}; ::stat(path.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  }
  const std::string dir = DirectoryOf(path);
  std::string temporary = dir + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
  const TUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    return "cannot write a new " + path + " beside it: " + SystemErrorText(errno);
  }
  const auto fail = [&](const char* AWhat) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::string("cannot ") + AWhat + " " + path + ": " + SystemErrorText(error);
  };
  if (::fchmod(fd.Get(), mode) != 0) {
    return fail("set the mode of the new");
  }
  if (!WriteAll(fd.Get(), AText) || ::fsync(fd.Get()) != 0) {
    return fail("write the new");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("put in place the new");
  }
  if (const TUniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.Valid()) {
    ::fsync(folder.Get());
  }
  return {};
}

} // namespace ostrell
