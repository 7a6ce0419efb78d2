#include "ostrell/jobs/TreeExpansion.h"

#include "jobs/DownloadPartial.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/FileStream.h"
#include "ostrell/services/ServiceSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "platform/Convert.h"
#include "platform/LocalDirs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace ostrell {

std::string RemoteNameProblem(std::string_view AName) {
  if (AName.empty() || AName == "." || AName == "..") {
    return "not a name a file can have";
  }
  // A control byte would end the request line it stands in, and the server splits paths at
  // "\\" as well as at "/".
  for (const char c : AName) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return "holds a control character, which the protocol cannot carry";
    }
    if (c == '/' || c == '\\') {
      return "holds a \"" + std::string(1, c) + "\", which the server takes as a separator";
    }
  }
  return {};
}

std::string RemotePathProblem(std::string_view APath) {
  while (!APath.empty()) {
    const size_t slash = APath.find('/');
    const std::string_view name = APath.substr(0, slash);
    APath.remove_prefix(slash == std::string_view::npos ? APath.size() : slash + 1);
    if (name.empty()) {
      continue; // "a//b" and a trailing "/" are the server's to read
    }
    if (std::string problem = RemoteNameProblem(name); !problem.empty()) {
      return "\"" + std::string(name) + "\": " + problem;
    }
  }
  return {};
}

namespace {

// ---- Names and paths -----------------------------------------------------------------------

// As RemoteNameProblem, for a name that becomes a local file or folder of a download.
std::string DownloadNameProblem(const std::string& AName) {
  if (AName == CSPartialDirName) {
    return "is the name of the folder that holds partial downloads";
  }
  return RemoteNameProblem(AName);
}

// The path without separators at its end ("photos/" -> "photos"); "/" stays itself.
std::string TrimEnd(std::string APath, bool ABothSeparators) {
  while (APath.size() > 1 && (APath.back() == '/' || (ABothSeparators && APath.back() == '\\'))) {
    APath.pop_back();
  }
  return APath;
}

// Made to measure: a plan holds hundreds of thousands of these, and a string grown by
// appending keeps up to twice the room it needs.
std::string Join(const std::string& ADir, const std::string& AName) {
  if (ADir.empty()) {
    return AName;
  }
  std::string path;
  const bool separator = ADir.back() != '/';
  path.reserve(ADir.size() + (separator ? 1 : 0) + AName.size());
  path += ADir;
  if (separator) {
    path += '/';
  }
  path += AName;
  return path;
}

// The last component of a local path; "" for ".", ".." and "/", whose content goes into the
// target directly.
std::string LocalBaseName(const std::string& APath) {
  const std::string trimmed = TrimEnd(APath, false);
  const size_t slash = trimmed.rfind('/');
  const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (base == "." || base == ".." || base.empty()) {
    return {};
  }
  return base;
}

std::string SystemText(int AErrno) {
  return std::strerror(AErrno);
}

// ---- The plan under construction -----------------------------------------------------------

class TPlanBuilder {
public:
  TPlanBuilder(TTreePlan& APlan, const TTreeStop& AStop, const TPlanLimits& ALimits)
      : FPlan(APlan), FStop(AStop), FLimits(ALimits) {}

  // True once the caller asked to stop; the plan says so.
  bool Stopped() {
    if (!FPlan.Stopped && FStop && FStop()) {
      FPlan.Stopped = true;
    }
    return FPlan.Stopped;
  }
  // True once the plan reached one of its limits: the walk goes no further.
  bool Full() const { return FFull; }

