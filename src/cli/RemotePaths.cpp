/*
 * Parses and builds server paths as plain text, with no state kept between calls. SplitRemoteWord
 * separates a typed word into user, host or profile, port and path, and asks its callback whether
 * a host is a profile. RemotePath reduces a path to its form relative to the root, and the
 * functions that build directory names and transfer targets rest on it. Splitting accepts both
 * kinds of slash, while joining and trimming deal in "/" alone.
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
  // Removing one prefix can uncover another, so the loop runs until none is left: ".//docs"
  // becomes "/docs", then "docs". A leading "../" matches no branch and stays.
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
  // The view points into the temporary string from RemotePath, which lives until the end of this
  // statement; the copy has to be made here.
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
  // Repeated slashes before the name go too: "a//b" gives "a" and "b", and "/b" gives an empty
  // parent.
  return {std::string(WithoutTrailingSlashes(APath.substr(0, separator))),
          std::string(APath.substr(separator + 1))};
}

std::string JoinRemote(std::string_view ADir, std::string_view AName) {
  ADir = WithoutTrailingSlashes(ADir);
  // The root is the empty path, so a name joined to it gets no leading "/".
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
  // The name below is a view into this string, which therefore has to outlive it.
  const std::string remote = RemotePath(ARemote);
  const std::string_view name = NamePart(remote);
  return ALocalWord.ends_with('/') ? std::string(ALocalWord) + std::string(name)
                                   : std::string(ALocalWord) + "/" + std::string(name);
}

TRemoteWord SplitRemoteWord(std::string_view AWord,
                            const std::function<bool(std::string_view)>& AIsProfile) {
  TRemoteWord word;
  word.Path = AWord;
  if (AWord.starts_with('/') || AWord.starts_with("./") || AWord.starts_with("../")) {
    return word;
  }
  std::string_view rest = AWord;
  std::string_view user;
  const size_t at = rest.find('@');
  const size_t firstColon = rest.find(':');
  const size_t firstSlash = rest.find('/');
  // An "@" marks a user only ahead of the first ":" and "/", so "host:a@b" keeps it in the path.
  // With no ":" at all, npos is the largest value and the comparison still holds.
  if (at != rest.npos && at < firstColon && (firstSlash == rest.npos || at < firstSlash)) {
    user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  std::string_view host;
  const bool bracketed = rest.starts_with('[');
  if (bracketed) {
    const size_t close = rest.find(']');
    if (close == rest.npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      if (user.empty()) {
        return word; // "[x" is a name like any other
      }
      word.Error = "\"" + std::string(AWord) + "\" holds no server address like [::1]:path";
      return word;
    }
    host = rest.substr(1, close - 1);
    // Skips "]:" as well: "[::1]:9000:path" leaves the host "::1" and the rest "9000:path".
    rest.remove_prefix(close + 2);
  } else {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon == rest.npos || (slash != rest.npos && slash < colon)) {
      return word; // no server in front, "@" or not
    }
    host = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (host.empty()) {
    word.Error = "\"" + std::string(AWord) + "\" names no server before its \":\"";
    return word;
  }
  word.Remote = true;
  word.User = user;
  // "host:9000:path": digits alone up to a second ":" are the port.
  const size_t colon = rest.find(':');
  const std::string_view digits = rest.substr(0, colon);
  // Five digits at most keep stoi in range. Without a second ":" the digits are the path, so
  // "host:9000" names the file "9000".
  if (colon != rest.npos && !digits.empty() && digits.size() <= 5 &&
      digits.find_first_not_of("0123456789") == digits.npos) {
    const int32_t port = std::stoi(std::string(digits));
    if (port < 1 || port > 65535) {
      word.Error = "\"" + std::string(AWord) + "\": " + std::string(digits) +
                   " is not a port from 1 to 65535";
      return word;
    }
    word.Port = port;
    rest.remove_prefix(colon + 1);
  }
  // A port or brackets settle that this is an address, so the callback is not asked then.
  if (!word.Port && !bracketed && AIsProfile && AIsProfile(host)) {
    word.Profile = host;
  } else {
    word.Host = host;
  }
  word.Path = rest;
  return word;
}

} // namespace ostrell::cli
