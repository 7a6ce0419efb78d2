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
// Whether a name from a listing can stand for one entry of its folder: not empty, not "." or
// "..", and without "/" or "\" (the server takes either as a separator), so that joined to
// its folder it names that entry and nothing else.
bool IsEntryName(std::string_view AName);

} // namespace RemotePath

// One entry of a "FileList" answer.
struct TRemoteFile {
  std::string Name;
  int64_t Size = -1; // -1 when the entry carries no size, or none that reads as a number

  bool operator==(const TRemoteFile&) const = default;
};

// One item of a "FileList" answer as the server sends it: the name, the byte 0x01, the size
// in decimal. A name may hold 0x01 itself, so the size is what follows the last 0x01 when
// that is a number; an item without such a size splits at its first 0x01 as the protocol
// reads it, and has no size.
TRemoteFile ParseFileItem(std::string_view AItem);

} // namespace ostrell
