#pragma once

#include "ostrell/platform/FileStream.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrell {

// Where a download keeps what it has so far. A partial lives in a hidden folder beside its
// target, never in the target's own namespace, which a server can fill with any name it
// likes: no file the server lists can be taken for a partial, resumed, renamed or removed.
// Its name is a digest of the remote file's identity, so that it fits every file system's
// name limit however long the target's name is, and the same download finds it again.
inline constexpr std::string_view CSPartialDirName = ".ostrell-partial";

// The partial's name inside CSPartialDirName for the file ARemotePath ("docs/a.txt"; leading
// separators do not count) of the account AUser on AServer:APort.
std::string PartialFileName(std::string_view AServer, int32_t APort, std::string_view AUser,
                            std::string_view ARemotePath);

// The path of that partial for a download into ATarget.
std::string PartialPath(std::string_view ATarget, std::string_view APartialName);

// What a download writes and how it may reach it.
struct TPartialPlace {
  std::string Target;      // the local file, as a path
  std::string PartialName; // PartialFileName of the remote file
  // The folder that the user named for a tree (empty for a single file): below it nothing is
  // followed that the download did not make itself, neither a symbolic link in the target's
  // path nor one in the target's place.
  std::string TargetRoot;
  bool FollowTargetLinks = false; // follow them anyway
};

// One attempt's hold on a download's partial. It opens the target's folder and the partial
// folder by descriptor and the partial itself with an exclusive lock, creating what is
// missing, and acts on those descriptors alone from then on. When it ends without having
// completed, a partial it created that got no byte goes again, and the partial folder too
// when nothing else is in it.
class TDownloadPartial {
public:
  // Opens the partial into AFile (or, for a device or a pipe as the target, the target
  // itself, which takes the bytes as they come). Raises EFOpenError with the reason when
  // the target cannot be written. AFile must outlive this object.
  TDownloadPartial(const TPartialPlace& APlace, std::unique_ptr<TFileStream>& AFile);
  ~TDownloadPartial();
  TDownloadPartial(const TDownloadPartial&) = delete;
  TDownloadPartial& operator=(const TDownloadPartial&) = delete;

  // The target is a device or a pipe: there is no partial and nothing to rename.
  bool Direct() const { return FDirect; }
  // Puts the finished partial in the target's place in one rename, while it is still
  // locked. Empty on success, else the failure's text.
  std::string Complete();

private:
  void OpenPartial(const std::string& ADirShown);
  void DropIfEmpty() noexcept;

  const TPartialPlace& FPlace;
  std::unique_ptr<TFileStream>& FFile;
  std::string FName; // the target's last component
  TUniqueFd FDir;    // the target's folder
  TUniqueFd FPartialDir;
  bool FDirect = false;
  bool FCreated = false;
  bool FCompleted = false;
};

} // namespace ostrell
