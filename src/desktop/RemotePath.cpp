#include "desktop/RemotePath.h"

namespace ostrell {

namespace RemotePath {

std::string Join(std::string_view ADir, std::string_view AName) {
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
  const auto isEdge = [](char c) { return c == '/' || c == ' ' || c == '\t'; };
  size_t first = 0;
  while (first < path.size() && isEdge(path[first])) {
    ++first;
  }
  size_t last = path.size();
  while (last > first && isEdge(path[last - 1])) {
    --last;
  }
  return path.substr(first, last - first);
}

} // namespace RemotePath

} // namespace ostrell
