#pragma once

#include "ostrell/jobs/TransferQueue.h"
#include "ostrell/platform/Failure.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {

class TServiceSocket;
class TUploadSocket;

// Turning files and directories into transfer items, for the command-line tool and the
// desktop program alike. As with `scp -r`, a source directory lands inside the target
// directory under its own name: photos uploaded into backup makes backup/photos/...
// (a source "." or "/" puts its content into the target directly). The target directory
// itself must exist.
//
// Symbolic links inside a local tree are not followed; each is skipped with a warning (a
// source named on the command line is followed, as the user asked for it). Names that the
// protocol cannot carry faithfully (a control byte, or a "\", which the server takes as a
// separator) are not sent; they are reported as failures of their own.

// Why AName cannot travel as one component of a server path (empty, "." or "..", a control
// byte, a "\\"); "" when it can. Every name a request carries is checked so, a tree's and a
// single file's alike.
std::string RemoteNameProblem(std::string_view AName);
// The same for each component of the server path APath ("\"NAME\": ..."); empty
// components, as in "a//b" or a trailing "/", are left to the server.
std::string RemotePathProblem(std::string_view APath);

// Something the caller may show about one entry of a tree.
struct TTreeNotice {
  std::string Path; // the entry's source path (local for an upload, the server's for a download)
  TFailureKind Kind = TFailureKind::None;
  std::string Text;
};

struct TTreePlan {
  EnumTransDirection Direction = EnumTransDirection::Upload;
  // The directories to make on the target side, parents first; the target directory itself
  // is not among them. Empty directories are here too.
  std::vector<std::string> Dirs;
  // One per file, empty ones included, in the order of the walk.
  std::vector<TTransferItem> Items;
  // Entries left out on purpose: symbolic links, devices, pipes and sockets.
  std::vector<TTreeNotice> Warnings;
  // Entries that cannot be transferred: a source that does not exist, a directory that cannot
  // be read or listed, a name the protocol cannot carry, a directory that could not be made
  // (and then each file below it, which leaves Items).
  std::vector<TTreeNotice> Failures;

  // For each entry of Dirs, the index of its parent in Dirs (-1: the target directory), and
  // for each item the index of its directory; the Make... steps use them.
  std::vector<int> DirParents;
  std::vector<int> ItemDirs;
  // Where each entry of Dirs comes from (a local or a server path).
  std::vector<std::string> DirSources;

  // The caller's stop request ended the walk or the making of directories early: the plan
  // is not whole and is not to be run.
  bool Stopped = false;

  // A download: the local folder the user named, under which the plan's folders and files
  // are made by descriptor, following no symbolic link that the run did not make.
  std::string TargetRoot;
};

// Asked between two steps (a directory read, a request); true ends the work early. A request
// in flight is not interrupted by it: for that, Cancel the session from another thread.
using TTreeStop = std::function<bool()>;

// Limits of a walk: a tree beyond them is reported, not followed, so that a hostile server
// cannot keep a walk going for ever.
inline constexpr int CIMaxTreeDepth = 256;
inline constexpr size_t CIMaxTreeEntries = 1000000;

// The memory a plan may take for its names and paths (items, folders and notices alike).
// A hostile server's deep tree of long names makes every path long, so that a small listing
// can ask for gigabytes; a walk that reaches the limit stops there and says so.
inline constexpr size_t CIDefaultMaxPlanBytes = size_t{256} * 1024 * 1024;

struct TPlanLimits {
  size_t MaxPlanBytes = CIDefaultMaxPlanBytes;
};

// Walks the local sources (files, and with ARecursive directories) for an upload into the
// server directory ARemoteDir ("" is the server's root). Reads the local disk only.
TTreePlan PlanUpload(const std::vector<std::string>& ALocalSources, const std::string& ARemoteDir,
                     bool ARecursive, const TTreeStop& AStop = {}, const TPlanLimits& ALimits = {});

// Makes APlan's directories on the server with "CreateDir". One that exists already is fine,
// once "Dir" shows it there; the sizes of the files it holds are learnt with "FileList" (for
// TQueueSettings::SkipExisting), and so are those of the target directory. A directory that
// cannot be made takes the files below it into APlan's failures. ASession must be logged in;
// the listing requests run on a background thread and end with a call on the main thread, so
// call this on the main thread or while it pumps.
void MakeRemoteDirs(TUploadSocket& ASession, TTreePlan& APlan, const TTreeStop& AStop = {});

// Walks the server sources (files, and with ARecursive directories) with "Dir" and
// "FileList" for a download into the local directory ALocalDir. ASession is a logged-in
// client of either service; the same thread rule applies as for MakeRemoteDirs.
//
// A name that the download would keep a partial under (".ostrell-partial") is refused, as
// the server refuses its own. Every item's TargetRoot is ALocalDir.
TTreePlan PlanDownload(TServiceSocket& ASession, const std::vector<std::string>& ARemoteSources,
                       const std::string& ALocalDir, bool ARecursive, const TTreeStop& AStop = {},
                       const TPlanLimits& ALimits = {});

// Makes APlan's local directories (an existing one is fine) and notes the size of every
// target that exists already. They are made by descriptor below APlan.TargetRoot, and a
// symbolic link met on the way is refused unless AFollowTargetLinks. A directory that cannot
// be made takes the files below it into APlan's failures.
void MakeLocalDirs(TTreePlan& APlan, bool AFollowTargetLinks = false);

// Two items must never write one target. A source named twice is sent once, with a
// warning; a later file that would land on an earlier one's target is not sent (a failure
// of its own, with the reason), as cp refuses to overwrite a file it just made. With
// AFoldsCase two targets that differ only in the case of their letters are one target, as
// on a file system that folds case.
void DropDuplicateTargets(TTreePlan& APlan, bool AFoldsCase = false);

// Whether the local folder ADir folds the case of names ("A" and "a" are one file there),
// as FAT, exFAT and case-folding folders of ext4 do. Asked by making a probe file; false
// when that cannot be made.
bool FoldsCase(const std::string& ADir);

// The last "=" of a "FileList" entry separates the name from the size (a name may hold "="
// itself, a size never does). The size is -1 when the entry carries none.
void SplitFileListEntry(const std::string& AEntry, std::string& AName, int64_t& ASize);

} // namespace ostrell
