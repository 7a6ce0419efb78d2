#pragma once

// An upload is written into a partial file beside its target, one per user and target name,
// and renamed over the target only when the upload completes: the target stays whole and
// downloadable until then. Partial names start with a prefix that no client name may have
// (see RootDir.h), so no client can list, download, delete or write a partial by its name,
// and the user's name inside the digest keeps one user from continuing another's partial.

#include "ostrell/platform/Failure.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <optional>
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

// One user's partial upload of one name, open for appending: the one owner of what is done
// to a partial (naming it, opening it, appending, checking its size, putting it over its
// target, dropping it). It acts on the descriptors it holds, never on a path that may have
// changed meanwhile.
class TPartialUpload {
public:
  TPartialUpload() = default;

  // Opens AUser's partial of AName in the directory ADir, made when missing (O_NOFOLLOW, and
  // a FIFO planted under its name cannot hang the open); its size is where the upload goes
  // on. The reason when it cannot be opened.
  static TResult<TPartialUpload, std::string> Open(TUniqueFd ADir, std::string AName,
                                                   std::string_view AUser);

  const std::string& Name() const { return FName; }
  int Dir() const { return FDir.Get(); }
  // The partial's size now; -1 with errno when it cannot be looked at.
  int64_t Size() const;
  // Writes every byte at the end; false with errno when the file takes no more.
  bool Append(const char* AData, size_t ACount);
  // Why PutInPlace failed: at which step, and the system's words.
  struct TPlaceFailure {
    enum class TStep {
      FlushFile, // nothing changed: the partial stays
      Rename,    // nothing changed: the partial stays
      FlushDir   // the file is in place, but not known to be on disk
    } Step = TStep::Rename;
    std::string Text;
  };
  // Renames the partial over its target in one step, the file and then its directory
  // flushed to disk when AFsync.
  TResult<void, TPlaceFailure> PutInPlace(bool AFsync);
  // Removes the partial, as long as its name still is this file: one that somebody put in
  // its place meanwhile is not ours to remove.
  void Drop();
  // The same, only when it holds nothing to continue.
  void DropIfEmpty();

private:
  TUniqueFd FDir;
  TUniqueFd FFd;
  std::string FName;    // the target's
  std::string FPartial; // the partial's, in the same directory
};

// Removes AUser's partial of AName from the directory ADir; true when there was one.
bool DropPartialOf(int ADir, std::string_view AUser, std::string_view AName);

// Removes the directory ALast of AParent when it holds nothing but partials and no upload
// is writing into it: the user cannot see them, so they must not keep the directory alive.
// The number of partials removed with it; nothing when it stays.
std::optional<size_t> RemoveDirOfPartials(int AParent, const std::string& ALast,
                                          const TUploadMarks& AMarks);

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
