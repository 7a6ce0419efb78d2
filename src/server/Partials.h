#pragma once

// An upload is written into a partial file beside its target, one per user and target name,
// and renamed over the target only when the upload completes: the target stays whole and
// downloadable until then. Partial names start with a prefix that no client name may have
// (see RootDir.h), so no client can list, download, delete or write a partial by its name,
// and the user's name inside the digest keeps one user from continuing another's partial.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::server {

inline constexpr std::string_view CSPartialPrefix = ".ostrell-partial-";

bool IsPartialName(std::string_view AName);

// The partial of AName for AUser: the prefix and a hex SHA-256 of user and name, a fixed
// length whatever the lengths of the two (a name may already be as long as the file system
// allows).
std::string PartialName(std::string_view AUser, std::string_view AName);

class TUploadMarks;

struct TSweep {
  int Removed = 0;
  // Places the sweep could not look into or clean (a directory it could not open, one deeper
  // than it goes, a partial it could not remove), and the first few of them as "path: why".
  int Unreached = 0;
  std::vector<std::string> FirstUnreached;
};

// Removes every partial below the directory ARoot (a descriptor; the root of the server)
// whose last write is AMaxAgeHours or more ago (0: every partial), except in a directory where
// an upload is open. Walks by descriptors (openat, O_NOFOLLOW): no path is too long for it and
// no symbolic link leads it out of the root. Directories more than AMaxDepth below the root
// are not entered but counted as unreached. A raised AStop ends the walk early.
TSweep SweepPartials(int ARoot, int AMaxAgeHours, const TUploadMarks& AMarks,
                     const std::atomic<bool>& AStop, int AMaxDepth = 256);

// The log line of a sweep; empty when it removed nothing and reached everything.
std::string SweepLine(const TSweep& ASweep, int AMaxAgeHours);

} // namespace ostrell::server
