#pragma once

// How the names a client sends map to files under --root.
//
// - "DirName" and "ParentDir" are directory paths relative to the root; "" is the root
//   itself. "/" and "\" both separate components (the client splits its own paths at both).
//   A path that starts with a separator (absolute), holds an empty component ("a//b"), a
//   "." or ".." component, or a byte below 0x20 (NUL included) is refused. One trailing
//   separator ("dir/") is allowed.
// - "FileName" and the "Item" names of "DeleteFile" are bare names: not empty, no
//   separator, not "." or "..", no byte below 0x20.
// - No name or path component may start with the prefix of the partial files of uploads
//   (see Partials.h): those belong to the server.
// - Every component is opened relative to the directory before it with O_NOFOLLOW, starting
//   at a descriptor of the root, so neither ".." nor a symbolic link (even one that points
//   back inside the root) can lead anywhere else. A refused name is answered with code 6.

#include "ostrell/platform/Failure.h"
#include "server/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::server {

// What the server answers a request it refuses: the protocol's result code and a text for
// the "Message" line.
struct TRefusal {
  uint32_t Code = 0;
  std::string Message;
};

// The components of a directory path; nothing when the path is refused.
std::optional<std::vector<std::string_view>> SplitDirPath(std::string_view APath);

bool IsBareName(std::string_view AName);

// An open directory, or why there is none.
struct TOpenedDir {
  TUniqueFd Fd;
  TRefusal Failure; // Code 0 when Fd is open
};

class TRootDir {
public:
  // The root, or why ARoot is not a directory that can be opened.
  static TResult<std::unique_ptr<TRootDir>> Open(const std::string& ARoot);

  // The directory at APath (see above): code 6 for a refused path or a symbolic link on it,
  // CIDIRNOTEXIST when a component is missing or not a directory.
  TOpenedDir OpenDir(std::string_view APath) const;
  // The same for components already split.
  TOpenedDir OpenDir(const std::vector<std::string_view>& AComponents) const;

  // The directory AHome below this one (a path as OpenDir takes it, not empty) as a root of
  // its own: what an account with a home sees. Its last component is made (mode 0700) when
  // it does not exist; the directories above it must. Why not, when it cannot be opened.
  TResult<std::unique_ptr<TRootDir>> Home(std::string_view AHome) const;

private:
  explicit TRootDir(TUniqueFd AFd) : FFd(std::move(AFd)) {}
  TUniqueFd FFd;
};

// A failure for a refused name, with the name made printable for the message.
TRefusal RefusedName(std::string_view AWhat, std::string_view AName);

// ANAME with every byte outside 0x20..0x7E shown as \xHH, quoted: safe for one log line or a
// "Message" line whatever a client sent.
std::string Printable(std::string_view AName);
// The same without the quotes, for a name shown as a word of its own.
std::string PrintableBare(std::string_view AName);

} // namespace ostrell::server
