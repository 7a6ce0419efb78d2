/*
 * Turns relative paths into open directory descriptors that stay below a root. A path is first
 * split and checked as text, then opened one component at a time, each relative to the descriptor
 * before it and without following symbolic links, so neither ".." nor a link leads out. Home takes
 * the same walk and returns another TRootDir, rooted at the user's own directory. Failures come
 * back as values, and names taken from a path are quoted by Printable in their messages.
 */
#include "server/RootDir.h"

#include "ostrell/protocol/DefineUnit.h"
#include "platform/LocalDirs.h"
#include "server/Partials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace ostrell::server {

namespace {

// A backslash separates too, so a name that contains one cannot be reached.
bool IsSeparator(char AChar) {
  return AChar == '/' || AChar == '\\';
}

bool IsComponent(std::string_view AName) {
  if (AName.empty() || AName == "." || AName == ".." || IsPartialName(AName)) {
    return false;
  }
  for (const char c : AName) {
    // Without the cast, bytes from 0x80 on would be negative where char is signed, and UTF-8 names
    // would be refused. A NUL is refused here as well; it would cut the name short at c_str().
    if (static_cast<unsigned char>(c) < 0x20 || IsSeparator(c)) {
      return false;
    }
  }
  return true;
}

} // namespace

// An empty path is the root itself and gives an empty list, unlike the nullopt of a refusal. The
// components are views into APath's characters, which must outlive them.
std::optional<std::vector<std::string_view>> SplitDirPath(std::string_view APath) {
  std::vector<std::string_view> components;
  if (APath.empty()) {
    return components;
  }
  if (IsSeparator(APath.front())) {
    return std::nullopt;
  }
  // One trailing separator is allowed: "a/b/" gives a and b, while "a//b" and "a/b//" fail on an
  // empty component.
  if (IsSeparator(APath.back())) {
    APath.remove_suffix(1);
  }
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < APath.size() && !IsSeparator(APath[end])) {
      ++end;
    }
    const std::string_view component = APath.substr(start, end - start);
    if (!IsComponent(component)) {
      return std::nullopt;
    }
    components.push_back(component);
    if (end == APath.size()) {
      return components;
    }
    start = end + 1;
  }
}

bool IsBareName(std::string_view AName) {
  return IsComponent(AName);
}

TResult<std::unique_ptr<TRootDir>> TRootDir::Open(const std::string& ARoot) {
  // No O_NOFOLLOW here: the root itself may be a symbolic link, unlike the directories below it.
  TUniqueFd fd(::open(ARoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int error = errno;
    return LocalFailure("cannot open the root directory " + ARoot + ": " + SystemErrorText(error),
                        error);
  }
  return std::unique_ptr<TRootDir>(new TRootDir(std::move(fd)));
}

TOpenedDir TRootDir::OpenDir(std::string_view APath) const {
  const auto components = SplitDirPath(APath);
  if (!components) {
    return {TUniqueFd(), RefusedName("directory", APath)};
  }
  return OpenDir(*components);
}

TOpenedDir TRootDir::OpenDir(const std::vector<std::string_view>& AComponents) const {
  // A fresh open of "." rather than a dup: a dup would share the root's directory offset,
  // and one listing read to its end would leave the next one empty.
  TUniqueFd current(::openat(FFd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) {
    return {TUniqueFd(),
            {CIDIRNOTEXIST, std::string("cannot open the root: ") + std::strerror(errno)}};
  }
  std::string name;
  for (const std::string_view component : AComponents) {
    // openat needs a terminated string, and a view into the path does not end in a NUL.
    name.assign(component);
    TUniqueFd next(
        ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) {
      // Kept before fstatat can overwrite errno.
      const int error = errno;
      struct stat info {};
      // O_DIRECTORY reports a symbolic link as "not a directory"; it is a refusal instead.
      if (::fstatat(current.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return {TUniqueFd(),
                {CIPARAMETERERROR, "symbolic links are not followed: " + Printable(name)}};
      }
      // A name the file system cannot hold is reported as a bad name, not as a missing directory.
      if (error == ENAMETOOLONG) {
        return {TUniqueFd(), RefusedName("directory", name)};
      }
      return {TUniqueFd(),
              {CIDIRNOTEXIST, "no directory " + Printable(name) + ": " + std::strerror(error)}};
    }
    // The next component is looked up in the directory just opened, even if that is renamed
    // meanwhile.
    current = std::move(next);
  }
  return {std::move(current), {}};
}

TResult<std::unique_ptr<TRootDir>> TRootDir::Home(std::string_view AHome) const {
  auto components = SplitDirPath(AHome);
  // An empty home would give the user the whole root.
  if (!components || components->empty()) {
    return LocalFailure("the home " + Printable(AHome) + " is no directory below the root");
  }
  const std::string last(components->back());
  components->pop_back();
  // Only the last component is made: for "users/anna", "users" must already exist.
  const TOpenedDir parent = OpenDir(*components);
  if (!parent.Fd.Valid()) {
    return LocalFailure("the home " + Printable(AHome) + ": " + parent.Failure.Message);
  }
  // Made at the first login; one made by another login meanwhile is as good.
  if (::mkdirat(parent.Fd.Get(), last.c_str(), 0700) != 0 && errno != EEXIST) {
    return LocalFailure("cannot make the home " + Printable(AHome) + ": " + std::strerror(errno),
                        errno);
  }
  // EEXIST above may also mean a file or a symbolic link; O_DIRECTORY and O_NOFOLLOW make the open
  // fail for those.
  TUniqueFd home(
      ::openat(parent.Fd.Get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home.Valid()) {
    const int error = errno;
    return LocalFailure("cannot open the home " + Printable(AHome) + ": " +
                            (error == ELOOP || error == ENOTDIR
                                 ? std::string("not a directory (symbolic links are not followed)")
                                 : std::string(std::strerror(error))),
                        error);
  }
  return std::unique_ptr<TRootDir>(new TRootDir(std::move(home)));
}

TRefusal RefusedName(std::string_view AWhat, std::string_view AName) {
  return {CIPARAMETERERROR, "refused " + std::string(AWhat) + " name " + Printable(AName)};
}

std::string PrintableBare(std::string_view AName) {
  const std::string quoted = Printable(AName);
  // Printable puts a quote at both ends, so the size is at least 2 and the subtraction cannot
  // wrap.
  return quoted.substr(1, quoted.size() - 2);
}

std::string Printable(std::string_view AName) {
  static constexpr char CDigits[] = "0123456789ABCDEF";
  std::string text = "\"";
  for (const char c : AName) {
    const auto byte = static_cast<unsigned char>(c);
    // The quote and the backslash are escaped too, so a name cannot seem to end early or imitate
    // an escape. A line feed becomes \x0A, and each byte of a UTF-8 letter its own escape, so the
    // text can grow to four times the name.
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      text += "\\x";
      text += CDigits[byte >> 4];
      text += CDigits[byte & 0x0F];
    } else {
      text += c;
    }
  }
  text += '"';
  return text;
}

} // namespace ostrell::server
