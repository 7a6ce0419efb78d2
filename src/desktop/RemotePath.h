#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell {

// Remote paths as the server takes them: relative to its root, components joined by "/",
// "" for the root itself. The window shows them with a leading "/".
namespace RemotePath {

std::string Join(std::string_view ADir, std::string_view AName);
// "" for the root and for a name directly below it.
std::string Parent(std::string_view APath);
std::string Name(std::string_view APath);
// "/" for the root, "/a/b" for "a/b".
std::string Display(std::string_view APath);
// What the user typed in a path bar: leading and trailing blanks and separators go, "\"
// counts as "/". Whether the server accepts the rest is the server's to say.
std::string FromUser(std::string_view AText);

} // namespace RemotePath

// One entry of a "FileList" answer (SplitFileListEntry takes it apart).
struct TRemoteFile {
  std::string Name;
  int64_t Size = -1; // -1 when the entry carries no size, or none that reads as a number

  bool operator==(const TRemoteFile&) const = default;
};

} // namespace ostrell
