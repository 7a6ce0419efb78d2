#pragma once

#include "ostrell/jobs/TreeExpansion.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrell {

class TServiceSocket;
class TUploadSocket;

// What deleting folders on the server takes with it, learnt by walking them first, so that
// the question before a delete can say how much goes. The server deletes only empty folders:
// the files go first, then the folders, deepest first.
struct TRemoteDeletion {
  // The folders, parents before their children (the picked folders among them).
  std::vector<std::string> Folders;
  // The names of the files in each folder, per folder.
  std::vector<std::pair<std::string, TStrings>> Files;
  size_t FileCount = 0;
  int64_t Bytes = 0; // of the files whose size the server gave
  // What the walk could not take: a folder that could not be listed, a name no request can
  // address faithfully. Such entries stay, and so do the folders that hold them.
  std::vector<TTreeNotice> Problems;
  // The walk was stopped (the session closed, or the tree was beyond the walk's limits).
  bool Stopped = false;
};

// Walks AFolders (server paths) with the listings of the tree walk; ASession is logged in.
TRemoteDeletion PlanRemoteDeletion(TServiceSocket& ASession,
                                   const std::vector<std::string>& AFolders,
                                   const TTreeStop& AStop);

struct TRemoteDeleted {
  size_t Files = 0;
  size_t Folders = 0;
  std::vector<TTreeNotice> Failures; // what the server refused, or why the session ended
};

// Deletes what APlan holds: each folder's files (as many names to a request as its header
// has room for), then the folders from the deepest up. A refusal is noted and the rest goes
// on; a folder whose content did not all go is refused by the server in turn.
TRemoteDeleted DeleteRemoteTree(TUploadSocket& ASession, const TRemoteDeletion& APlan,
                                const TTreeStop& AStop);

} // namespace ostrell
