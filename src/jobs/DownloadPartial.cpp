#include "jobs/DownloadPartial.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/services/md5.h"
#include "platform/LocalDirs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

namespace {

// A partial folder another download emptied and removed between our look and our use: the
// look is made again, a few times at most.
constexpr int CPartialOpenTries = 3;

std::string JoinShown(std::string_view ADir, std::string_view AName) {
  if (ADir.empty()) {
    return std::string(AName);
  }
  std::string path(ADir);
  if (path.back() != '/') {
    path += '/';
  }
  return path + std::string(AName);
}

[[noreturn]] void RaiseOpen(const std::string& AShown, const std::string& AWhy = {}) {
  throw EFOpenError("Unable to open file \"" + AShown + "\"" + (AWhy.empty() ? "" : ": " + AWhy));
}

} // namespace

std::string PartialFileName(std::string_view AServer, int32_t APort, std::string_view AUser,
                            std::string_view ARemotePath) {
  while (!ARemotePath.empty() && (ARemotePath.front() == '/' || ARemotePath.front() == '\\')) {
    ARemotePath.remove_prefix(1);
  }
  // Fields apart by a byte that none of them can hold, so that no two identities run into
  // one text.
  std::string identity;
  identity.append(AServer).append(1, '\0').append(std::to_string(APort)).append(1, '\0');
  identity.append(AUser).append(1, '\0').append(ARemotePath);
  return MD5Hex(identity) + ".part";
}

std::string PartialPath(std::string_view ATarget, std::string_view APartialName) {
  return JoinShown(JoinShown(ExtractFileDir(ATarget), CSPartialDirName), APartialName);
}

TDownloadPartial::TDownloadPartial(const TPartialPlace& APlace, std::unique_ptr<TFileStream>& AFile)
    : FPlace(APlace), FFile(AFile), FName(ExtractFileName(APlace.Target)) {
  const std::string& target = FPlace.Target;
  if (FName.empty() || FName == "." || FName == "..") {
    RaiseOpen(target);
  }
  if (FName == CSPartialDirName) {
    RaiseOpen(target, "the name of the folder that holds partial downloads");
  }
  const std::string dir = ExtractFileDir(target);
  std::string below;
  const bool inTree = !FPlace.TargetRoot.empty() && PathBelow(FPlace.TargetRoot, dir, below);
  TDirOpen opened;
  if (inTree) {
    TDirOpen root = OpenDirectory(FPlace.TargetRoot);
    opened = root.Fd.Valid() ? OpenDirBelow(root.Fd.Get(), below, false, FPlace.FollowTargetLinks)
                             : std::move(root);
  } else {
    opened = OpenDirectory(dir);
  }
  if (!opened.Fd.Valid()) {
    RaiseOpen(target, opened.Error);
  }
  FDir = std::move(opened.Fd);

  struct stat info {};
  if (::fstatat(FDir.Get(), FName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) {
      if (inTree && !FPlace.FollowTargetLinks) {
        RaiseOpen(target, "a symbolic link, which is not followed inside the target folder");
      }
      // Named by the user, or links are to be followed: what it points to counts. A link to a
      // regular file is replaced by the finished download, as a rename replaces any name.
      if (::fstatat(FDir.Get(), FName.c_str(), &info, 0) != 0) {
        info.st_mode = S_IFREG; // dangling: replaced like a file
      }
    }
    if (S_ISDIR(info.st_mode)) {
      RaiseOpen(target);
    }
    if (!S_ISREG(info.st_mode)) {
      if (inTree) {
        RaiseOpen(target, "not a regular file");
      }
      // A device or a pipe (/dev/null, a FIFO) takes the bytes as they come: it cannot be
      // replaced by a file, and it has nothing to resume from.
      FDirect = true;
      FFile = std::make_unique<TFileStream>(target, TFileMode::fmOpenReadWrite);
      return;
    }
  }
  OpenPartial(dir);
}

