#pragma once

#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/platform/Failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {

class TServiceSocket;
class TUploadSocket;

// Folders on the server made and deleted as trees: what `mkdir -p` and `rm -r` do, for the
// command-line tool and the desktop's folder delete alike. The protocol makes and deletes
// one folder at a time, and deletes only an empty one, so a tree goes top-down when it is
// made and bottom-up when it is deleted.

// Makes the server folder APath ("a/b/c") and each missing folder above it. A folder that is
// there already is fine, as with `mkdir -p`; so is a name that the server refuses to make
// because it holds one already (asked with "Dir"). The failure of the first folder that could
// not be made otherwise.
TResult<void> MakeRemotePath(TUploadSocket& ASession, std::string_view APath);

// A server folder with all it holds, as a walk found it.
struct TRemoteTreeDir {
  std::string Path;               // "" is the server's root
  std::vector<std::string> Files; // the names of its files
  int64_t Bytes = 0;              // what its files hold
};
struct TRemoteTree {
  std::vector<TRemoteTreeDir> Dirs; // the folder itself first, every folder before its children
  size_t Files() const;
  int64_t Bytes() const;
};

// Walks the server folder APath with "Dir" and "FileList", a level at a time in batches.
// Fails when a folder of it cannot be listed, and past CIMaxTreeDepth levels or
// CIMaxTreeEntries entries (a hostile server's tree is not followed without end). ASession is
// logged in; AStop is asked between two levels.
TResult<TRemoteTree> WalkRemoteTree(TServiceSocket& ASession, std::string_view APath,
                                    const TTreeStop& AStop = {});

// Deletes what AWalk found, bottom-up: the files of a folder (a request per few hundred of
// them), then the folder. ADeleted hears of each deletion (the path, and whether it was a
// folder). The failure of the first request that failed: what was deleted before it is
// gone, the rest stays.
TResult<void> DeleteRemoteTree(TUploadSocket& ASession, const TRemoteTree& AWalk,
                               const TTreeStop& AStop = {},
                               const std::function<void(const std::string&, bool)>& ADeleted = {});

} // namespace ostrell
