#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::cli {

// Server paths as scp users type them, turned into what the protocol takes: paths relative
// to the server's root, where the root itself is the empty path. Pure text; whether a name
// is a directory is the caller's question to the server or the local file system.

// "", "/", "." and "./" name the root (""); leading "/" and "./" go, so "/docs/x" is
// "docs/x". Everything else is left to the server to accept or refuse.
std::string RemotePath(std::string_view AWord);
// RemotePath without trailing "/": the form of a directory in a request.
std::string RemoteDir(std::string_view AWord);
// True when the word says by itself that it is a directory: the root, or a trailing "/".
bool NamesRemoteDir(std::string_view AWord);

// The name after the last separator; "/" and "\" both separate, as in the transfer job's
// own split of its paths.
std::string_view NamePart(std::string_view APath);
// The directory part of a server path (before its last separator) and its name part.
struct TRemoteSplit {
  std::string Parent;
  std::string Name;
};
TRemoteSplit SplitRemote(std::string_view APath);
std::string JoinRemote(std::string_view ADir, std::string_view AName);

// The server path an upload of ASource writes. ATargetWord is the second word as typed
// ("" when there is none); ATargetIsDir says that the server holds a directory of that
// path. Into a directory the file goes under ASource's name, as cp and scp do.
std::string UploadTarget(std::string_view ASource, std::string_view ATargetWord, bool ATargetIsDir);
// The local path a download of ARemote writes. ALocalIsDir says that ALocalWord is an
// existing local directory; a trailing "/" says so too (and the open fails when it is not).
std::string DownloadTarget(std::string_view ARemote, std::string_view ALocalWord, bool ALocalIsDir);

// A server path as scp writes it, with the server in front: "NAME:path" for a profile
// NAME, else "[user@]host[:port]:path" ("[::1]:9000:path" for an IPv6 address). A word that
// starts with "/", "./" or "../", or has a "/" before its first ":", is a path as it stands
// ("./a:b" is the local file "a:b").
struct TRemoteWord {
  bool Remote = false; // the word named a server; else only Path is set (the word itself)
  std::string Profile; // the profile it named, if any
  std::string User;    // "user@" when given
  std::string Host;    // when no profile was named
  std::optional<int32_t> Port;
  std::string Path;  // what follows the server: a path relative to the server's root
  std::string Error; // why the word cannot be read; the rest is unset then
};
TRemoteWord SplitRemoteWord(std::string_view AWord,
                            const std::function<bool(std::string_view)>& AIsProfile);

} // namespace ostrell::cli