// Downloads into one folder share its partial folder, and the last to leave removes it. A
// shared lock on the target's folder while a download makes and opens its partial, and an
// exclusive one to remove the folder, keep the two apart, across processes too.
class TFolderLock {
public:
  TFolderLock(int ADir, int AOperation) : FDir(ADir) {
    const bool wait = (AOperation & LOCK_NB) == 0;
    for (int tries = 0;; ++tries) {
      if (::flock(FDir, AOperation | LOCK_NB) == 0) {
        FHeld = true;
        return;
      }
      // A remover holds it for a moment only; a folder that stays locked is used unlocked
      // after a while rather than not at all.
      if ((errno != EWOULDBLOCK && errno != EINTR) || !wait || tries >= CLockTries) {
        return;
      }
      ::usleep(CLockPauseUS);
    }
  }
  ~TFolderLock() {
    if (FHeld) {
      ::flock(FDir, LOCK_UN);
    }
  }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  bool Held() const { return FHeld; }

private:
  static constexpr int CLockTries = 5000;
  static constexpr useconds_t CLockPauseUS = 1000;
  int FDir;
  bool FHeld = false;
};

void TDownloadPartial::OpenPartial(const std::string& ADirShown) {
  const std::string folderShown = JoinShown(ADirShown, CSPartialDirName);
  const std::string shown = JoinShown(folderShown, FPlace.PartialName);
  const std::string folder(CSPartialDirName);
  const TFolderLock lock(FDir.Get(), LOCK_SH);
  for (int attempt = 1;; ++attempt) {
    if (::mkdirat(FDir.Get(), folder.c_str(), 0700) != 0 && errno != EEXIST) {
      RaiseOpen(folderShown, SystemErrorText(errno));
    }
    // The partial folder is ours: a link or a file of that name is never followed or used.
    TDirOpen partialDir = OpenDirBelow(FDir.Get(), folder, false, false);
    if (!partialDir.Fd.Valid()) {
      if (partialDir.IsLink) {
        RaiseOpen(folderShown, "a symbolic link, which is not followed");
      }
      if (partialDir.Errno == ENOENT && attempt < CPartialOpenTries) {
        continue;
      }
      RaiseOpen(folderShown, "not a folder that holds partial downloads");
    }
    FPartialDir = std::move(partialDir.Fd);
    try {
      FFile = std::make_unique<TFileStream>(FPartialDir.Get(), FPlace.PartialName, shown,
                                            TFileMode::fmOpenReadWriteExclusive);
    } catch (const EFOpenError&) {
      struct stat info {};
      // Removed as we looked: another download emptied the folder and took it away.
      if (attempt < CPartialOpenTries && ::fstat(FPartialDir.Get(), &info) == 0 &&
          info.st_nlink == 0) {
        continue;
      }
      throw;
    }
    FCreated = FFile->Created();
    return;
  }
}

TDownloadPartial::~TDownloadPartial() {
  if (FDirect) {
    return;
  }
  if (!FCompleted) {
    DropIfEmpty();
  }
  if (FDir.Valid()) {
    // Fails while another partial is in the folder, as it should. The lock waits for a
    // download that is putting one there, and for one that ends as this one does and looks
    // at the folder just now: skipped instead, the look of each could come while the other's
    // partial was still there, and the empty folder would stay.
    const TFolderLock lock(FDir.Get(), LOCK_EX);
    if (lock.Held()) {
      ::unlinkat(FDir.Get(), std::string(CSPartialDirName).c_str(), AT_REMOVEDIR);
    }
  }
}

void TDownloadPartial::DropIfEmpty() noexcept {
  if (!FFile || !FCreated || !FPartialDir.Valid()) {
    return;
  }
  // A partial that this attempt made and that got no byte is not left behind (a refused
  // request, a server that could not be reached); one that holds bytes stays for a resume.
  // Only the file this attempt holds goes: the name is checked to still be it.
  struct stat held {};
  struct stat named {};
  if (::fstat(FFile->Handle(), &held) == 0 && held.st_size == 0 &&
      ::fstatat(FPartialDir.Get(), FPlace.PartialName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
    ::unlinkat(FPartialDir.Get(), FPlace.PartialName.c_str(), 0);
  }
}

std::string TDownloadPartial::Complete() {
  if (FDirect) {
    return {};
  }
  // Renamed while still locked, so no other job can slip into the partial meanwhile.
  if (::renameat(FPartialDir.Get(), FPlace.PartialName.c_str(), FDir.Get(), FName.c_str()) != 0) {
    return "Unable to rename \"" + FFile->FileName() + "\" to \"" + FPlace.Target +
           "\": " + SystemErrorText(errno);
  }
  FCompleted = true;
  return {};
}

} // namespace ostrell