  // False (with a failure noted) once the walk has reached its limit of entries, or the
  // entry at APath would take the plan past its memory limit.
  bool Room(const std::string& APath, size_t ABytes = 0) {
    if (FFull) {
      return false;
    }
    if (FEntries >= CIMaxTreeEntries) {
      Stop(APath,
           "more than " + std::to_string(CIMaxTreeEntries) + " entries: the rest is left out");
      return false;
    }
    if (FBytes + ABytes > FLimits.MaxPlanBytes) {
      Stop(APath, "the names and paths of this transfer take more than " +
                      std::to_string(FLimits.MaxPlanBytes / (1024 * 1024)) +
                      " MiB: the rest is left out");
      return false;
    }
    ++FEntries;
    return true;
  }
  int AddDir(const std::string& ASource, const std::string& ATarget, int AParent) {
    Count(ASource.size() + ATarget.size() + 3 * sizeof(std::string) + sizeof(int));
    FPlan.Dirs.push_back(ATarget);
    FPlan.DirSources.push_back(ASource);
    FPlan.DirParents.push_back(AParent);
    return static_cast<int>(FPlan.Dirs.size()) - 1;
  }
  void AddItem(const std::string& ASource, const std::string& ATarget, int64_t ASize, int ADir) {
    TTransferItem item;
    item.Direction = FPlan.Direction;
    item.Source = ASource;
    item.Target = ATarget;
    item.Size = ASize;
    item.TargetRoot = FPlan.TargetRoot;
    Count(ASource.size() + ATarget.size() + FPlan.TargetRoot.size() + sizeof(TTransferItem) +
          sizeof(int));
    FPlan.Items.push_back(std::move(item));
    FPlan.ItemDirs.push_back(ADir);
  }
  void Warn(const std::string& APath, const std::string& AText) {
    Count(APath.size() + AText.size() + sizeof(TTreeNotice));
    FPlan.Warnings.push_back({APath, TFailureKind::None, AText});
  }
  // A failure is noted even past the memory limit (it is small next to what it refuses),
  // but only so many of them: a listing of refused names must not grow the plan for ever.
  void Fail(const std::string& APath, TFailureKind AKind, const std::string& AText) {
    const size_t bytes = APath.size() + AText.size() + sizeof(TTreeNotice);
    if (FBytes + bytes > FLimits.MaxPlanBytes) {
      Stop(APath, "the names and paths of this transfer take more than " +
                      std::to_string(FLimits.MaxPlanBytes / (1024 * 1024)) +
                      " MiB: the rest is left out");
      return;
    }
    Count(bytes);
    FPlan.Failures.push_back({APath, AKind, AText});
  }

private:
  void Count(size_t ABytes) { FBytes += ABytes; }
  void Stop(const std::string& APath, const std::string& AText) {
    if (!FFull) {
      FFull = true;
      FPlan.Failures.push_back({APath, TFailureKind::Protocol, AText});
    }
  }

  TTreePlan& FPlan;
  const TTreeStop& FStop;
  const TPlanLimits& FLimits;
  size_t FEntries = 0;
  size_t FBytes = 0;
  bool FFull = false;
};

// ---- Upload: the local walk ----------------------------------------------------------------

struct TLocalDir {
  std::string Source; // local path
  std::string Target; // server path
  int Index;          // in Dirs; -1 for the target directory
  int Depth;
};

// Reads one local directory, files first into the plan, subdirectories onto AStack.
void WalkLocalDir(TPlanBuilder& ABuilder, const TLocalDir& ADir, std::vector<TLocalDir>& AStack) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(ADir.Source.c_str()), ::closedir);
  if (!dir) {
    ABuilder.Fail(ADir.Source, TFailureKind::Local,
                  "cannot read the directory: " + SystemText(errno));
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
    errno = 0;
  }
  if (errno != 0) {
    ABuilder.Fail(ADir.Source, TFailureKind::Local,
                  "cannot read the directory: " + SystemText(errno));
  }
  std::sort(names.begin(), names.end());
  std::vector<TLocalDir> subdirs;
  for (const std::string& name : names) {
    const std::string source = Join(ADir.Source, name);
    if (!ABuilder.Room(source, 2 * source.size())) {
      return;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) { // gone since the listing: nothing to send
        ABuilder.Fail(source, TFailureKind::Local, SystemText(errno));
      }
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      ABuilder.Warn(source, "symbolic link not followed");
      continue;
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
      ABuilder.Warn(source, "not a regular file or directory: left out");
      continue;
    }
    if (S_ISDIR(info.st_mode) && name == CSPartialDirName) {
      ABuilder.Warn(source, "the partial files of downloads: left out");
      continue;
    }
    if (const std::string problem = RemoteNameProblem(name); !problem.empty()) {
      ABuilder.Fail(source, TFailureKind::Refused, "the name " + problem);
      continue;
    }
    const std::string target = Join(ADir.Target, name);
    if (S_ISREG(info.st_mode)) {
      ABuilder.AddItem(source, target, static_cast<int64_t>(info.st_size), ADir.Index);
      continue;
    }
    if (ADir.Depth + 1 > CIMaxTreeDepth) {
      ABuilder.Fail(source, TFailureKind::Local,
                    "deeper than " + std::to_string(CIMaxTreeDepth) + " levels: left out");
      continue;
    }
    subdirs.push_back(
        {source, target, ABuilder.AddDir(source, target, ADir.Index), ADir.Depth + 1});
  }
  // Reversed onto the stack, so that they are walked in name order.
  AStack.insert(AStack.end(), subdirs.rbegin(), subdirs.rend());
}

} // namespace

