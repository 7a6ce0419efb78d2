#include "platform/LocalDirs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
    result.Fd = std::move(next);
    current = result.Fd.Get();
  }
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
  if (!rest.empty() && rest.front() != '/' && ARoot.back() != '/') {
    return false; // "here2/x" does not lie below "here"
  }
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  ARelative = rest;
  return true;
}

} // namespace ostrell
