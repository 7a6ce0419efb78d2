/*
 * Turns typed server paths into root-relative text and works out where an upload or download
 * writes. Both target functions reduce the server path through RemotePath and take the file's name
 * with NamePart; nothing here asks a server or file system.
 */
#include "cli/RemotePaths.h"

namespace ostrell::cli {

namespace {

constexpr std::string_view CSSeparators = "/\\";

std::string_view WithoutTrailingSlashes(std::string_view APath) {
  while (!APath.empty() && APath.back() == '/') {
    APath.remove_suffix(1);
  }
  return APath;
}

} // namespace

std::string RemotePath(std::string_view AWord) {
  // Prefixes can be mixed, so stripping repeats until none is left: "/.//docs" becomes ".//docs",
  // "/docs", then "docs". "../x" and ".hidden" match no case and stay whole.
  for (;;) {
    if (AWord.starts_with('/')) {
      AWord.remove_prefix(1);
    } else if (AWord.starts_with("./")) {
      AWord.remove_prefix(2);
    } else if (AWord == ".") {
      AWord = {};
    } else {
      return std::string(AWord);
    }
  }
}

std::string RemoteDir(std::string_view AWord) {
  // The view points into RemotePath's temporary, so it must be copied within this same expression.
  return std::string(WithoutTrailingSlashes(RemotePath(AWord)));
}

bool NamesRemoteDir(std::string_view AWord) {
  return AWord.ends_with('/') || RemotePath(AWord).empty();
}

std::string_view NamePart(std::string_view APath) {
  const size_t separator = APath.find_last_of(CSSeparators);
  return separator == std::string_view::npos ? APath : APath.substr(separator + 1);
}

TRemoteSplit SplitRemote(std::string_view APath) {
  const size_t separator = APath.find_last_of(CSSeparators);
  if (separator == std::string_view::npos) {
    return {{}, std::string(APath)};
  }
  // Repeated slashes leave no trace in the parent: "a//b" gives "a" and "b".
  return {std::string(WithoutTrailingSlashes(APath.substr(0, separator))),
          std::string(APath.substr(separator + 1))};
}

std::string JoinRemote(std::string_view ADir, std::string_view AName) {
  ADir = WithoutTrailingSlashes(ADir);
  // An empty directory is the root, where a joining "/" would make the path absolute.
  return ADir.empty() ? std::string(AName) : std::string(ADir) + "/" + std::string(AName);
}

std::string UploadTarget(std::string_view ASource, std::string_view ATargetWord,
                         bool ATargetIsDir) {
  if (ATargetIsDir || NamesRemoteDir(ATargetWord)) {
    return JoinRemote(RemoteDir(ATargetWord), NamePart(ASource));
  }
  return RemotePath(ATargetWord);
}

std::string DownloadTarget(std::string_view ARemote, std::string_view ALocalWord,
                           bool ALocalIsDir) {
  if (!ALocalIsDir && !ALocalWord.ends_with('/')) {
    return std::string(ALocalWord);
  }
  // Held in a named string because NamePart returns a view into it.
  const std::string remote = RemotePath(ARemote);
  const std::string_view name = NamePart(remote);
  return ALocalWord.ends_with('/') ? std::string(ALocalWord) + std::string(name)
                                   : std::string(ALocalWord) + "/" + std::string(name);
}

} // namespace ostrell::cli