TTreePlan PlanUpload(const std::vector<std::string>& ALocalSources, const std::string& ARemoteDir,
                     bool ARecursive, const TTreeStop& AStop, const TPlanLimits& ALimits) {
  TTreePlan plan;
  plan.Direction = EnumTransDirection::Upload;
  TPlanBuilder builder(plan, AStop, ALimits);
  const std::string remoteDir = ARemoteDir.empty() ? std::string() : TrimEnd(ARemoteDir, true);
  for (const std::string& source : ALocalSources) {
    if (builder.Stopped() || builder.Full()) {
      break;
    }
    struct stat info {};
    // A source the user named is followed, link or not.
    if (::stat(source.c_str(), &info) != 0) {
      builder.Fail(source, TFailureKind::Local, SystemText(errno));
      continue;
    }
    const std::string base = LocalBaseName(source);
    if (!base.empty()) {
      if (const std::string problem = RemoteNameProblem(base); !problem.empty()) {
        builder.Fail(source, TFailureKind::Refused, "the name " + problem);
        continue;
      }
    }
    if (S_ISREG(info.st_mode)) {
      if (base.empty()) {
        builder.Fail(source, TFailureKind::Local, "not a file name");
        continue;
      }
      if (builder.Room(source)) {
        builder.AddItem(source, Join(remoteDir, base), static_cast<int64_t>(info.st_size), -1);
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      builder.Fail(source, TFailureKind::Local, "not a regular file or directory");
      continue;
    }
    if (!ARecursive) {
      builder.Fail(source, TFailureKind::Local, "is a directory");
      continue;
    }
    TLocalDir top{source, remoteDir, -1, 0};
    if (!base.empty()) {
      if (!builder.Room(source)) {
        continue;
      }
      top.Target = Join(remoteDir, base);
      top.Index = builder.AddDir(source, top.Target, -1);
      top.Depth = 1;
    }
    std::vector<TLocalDir> stack{top};
    while (!stack.empty() && !builder.Stopped() && !builder.Full()) {
      const TLocalDir dir = std::move(stack.back());
      stack.pop_back();
      WalkLocalDir(builder, dir, stack);
    }
  }
  return plan;
}

namespace {

// ---- Making directories --------------------------------------------------------------------

// Moves the items whose directory is marked in AFailed (with the reason of that directory)
// from APlan's items to its failures.
void DropItemsOfFailedDirs(TTreePlan& APlan,
                           const std::vector<std::optional<TTreeNotice>>& AFailed) {
  std::vector<TTransferItem> items;
  std::vector<int> itemDirs;
  for (size_t i = 0; i < APlan.Items.size(); ++i) {
    const int dir = APlan.ItemDirs[i];
    if (dir >= 0 && AFailed[static_cast<size_t>(dir)]) {
      const TTreeNotice& why = *AFailed[static_cast<size_t>(dir)];
      APlan.Failures.push_back({APlan.Items[i].Source, why.Kind,
                                "not sent: its directory could not be made (" + why.Text + ")"});
      continue;
    }
    items.push_back(std::move(APlan.Items[i]));
    itemDirs.push_back(dir);
  }
  APlan.Items = std::move(items);
  APlan.ItemDirs = std::move(itemDirs);
}

// Makes the directories one by one, parents first, with AMake(index) -> failure or nothing;
// a directory whose parent failed is not tried.
template <typename TMake>
void MakeDirs(TTreePlan& APlan, const TTreeStop& AStop, const TMake& AMake) {
  std::vector<std::optional<TTreeNotice>> failed(APlan.Dirs.size());
  for (size_t i = 0; i < APlan.Dirs.size(); ++i) {
    if (AStop && AStop()) {
      APlan.Stopped = true;
      return;
    }
    const int parent = APlan.DirParents[i];
    if (parent >= 0 && failed[static_cast<size_t>(parent)]) {
      failed[i] = failed[static_cast<size_t>(parent)];
      continue;
    }
    failed[i] = AMake(i);
    if (failed[i]) {
      APlan.Failures.push_back(*failed[i]);
    }
  }
  DropItemsOfFailedDirs(APlan, failed);
}

// The sizes of the files in a "FileList" listing, by name.
std::map<std::string, int64_t> FileSizes(const TStrings& AEntries) {
  std::map<std::string, int64_t> sizes;
  for (const std::string& entry : AEntries) {
    std::string name;
    int64_t size = -1;
    SplitFileListEntry(entry, name, size);
    sizes.emplace(std::move(name), size);
  }
  return sizes;
}

// How many requests a step of the server's side puts in one batch: enough to keep a long
// link busy, few enough that a stop request is looked at now and then.
constexpr size_t CBatchSize = 256;

} // namespace

void SplitFileListEntry(const std::string& AEntry, std::string& AName, int64_t& ASize) {
  AName = AEntry;
  ASize = -1;
  const size_t equal = AEntry.rfind('=');
  if (equal == std::string::npos) {
    return;
  }
  const std::string_view size = std::string_view(AEntry).substr(equal + 1);
  if (size.empty() ||
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  try {
    ASize = StrToInt64(size);
  } catch (const EConvertError&) {
    return; // out of range: no size at all
  }
  AName = AEntry.substr(0, equal);
}

void MakeRemoteDirs(TUploadSocket& ASession, TTreePlan& APlan, const TTreeStop& AStop) {
  // Which directories held files before: only theirs have sizes worth learning.
  std::vector<bool> existed(APlan.Dirs.size(), false);
  // The requests go out in batches, each without waiting for the answers before it: the
  // server takes them in order, so a parent is made before its children are asked for.
  std::vector<TBatchRequest> made;
  size_t madeFrom = 0;
  std::map<std::string, TListing> parents; // listed for directories refused as existing
  const auto makeBatch = [&](size_t AFirst) {
    madeFrom = AFirst;
    const size_t count = std::min(CBatchSize, APlan.Dirs.size() - AFirst);
    std::vector<std::pair<std::string, std::string>> dirs;
    dirs.reserve(count);
    for (size_t i = AFirst; i < AFirst + count; ++i) {
      dirs.emplace_back(ExtractFileDir(APlan.Dirs[i]), ExtractFileName(APlan.Dirs[i]));
    }
    ASession.CreateDirs(dirs, made);
    // The server refuses to make a directory that exists; that one is fine, but only once
    // the server lists it as a directory (a file of that name is not).
    std::vector<TListing> listings;
    std::set<std::string> asked;
    for (size_t i = 0; i < made.size(); ++i) {
      if (made[i].Failure.Kind == TFailureKind::Refused && asked.insert(dirs[i].first).second) {
        listings.push_back({TListing::TKind::Dirs, dirs[i].first, false, {}, {}});
      }
    }
    ASession.ListAll(listings);
    parents.clear();
    for (TListing& listing : listings) {
      std::string dir = listing.Dir;
      parents.emplace(std::move(dir), std::move(listing));
    }
  };
  MakeDirs(APlan, AStop, [&](size_t AIndex) -> std::optional<TTreeNotice> {
    if (AIndex < madeFrom || AIndex >= madeFrom + made.size()) {
      makeBatch(AIndex);
    }
    const TBatchRequest& request = made[AIndex - madeFrom];
    if (request.Answered && request.Failure.Kind == TFailureKind::None) {
      return std::nullopt;
    }
    const std::string& path = APlan.Dirs[AIndex];
    if (request.Failure.Kind == TFailureKind::Refused) {
      const auto parent = parents.find(ExtractFileDir(path));
      TListing alone{TListing::TKind::Dirs, ExtractFileDir(path), false, {}, {}};
      const TListing* listing = parent != parents.end() ? &parent->second : nullptr;
      if (listing != nullptr && listing->TooLong) {
        // Too long to hold with the others: asked again alone, and let go after.
        std::vector<TListing> one{std::move(alone)};
        ASession.ListAll(one);
        alone = std::move(one[0]);
        listing = &alone;
      }
      if (listing != nullptr && listing->Ok &&
          std::find(listing->Entries.begin(), listing->Entries.end(), ExtractFileName(path)) !=
              listing->Entries.end()) {
        existed[AIndex] = true;
        return std::nullopt;
      }
    }
    return TTreeNotice{APlan.DirSources[AIndex], request.Failure.Kind,
                       "cannot make \"" + path + "\" on the server: " + request.Failure.Text};
  });
  // The sizes of files already on the server, per directory that existed, listed in batches.
  std::map<int, std::vector<size_t>> itemsOf;
  std::vector<int> order; // the directories in the order of their first item
  for (size_t i = 0; i < APlan.Items.size(); ++i) {
    const int dir = APlan.ItemDirs[i];
    if (dir >= 0 && !existed[static_cast<size_t>(dir)]) {
      continue; // made just now: empty
    }
    std::vector<size_t>& items = itemsOf[dir];
    if (items.empty()) {
      order.push_back(dir);
    }
    items.push_back(i);
  }
  for (size_t from = 0; from < order.size() && !APlan.Stopped; from += CBatchSize) {
    if (AStop && AStop()) {
      APlan.Stopped = true;
      break;
    }
    std::vector<TListing> listings;
    for (size_t k = from; k < std::min(order.size(), from + CBatchSize); ++k) {
      const int dir = order[k];
      const std::string path = dir >= 0 ? APlan.Dirs[static_cast<size_t>(dir)]
                                        : ExtractFileDir(APlan.Items[itemsOf[dir][0]].Target);
      listings.push_back({TListing::TKind::Files, path, false, {}, {}});
    }
    ASession.ListAll(listings);
    for (size_t k = 0; k < listings.size(); ++k) {
      if (listings[k].TooLong) {
        // Too long to hold with the others: asked again alone.
        std::vector<TListing> one{{TListing::TKind::Files, listings[k].Dir, false, {}, {}}};
        ASession.ListAll(one);
        listings[k] = std::move(one[0]);
      }
      if (!listings[k].Ok) {
        continue;
      }
      const std::map<std::string, int64_t> sizes = FileSizes(listings[k].Entries);
      listings[k].Entries = {}; // held no longer than it is read
      for (const size_t item : itemsOf[order[from + k]]) {
        const auto size = sizes.find(ExtractFileName(APlan.Items[item].Target));
        if (size != sizes.end()) {
          APlan.Items[item].TargetSize = size->second;
        }
      }
    }
  }
}

namespace {

// ---- Download: the server walk -------------------------------------------------------------

// One server directory as the listings show it.
struct TRemoteListing {
  bool Ok = false;
  bool TooLong = false; // one of its parts was too long to hold in a batch: ask alone
  TFailureKind Kind = TFailureKind::None;
  std::string Error;
  std::vector<std::string> Dirs;
  std::vector<std::pair<std::string, int64_t>> Files;
};

// A directory's listing from the two answers about it.
TRemoteListing ListingOf(TListing& ADirs, TListing& AFiles) {
  TRemoteListing listing;
  for (const TListing* part : {&ADirs, &AFiles}) {
    if (part->TooLong) {
      listing.TooLong = true;
    }
  }
  for (const TListing* part : {&ADirs, &AFiles}) {
    if (!part->Ok) {
      listing.Kind = part->Failure.Kind;
      listing.Error = part->Failure.Text;
      return listing;
    }
  }
  listing.Ok = true;
  listing.Dirs.assign(std::make_move_iterator(ADirs.Entries.begin()),
                      std::make_move_iterator(ADirs.Entries.end()));
  for (const std::string& entry : AFiles.Entries) {
    std::string name;
    int64_t size = -1;
    SplitFileListEntry(entry, name, size);
    listing.Files.emplace_back(std::move(name), size);
  }
  return listing;
}

// The listings of several directories in one batch, by directory.
void ListRemote(TServiceSocket& ASession, const std::vector<std::string>& ADirs,
                std::map<std::string, TRemoteListing>& AOut) {
  std::vector<TListing> parts;
  parts.reserve(2 * ADirs.size());
  for (const std::string& dir : ADirs) {
    parts.push_back({TListing::TKind::Dirs, dir, false, {}, {}});
    parts.push_back({TListing::TKind::Files, dir, false, {}, {}});
  }
  ASession.ListAll(parts);
  for (size_t i = 0; i < ADirs.size(); ++i) {
    AOut.insert_or_assign(ADirs[i], ListingOf(parts[2 * i], parts[2 * i + 1]));
  }
}

TRemoteListing ListRemote(TServiceSocket& ASession, const std::string& ADir) {
  std::map<std::string, TRemoteListing> listings;
  ListRemote(ASession, {ADir}, listings);
  return std::move(listings.at(ADir));
}

struct TRemoteDir {
  std::string Source; // server path
  std::string Target; // local path
  int Index;
  int Depth;
};

// The walk takes the directory on top of its stack next and those below it soon after: when
// the top one's listing is not at hand, the listings of the top CWalkAhead go out in one
// batch. The order of the walk is the same as one listing at a time.
constexpr size_t CWalkAhead = CIRequestWindow / 2;

TRemoteListing NextListing(TServiceSocket& ASession, const std::vector<TRemoteDir>& AStack,
                           std::map<std::string, TRemoteListing>& AAhead) {
  const std::string& next = AStack.back().Source;
  auto found = AAhead.find(next);
  if (found == AAhead.end()) {
    std::vector<std::string> dirs;
    for (auto it = AStack.rbegin(); it != AStack.rend() && dirs.size() < CWalkAhead; ++it) {
      if (!AAhead.contains(it->Source) &&
          std::find(dirs.begin(), dirs.end(), it->Source) == dirs.end()) {
        dirs.push_back(it->Source);
      }
    }
    ListRemote(ASession, dirs, AAhead);
    found = AAhead.find(next);
  }
  TRemoteListing listing = std::move(found->second);
  AAhead.erase(found);
  if (listing.TooLong) {
    // Too long to hold with the others: asked again alone.
    listing = ListRemote(ASession, next);
  }
  return listing;
}

void WalkRemoteDir(TPlanBuilder& ABuilder, const TRemoteDir& ADir, const TRemoteListing& AListing,
                   std::vector<TRemoteDir>& AStack) {
  if (!AListing.Ok) {
    ABuilder.Fail(ADir.Source, AListing.Kind, "cannot list the directory: " + AListing.Error);
    return;
  }
  // A name the server lists twice, or as a file and a directory, is taken once: two items
  // must never write one file.
  std::set<std::string> seen;
  const auto admit = [&](const std::string& AName, std::string& APath) {
    if (ABuilder.Full()) {
      return false;
    }
    APath = Join(ADir.Source, AName);
    if (const std::string problem = DownloadNameProblem(AName); !problem.empty()) {
      ABuilder.Fail(APath, TFailureKind::Protocol,
                    "the server listed a name that " + problem + ": left out");
      return false;
    }
    if (!seen.insert(AName).second) {
      ABuilder.Fail(APath, TFailureKind::Protocol, "the server listed this name twice");
      return false;
    }
    return ABuilder.Room(APath, APath.size() + ADir.Target.size() + AName.size());
  };
  std::string source;
  for (const auto& [name, size] : AListing.Files) {
    if (admit(name, source)) {
      ABuilder.AddItem(source, Join(ADir.Target, name), size, ADir.Index);
    }
  }
  std::vector<std::string> names = AListing.Dirs;
  std::sort(names.begin(), names.end());
  std::vector<TRemoteDir> subdirs;
  for (const std::string& name : names) {
    if (!admit(name, source)) {
      continue;
    }
    if (ADir.Depth + 1 > CIMaxTreeDepth) {
      ABuilder.Fail(source, TFailureKind::Protocol,
                    "deeper than " + std::to_string(CIMaxTreeDepth) + " levels: left out");
      continue;
    }
    const std::string target = Join(ADir.Target, name);
    subdirs.push_back(
        {source, target, ABuilder.AddDir(source, target, ADir.Index), ADir.Depth + 1});
  }
  AStack.insert(AStack.end(), subdirs.rbegin(), subdirs.rend());
}

} // namespace

TTreePlan PlanDownload(TServiceSocket& ASession, const std::vector<std::string>& ARemoteSources,
                       const std::string& ALocalDir, bool ARecursive, const TTreeStop& AStop,
                       const TPlanLimits& ALimits) {
  TTreePlan plan;
  plan.Direction = EnumTransDirection::Download;
  plan.TargetRoot = ALocalDir;
  TPlanBuilder builder(plan, AStop, ALimits);
  // What a source is, its parent's listing tells; a recursive walk then lists the source
  // itself. Both go in one batch at the start, the sources as directories (which most of
  // them are: a file among them only costs a refused listing), so that over a long round
  // trip the walk's first level costs one.
  std::vector<std::string> first;
  const auto addFirst = [&](const std::string& ADir) {
    if (std::find(first.begin(), first.end(), ADir) == first.end() &&
        first.size() < CIRequestWindow / 2) {
      first.push_back(ADir);
    }
  };
  for (const std::string& rawSource : ARemoteSources) {
    const std::string source = TrimEnd(rawSource, true);
    if (source.empty() || source == "/" || source == "\\") {
      addFirst("");
    } else if (DownloadNameProblem(ExtractFileName(source)).empty()) {
      addFirst(ExtractFileDir(source));
      if (ARecursive) {
        addFirst(source);
      }
    }
  }
  std::map<std::string, TRemoteListing> ahead;
  if (!first.empty() && !builder.Stopped()) {
    ListRemote(ASession, first, ahead);
  }
  // Sources often share their parent: each parent is listed once.
  std::map<std::string, TRemoteListing> parents;
  const auto listingOf = [&](const std::string& AParent) -> const TRemoteListing& {
    auto found = parents.find(AParent);
    if (found == parents.end()) {
      const auto listed = ahead.find(AParent);
      found = parents
                  .emplace(AParent, listed != ahead.end() && !listed->second.TooLong
                                        ? listed->second
                                        : ListRemote(ASession, AParent))
                  .first;
    }
    return found->second;
  };
  for (const std::string& rawSource : ARemoteSources) {
    if (builder.Stopped() || builder.Full()) {
      break;
    }
    const std::string source = TrimEnd(rawSource, true);
    const bool root = source.empty() || source == "/" || source == "\\";
    std::optional<TRemoteDir> top;
    if (root) {
      if (!ARecursive) {
        builder.Fail(rawSource, TFailureKind::Refused, "is a directory");
        continue;
      }
      top = TRemoteDir{"", ALocalDir, -1, 0};
    } else {
      const std::string parent = ExtractFileDir(source);
      const std::string name = ExtractFileName(source);
      if (const std::string problem = DownloadNameProblem(name); !problem.empty()) {
        builder.Fail(source, TFailureKind::Refused, "the name " + problem);
        continue;
      }
      const TRemoteListing& listing = listingOf(parent);
      if (!listing.Ok) {
        builder.Fail(source, listing.Kind, listing.Error);
        continue;
      }
      const auto file = std::find_if(listing.Files.begin(), listing.Files.end(),
                                     [&](const auto& AFile) { return AFile.first == name; });
      if (file != listing.Files.end()) {
        if (builder.Room(source)) {
          builder.AddItem(source, Join(ALocalDir, name), file->second, -1);
        }
        continue;
      }
      if (std::find(listing.Dirs.begin(), listing.Dirs.end(), name) == listing.Dirs.end()) {
        builder.Fail(source, TFailureKind::Refused, "no such file or directory on the server");
        continue;
      }
      if (!ARecursive) {
        builder.Fail(source, TFailureKind::Refused, "is a directory");
        continue;
      }
      if (!builder.Room(source)) {
        continue;
      }
      const std::string target = Join(ALocalDir, name);
      top = TRemoteDir{source, target, builder.AddDir(source, target, -1), 1};
    }
    std::vector<TRemoteDir> stack{*top};
    while (!stack.empty() && !builder.Stopped() && !builder.Full()) {
      const TRemoteListing listing = NextListing(ASession, stack, ahead);
      const TRemoteDir dir = std::move(stack.back());
      stack.pop_back();
      WalkRemoteDir(builder, dir, listing, stack);
    }
  }
  return plan;
}

void MakeLocalDirs(TTreePlan& APlan, bool AFollowTargetLinks) {
  // Every folder is made and checked by descriptor, a component at a time below the root
  // the user named: a symbolic link planted in the tree is never followed.
  const TDirOpen root = OpenDirectory(APlan.TargetRoot);
  MakeDirs(APlan, {}, [&](size_t AIndex) -> std::optional<TTreeNotice> {
    const std::string& path = APlan.Dirs[AIndex];
    std::string below;
    if (!root.Fd.Valid() || !PathBelow(APlan.TargetRoot, path, below)) {
      return TTreeNotice{
          APlan.DirSources[AIndex], TFailureKind::Local,
          "cannot make \"" + path + "\": " +
              (root.Fd.Valid() ? std::string("not inside the target folder") : root.Error)};
    }
    const TDirOpen made = OpenDirBelow(root.Fd.Get(), below, true, AFollowTargetLinks);
    if (made.Fd.Valid()) {
      return std::nullopt;
    }
    return TTreeNotice{APlan.DirSources[AIndex], TFailureKind::Local,
                       "cannot make \"" + path + "\": " +
                           (made.Errno == ENOTDIR && !made.IsLink
                                ? std::string("a file of that name is in the way")
                                : made.Error)};
  });
  for (TTransferItem& item : APlan.Items) {
    struct stat info {};
    if (::lstat(item.Target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      item.TargetSize = static_cast<int64_t>(info.st_size);
    }
  }
}

namespace {

// ASCII letters folded; other bytes as they are. File systems that fold case fold more
// (accented letters, other scripts), so this finds the common collisions, not all.
std::string FoldCase(std::string_view AText) {
  return LowerAscii(AText);
}

} // namespace

void DropDuplicateTargets(TTreePlan& APlan, bool AFoldsCase) {
  // The items kept, and by target (folded where the target folds) the index of the one that
  // goes there. The keys view the kept items' own targets, which stay where they are (the
  // room is reserved up front): a large tree's paths are not held twice.
  std::vector<TTransferItem> items;
  items.reserve(APlan.Items.size());
  std::vector<int> itemDirs;
  itemDirs.reserve(APlan.Items.size());
  std::vector<std::string> folded; // the keys themselves, where case is folded
  folded.reserve(AFoldsCase ? APlan.Items.size() : 0);
  std::unordered_map<std::string_view, size_t> keptAt;
  keptAt.reserve(APlan.Items.size());
  for (size_t i = 0; i < APlan.Items.size(); ++i) {
    TTransferItem& item = APlan.Items[i];
    std::string_view key = item.Target;
    if (AFoldsCase) {
      folded.push_back(FoldCase(item.Target));
      key = folded.back();
    }
    const auto earlier = keptAt.find(key);
    if (earlier == keptAt.end()) {
      items.push_back(std::move(item));
      itemDirs.push_back(APlan.ItemDirs[i]);
      keptAt.emplace(AFoldsCase ? key : std::string_view(items.back().Target), items.size() - 1);
      continue;
    }
    const TTransferItem& kept = items[earlier->second];
    if (kept.Source == item.Source) {
      APlan.Warnings.push_back(
          {item.Source, TFailureKind::None, "named more than once: sent once"});
    } else {
      APlan.Failures.push_back(
          {item.Source, TFailureKind::None,
           "not sent: \"" + item.Target + "\" is where \"" + kept.Source + "\" goes" +
               (AFoldsCase ? " (the target folder does not tell upper from lower case)" : "")});
    }
  }
  APlan.Items = std::move(items);
  APlan.ItemDirs = std::move(itemDirs);
}

bool FoldsCase(const std::string& ADir) {
  const TDirOpen dir = OpenDirectory(ADir);
  if (!dir.Fd.Valid()) {
    return false;
  }
  const std::string probe = ".ostrell-case-probe-" + std::to_string(::getpid()) + "-a";
  const std::string upper = ".OSTRELL-CASE-PROBE-" + std::to_string(::getpid()) + "-A";
  const int fd = ::openat(dir.Fd.Get(), probe.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  struct stat lower {};
  struct stat other {};
  const bool folds = ::fstatat(dir.Fd.Get(), probe.c_str(), &lower, AT_SYMLINK_NOFOLLOW) == 0 &&
                     ::fstatat(dir.Fd.Get(), upper.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                     lower.st_ino == other.st_ino && lower.st_dev == other.st_dev;
  ::unlinkat(dir.Fd.Get(), probe.c_str(), 0);
  return folds;
}

} // namespace ostrell
