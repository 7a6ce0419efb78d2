#pragma once

// An upload is written into a partial file beside its target, one per user and target name,
// and renamed over the target only when the upload completes: the target stays whole and
// downloadable until then. Partial names start with a prefix that no client name may have
// (see RootDir.h), so no client can list, download, delete or write a partial by its name,
// and the user's name inside the digest keeps one user from continuing another's partial.

#include <string>
#include <string_view>

namespace ostrell::server {

inline constexpr std::string_view CSPartialPrefix = ".ostrell-partial-";

bool IsPartialName(std::string_view AName);

// The partial of AName for AUser: the prefix and a hex SHA-256 of user and name, a fixed
// length whatever the lengths of the two (a name may already be as long as the file system
// allows).
std::string PartialName(std::string_view AUser, std::string_view AName);

struct TStaleSweep {
  int Removed = 0;
  int Failed = 0;
  std::string FirstError;
};

// Removes every partial below ARoot whose last write is more than AMaxAgeHours ago (0: every
// partial). Symbolic links are not followed.
TStaleSweep RemoveStalePartials(const std::string& ARoot, int AMaxAgeHours);

} // namespace ostrell::server
