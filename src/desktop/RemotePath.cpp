/*
 * Pure string helpers for remote paths, plus the parser for one listing item. For a path with no
 * leading slash, Join of its Parent and Name gives the same path back.
 */
#include "desktop/RemotePath.h"

#include "ostrell/protocol/DefineUnit.h"

#include <algorithm>
#include <charconv>

namespace ostrell {

namespace RemotePath {

std::string Join(std::string_view ADir, std::string_view AName) {
  // The root is "", so adding a slash here would give "/a" instead of the relative "a".
  if (ADir.empty()) {
    return std::string(AName);
  }
  std::string path(ADir);
  path += '/';
  path += AName;
  return path;
}

std::string Parent(std::string_view APath) {
  const size_t slash = APath.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(APath.substr(0, slash));
}

std::string Name(std::string_view APath) {
  const size_t slash = APath.rfind('/');
  return std::string(slash == std::string_view::npos ? APath : APath.substr(slash + 1));
}

std::string Display(std::string_view APath) {
  return "/" + std::string(APath);
}

std::string FromUser(std::string_view AText) {
  std::string path(AText);
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  // Backslashes are already slashes by now, so " \a\b/ " comes out as "a/b"; doubled separators
  // inside stay.
  const auto isEdge = [](char c) { return c == '/' || c == ' ' || c == '\t'; };
  size_t first = 0;
  while (first < path.size() && isEdge(path[first])) {
    ++first;
  }
  size_t last = path.size();
  // Stopping at first keeps the length from wrapping when the text is all edge characters: "//"
  // gives "", the root.
  while (last > first && isEdge(path[last - 1])) {
    --last;
  }
  return path.substr(first, last - first);
}

bool IsEntryName(std::string_view AName) {
  return !AName.empty() && AName != "." && AName != ".." &&
         AName.find_first_of("/\\") == std::string_view::npos;
}

} // namespace RemotePath

TRemoteFile ParseFileItem(std::string_view AItem) {
  static_assert(CSTXTSEPERATOR.size() == 1);
  constexpr char CSeparator = CSTXTSEPERATOR[0];
  TRemoteFile file;
  const size_t last = AItem.rfind(CSeparator);
  if (last == std::string_view::npos) {
    file.Name = AItem;
    return file;
  }
  const std::string_view size = AItem.substr(last + 1);
  int64_t value = 0;
  // from_chars alone would accept "-5", and read "12x" as 12. Digits too large for int64_t pass
  // here but fail there, and so also end without a size.
  const bool digits = !size.empty() && std::all_of(size.begin(), size.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (digits && std::from_chars(size.data(), size.data() + size.size(), value).ec == std::errc()) {
    file.Name = AItem.substr(0, last);
    file.Size = value;
    return file;
  }
  // With 0x01 shown as |, "a|b|x" becomes "a", while "a|b|12" has already returned as "a|b" with
  // size 12.
  file.Name = AItem.substr(0, AItem.find(CSeparator));
  return file;
}

} // namespace ostrell
