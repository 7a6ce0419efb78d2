#pragma once

#include "platform/UniqueFd.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace ostrell {

// Local directories opened by descriptor. A path is looked up once, component by component,
// and everything after that acts on the descriptor: a name that is swapped for a symbolic
// link between a look and a use cannot send bytes elsewhere.

// A directory descriptor, or why there is none.
struct TDirOpen {
  TUniqueFd Fd;
  std::string Error;   // empty exactly when Fd is valid
  bool IsLink = false; // the failure was a symbolic link that was not followed
  int Errno = 0;       // the system's error number of the failure, where it had one
};

// The text of a system error number.
std::string SystemErrorText(int AErrno);

// Opens APath as a directory, following symbolic links: a path that the user named.
// "" is the current directory.
TDirOpen OpenDirectory(const std::string& APath);

// Opens the directory ARelative ("a/b/c", "" for ABase itself) below the open directory
// ABase, one component at a time. With ACreate a missing component is made (0777 less the
// umask); an existing one must be a directory. A symbolic link among the components is
// refused unless AFollowLinks. "." and ".." components are refused: a path below a base
// never leaves it.
TDirOpen OpenDirBelow(int ABase, std::string_view ARelative, bool ACreate, bool AFollowLinks);

// The part of APath below ARoot ("here/photos/a" below "here" is "photos/a"; ARoot itself
// is ""), or false when APath does not lie below ARoot. A root "" holds every relative path.
bool PathBelow(std::string_view ARoot, std::string_view APath, std::string& ARelative);

// Writes all of AText to the blocking descriptor AFd, going on after a signal; false (with
// errno) when the descriptor takes no more.
bool WriteAll(int AFd, std::string_view AText);

// ---- A user's settings files ---------------------------------------------------------------

// The user's home: $HOME when it is an absolute path, else the account's; empty when neither
// is known.
std::string HomeDirectory();
// Where Ostrell keeps a user's settings files: $XDG_CONFIG_HOME/Ostrell when that is an
// absolute path, else ~/.config/Ostrell; empty without a home.
std::string ConfigDirectory();
// The directory part of APath ("." for a bare name, "/" for one in the root).
std::string DirectoryOf(const std::string& APath);
// APath, or where it leads when it is a symbolic link: a settings file kept elsewhere (a
// dotfiles repository) is written where it lives.
std::string FollowedLink(const std::string& APath);
// Makes ADir and those above it that are missing, for the owner alone (0700). Empty on
// success, else what failed.
std::string MakeDirectories(const std::string& ADir);
// AText written beside APath, flushed, and renamed over it, then the directory flushed: a
// reader sees the old file or the new one, never a part. A file that is there keeps its
// mode, a new one gets ANewMode; a link is written where it leads. Empty on success, else
// what failed, with the reason.
std::string ReplaceFile(const std::string& APath, std::string_view AText, mode_t ANewMode);

} // namespace ostrell
