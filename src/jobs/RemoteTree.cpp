/*
 * Creates folder paths on the server, lists a whole remote folder tree, and deletes such a tree.
 * The walk gathers the folders level by level into one list in which a parent stands before its
 * subfolders. The deletion takes that list backwards, so a folder's contents go before the folder
 * itself. Each operation ends at its first failure and hands it to the caller; what was created or
 * deleted by then stays so.
 */
#include "ostrell/jobs/RemoteTree.h"

#include "ostrell/platform/FileStream.h"
#include "ostrell/services/ServiceSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>

namespace ostrell {

namespace {

// Names per "DeleteFile": far below the server's limit of a request's header, whatever
// their length.
constexpr size_t CDeleteChunk = 256;

// An empty folder means the root and adds no slash: "" and "a" give "a", "a" and "b" give "a/b".
std::string Join(std::string_view ADir, std::string_view AName) {
  return ADir.empty() ? std::string(AName) : std::string(ADir) + "/" + std::string(AName);
}

// "a/b//" becomes "a/b", and "/" becomes the empty path, which stands for the root.
std::string Trimmed(std::string_view APath) {
  while (APath.ends_with('/')) {
    APath.remove_suffix(1);
  }
  return std::string(APath);
}

} // namespace

size_t TRemoteTree::Files() const {
  size_t files = 0;
  for (const TRemoteTreeDir& dir : Dirs) {
    files += dir.Files.size();
  }
  return files;
}

int64_t TRemoteTree::Bytes() const {
  int64_t bytes = 0;
  for (const TRemoteTreeDir& dir : Dirs) {
    bytes += dir.Bytes;
  }
  return bytes;
}

// Goes down from the root and creates only the folders that their parent's listing lacks. An empty
// path succeeds without a request.
TResult<void> MakeRemotePath(TUploadSocket& ASession, std::string_view APath) {
  const std::string path = Trimmed(APath);
  std::string parent;
  size_t from = 0;
  while (from < path.size()) {
    const size_t slash = path.find('/', from);
    const std::string name =
        path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // "a//b" yields "a", an empty name that is skipped, and "b"; past the last slash the position
    // jumps to the end and stops the loop.
    from = slash == std::string::npos ? path.size() : slash + 1;
    if (name.empty()) {
      continue;
    }
    TStrings dirs;
    const bool listed = ASession.Dir(parent, dirs);
    // A refused listing does not end the work: the folder's creation is tried unseen, and its
    // answer decides.
    if (!listed && ASession.LastErrorKind() != TFailureKind::Refused) {
      return ASession.LastFailure();
    }
    if (!listed || std::find(dirs.begin(), dirs.end(), name) == dirs.end()) {
      if (!ASession.CreateDir(parent, name)) {
        return ASession.LastFailure();
      }
    }
    parent = Join(parent, name);
  }
  return {};
}

// The folder list is both result and work queue: the entries from "level" up to "end" are listed
// together, and their subfolders are appended behind them.
TResult<TRemoteTree> WalkRemoteTree(TServiceSocket& ASession, std::string_view APath,
                                    const TTreeStop& AStop) {
  TRemoteTree tree;
  tree.Dirs.push_back({Trimmed(APath), {}, 0});
  size_t entries = 0;
  size_t level = 0; // the first folder of the level being listed
  for (int depth = 0; level < tree.Dirs.size(); ++depth) {
    if (AStop && AStop()) {
      return TFailure{TFailureKind::Cancelled, "stopped", 0, 0};
    }
    // The starting folder has depth 0, so folders exactly at the limit are still listed.
    if (depth > CIMaxTreeDepth) {
      return TFailure{TFailureKind::Refused,
                      "\"" + tree.Dirs[level].Path + "\" lies deeper than " +
                          std::to_string(CIMaxTreeDepth) + " folders",
                      0, 0};
    }
    // Fixed before the loops below append, so that new folders wait for the next round.
    const size_t end = tree.Dirs.size();
    std::vector<TListing> listings;
    for (size_t i = level; i < end; ++i) {
      // Two listings per folder, subfolders first: with level 3, folder 5 finds its answers at
      // indexes 4 and 5.
      listings.push_back({TListing::TKind::Dirs, tree.Dirs[i].Path, false, {}, {}, false});
      listings.push_back({TListing::TKind::Files, tree.Dirs[i].Path, false, {}, {}, false});
    }
    if (!ASession.ListAll(listings)) {
      return ASession.LastFailure();
    }
    for (size_t i = level; i < end; ++i) {
      TListing& dirs = listings[2 * (i - level)];
      TListing& files = listings[2 * (i - level) + 1];
      for (TListing* listing : {&dirs, &files}) {
        if (listing->TooLong) {
          // Alone it gets the limit of a single listing.
          TStrings entries;
          const bool again = listing->Kind == TListing::TKind::Dirs
                                 ? ASession.Dir(listing->Dir, entries)
                                 : ASession.FileList(listing->Dir, entries);
          if (!again) {
            return ASession.LastFailure();
          }
          listing->Entries = std::move(entries);
          listing->Ok = true;
        }
        if (!listing->Ok) {
          TFailure failure = listing->Failure;
          failure.Text = "\"" + listing->Dir + "\": " + failure.Text;
          return failure;
        }
      }
      // Counts across the whole tree, not per folder.
      entries += dirs.Entries.size() + files.Entries.size();
      if (entries > CIMaxTreeEntries) {
        return TFailure{TFailureKind::Refused,
                        "\"" + Trimmed(APath) + "\" holds more than " +
                            std::to_string(CIMaxTreeEntries) + " entries",
                        0, 0};
      }
      for (const std::string& entry : files.Entries) {
        std::string name;
        int64_t size = -1;
        SplitFileListEntry(entry, name, size);
        tree.Dirs[i].Files.push_back(std::move(name));
        // A negative size counts as zero, so the sum can fall short of the real one.
        tree.Dirs[i].Bytes += std::max<int64_t>(size, 0);
      }
      for (const std::string& name : dirs.Entries) {
        // A name that cannot be one folder would make the deletion walk somewhere else.
        if (const std::string problem = RemoteNameProblem(name); !problem.empty()) {
          return TFailure{TFailureKind::Protocol,
                          "the server listed a folder \"" + name + "\" in \"" + tree.Dirs[i].Path +
                              "\", which " + problem,
                          0, 0};
        }
        // Appending may move the list's elements, which is why the folder is reached by index and
        // not through a reference kept across the loop.
        tree.Dirs.push_back({Join(tree.Dirs[i].Path, name), {}, 0});
      }
    }
    // If no subfolder was appended, this equals the list's size and the walk ends.
    level = end;
  }
  return tree;
}

TResult<void> DeleteRemoteTree(TUploadSocket& ASession, const TRemoteTree& AWalk,
                               const TTreeStop& AStop,
                               const std::function<void(const std::string&, bool)>& ADeleted) {
  for (auto dir = AWalk.Dirs.rbegin(); dir != AWalk.Dirs.rend(); ++dir) {
    // 600 files go in requests of 256, 256 and 88, with a chance to stop before each.
    for (size_t from = 0; from < dir->Files.size(); from += CDeleteChunk) {
      if (AStop && AStop()) {
        return TFailure{TFailureKind::Cancelled, "stopped", 0, 0};
      }
      const size_t to = std::min(dir->Files.size(), from + CDeleteChunk);
      const TStrings names(dir->Files.begin() + static_cast<std::ptrdiff_t>(from),
                           dir->Files.begin() + static_cast<std::ptrdiff_t>(to));
      // Names are reported only once their request has succeeded; a failed one reports none of its
      // chunk.
      if (!ASession.DeleteFile(dir->Path, names)) {
        return ASession.LastFailure();
      }
      if (ADeleted) {
        for (const std::string& name : names) {
          ADeleted(Join(dir->Path, name), false);
        }
      }
    }
    if (dir->Path.empty()) {
      continue; // the root holds the tree; it is not part of it
    }
    // Asked again because a folder without files never reaches the check above.
    if (AStop && AStop()) {
      return TFailure{TFailureKind::Cancelled, "stopped", 0, 0};
    }
    if (!ASession.DeleteDir(ExtractFileDir(dir->Path), ExtractFileName(dir->Path))) {
      return ASession.LastFailure();
    }
    if (ADeleted) {
      ADeleted(dir->Path, true);
    }
  }
  return {};
}

} // namespace ostrell
