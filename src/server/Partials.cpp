/*
 * Keeps unfinished uploads in hidden files and disposes of them. An upload opens or continues its
 * partial, appends to it and is renamed over its target; both names lie in one directory, whose
 * descriptor the upload holds throughout. Partials that nobody finishes go by name, together with
 * a directory that holds nothing else, or in a sweep that walks the tree below the root. The sweep
 * and the directory removal delete inside TUploadMarks::UnlessDirInUse, keyed by the directory's
 * device and inode, so that they stay clear of open uploads.
 */
#include "server/Partials.h"

#include "platform/Convert.h"
#include "platform/LocalDirs.h"
#include "server/RootDir.h"
#include "server/SocketIO.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell::server {

bool IsPartialName(std::string_view AName) {
  return AName.starts_with(CSPartialPrefix);
}

// The same user and name give the same partial again, which is how an interrupted upload finds
// what it already sent. SHA-256 yields 32 bytes, so a name is 17 characters of prefix and 64 hex
// digits, 81 in all.
std::string PartialName(std::string_view AUser, std::string_view AName) {
  // The NUL keeps "ab"+"c" and "a"+"bc" apart: neither part can hold one.
  std::string input(AUser);
  input += '\0';
  input += AName;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(CSPartialPrefix) +
         HexOf(std::string_view(reinterpret_cast<const char*>(digest), length));
}

TResult<TPartialUpload, std::string> TPartialUpload::Open(TUniqueFd ADir, std::string AName,
                                                          std::string_view AUser) {
  TPartialUpload upload;
  upload.FPartial = PartialName(AUser, AName);
  // O_NONBLOCK: a FIFO planted under the partial's name must not hang the session in open.
  upload.FFd.Reset(::openat(ADir.Get(), upload.FPartial.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0644));
  struct stat partial {};
  // The order of the two tests matters: errno belongs to whichever call failed last, and fstat
  // runs only on a valid descriptor.
  if (!upload.FFd.Valid() || ::fstat(upload.FFd.Get(), &partial) != 0) {
    return "cannot open its partial: " + SystemErrorText(errno);
  }
  // O_NONBLOCK does not keep out a FIFO that already has a reader: that one opens, and is turned
  // away here.
  if (!S_ISREG(partial.st_mode)) {
    return std::string("its partial is not a regular file");
  }
  upload.FDir = std::move(ADir);
  upload.FName = std::move(AName);
  return upload;
}

int64_t TPartialUpload::Size() const {
  struct stat info {};
  if (::fstat(FFd.Get(), &info) != 0) {
    return -1;
  }
  return static_cast<int64_t>(info.st_size);
}

// The file was opened with O_APPEND, so each write lands at the current end and a continued upload
// needs no seek.
bool TPartialUpload::Append(const char* AData, size_t ACount) {
  return WriteAll(FFd.Get(), AData, ACount);
}

TResult<void, TPartialUpload::TPlaceFailure> TPartialUpload::PutInPlace(bool AFsync) {
  using TStep = TPlaceFailure::TStep;
  // Reads errno when called, so it must directly follow the call that failed.
  const auto failed = [](TStep AStep, const char* AWhat) {
    return TPlaceFailure{AStep, std::string(AWhat) + SystemErrorText(errno)};
  };
  // The data goes to disk before the rename. The other way round, a crash could leave the target's
  // name on a file whose contents were never written out.
  if (AFsync && ::fsync(FFd.Get()) != 0) {
    return failed(TStep::FlushFile, "flushing the file failed: ");
  }
  if (::renameat(FDir.Get(), FPartial.c_str(), FDir.Get(), FName.c_str()) != 0) {
    return failed(TStep::Rename, "cannot put the file in place: ");
  }
  // Without the directory on disk the rename may be lost, and the file with it.
  if (AFsync && ::fsync(FDir.Get()) != 0) {
    return failed(TStep::FlushDir, "flushing the directory failed: ");
  }
  return {};
}

// Compares device and inode of the open file with what the name refers to now. After a successful
// PutInPlace the partial's name is gone, so the second stat fails and the finished file is left
// alone.
void TPartialUpload::Drop() {
  struct stat open {};
  struct stat named {};
  if (FFd.Valid() && ::fstat(FFd.Get(), &open) == 0 &&
      ::fstatat(FDir.Get(), FPartial.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
    ::unlinkat(FDir.Get(), FPartial.c_str(), 0);
  }
}

void TPartialUpload::DropIfEmpty() {
  // A size of -1 (the file could not be looked at) is not 0, so the partial is kept.
  if (Size() == 0) {
    Drop();
  }
}

// Goes by the name alone, without the identity check of Drop, since no descriptor is held here.
// False stands for every failure of unlinkat, not just for a missing partial.
bool DropPartialOf(int ADir, std::string_view AUser, std::string_view AName) {
  return ::unlinkat(ADir, PartialName(AUser, AName).c_str(), 0) == 0;
}

std::optional<size_t> RemoveDirOfPartials(int AParent, const std::string& ALast,
                                          const TUploadMarks& AMarks) {
  TUniqueFd dir(::openat(AParent, ALast.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!dir.Valid() || ::fstat(dir.Get(), &info) != 0) {
    return std::nullopt;
  }
  const int fd = dir.Get();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    return std::nullopt;
  }
  // The stream owns the descriptor from here on and closes it; without the release it would be
  // closed twice. The copy in fd stays usable until listing goes out of scope.
  dir.Release();
  std::vector<std::string> partials;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (!IsPartialName(name)) {
      // One foreign name is enough to keep the directory, and nothing has been removed yet: the
      // deleting starts only after the whole listing has passed.
      return std::nullopt;
    }
    partials.emplace_back(name);
  }
  // Under the marks: no upload opens one of them while they go.
  std::optional<size_t> removed;
  AMarks.UnlessDirInUse(info.st_dev, info.st_ino, [&] {
    for (const std::string& partial : partials) {
      ::unlinkat(fd, partial.c_str(), 0);
    }
    // The system removes only an empty directory, so a file that appeared since the listing keeps
    // it, and the result stays empty. A directory that was empty from the start gives 0, which is
    // not the same as nothing.
    if (::unlinkat(AParent, ALast.c_str(), AT_REMOVEDIR) == 0) {
      removed = partials.size();
    }
  });
  return removed;
}

namespace {

// The unreached places a sweep names in its line; the others are counted.
constexpr size_t CMaxNamedUnreached = 3;

// One sweep: the age limit is fixed at construction, so a long walk judges every partial by the
// same moment. For 24 hours it is the start time less 86400 seconds.
class TSweeper {
public:
  TSweeper(int AMaxAgeHours, const TUploadMarks& AMarks, const std::atomic<bool>& AStop,
           int AMaxDepth)
      : FOldest(std::time(nullptr) - static_cast<std::time_t>(AMaxAgeHours) * 3600), FMarks(AMarks),
        FStop(AStop), FMaxDepth(AMaxDepth) {}

  // Sweeps ADir, which it owns, at APath below the root.
  void Walk(TUniqueFd ADir, std::string& APath, int ADepth) {
    // Each level keeps its descriptor open while its children are walked, so FMaxDepth bounds the
    // open descriptors as well as the recursion.
    std::vector<std::string> partials;
    std::vector<std::string> directories;
    if (!List(ADir.Get(), APath, partials, directories)) {
      return;
    }
    struct stat self {};
    // The directory's identity is needed only to ask the marks about it, so one without partials
    // skips the call.
    if (!partials.empty() && ::fstat(ADir.Get(), &self) != 0) {
      Unreached(APath, errno);
      return;
    }
    for (const std::string& partial : partials) {
      if (FStop) {
        return;
      }
      Remove(ADir.Get(), self, APath, partial);
    }
    for (const std::string& name : directories) {
      if (FStop) {
        return;
      }
      // All levels share one path string: "a" grows to "a/b" for the child and is cut back to
      // length 1 afterwards.
      const size_t length = APath.size();
      APath += (APath.empty() ? "" : "/") + name;
      // The root has depth 0. With a limit of 256, directories 256 levels down are still entered
      // and those at 257 are reported.
      if (ADepth >= FMaxDepth) {
        Unreached(APath, "more than " + std::to_string(FMaxDepth) + " directories deep");
      } else {
        TUniqueFd child(
            ::openat(ADir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.Valid()) {
          Walk(std::move(child), APath, ADepth + 1);
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
          // Gone, or no longer a directory: nothing to reach.
          Unreached(APath, errno);
        }
      }
      APath.resize(length);
    }
  }

  TSweep Result() && { return std::move(FSweep); }

private:
  // The partials and the subdirectories of ADir, read in one go so that no directory stream
  // stays open while the walk goes deeper.
  bool List(int ADir, const std::string& APath, std::vector<std::string>& APartials,
            std::vector<std::string>& ADirectories) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and ADir stays
    // open for the calls that follow.
    const int fd = ::dup(ADir);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fd >= 0 ? ::fdopendir(fd) : nullptr, ::closedir);
    if (!listing) {
      Unreached(APath, errno);
      // A failed fdopendir does not take the descriptor over, so it is closed by hand, after errno
      // has been used.
      if (fd >= 0) {
        ::close(fd);
      }
      return false;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      // A directory with the prefix lands here too: it is not entered, and Remove leaves it
      // because it is not a regular file.
      if (IsPartialName(name)) {
        APartials.emplace_back(name);
      } else if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
        // DT_UNKNOWN: openat with O_DIRECTORY tells.
        ADirectories.emplace_back(name);
      }
    }
    return true;
  }

  void Remove(int ADir, const struct stat& ASelf, const std::string& APath,
              const std::string& AName) {
    // Under the marks: an upload that opens this partial waits until it is gone or kept,
    // and a directory with an open upload is left as it is.
    FMarks.UnlessDirInUse(ASelf.st_dev, ASelf.st_ino, [&] {
      // Looked at again here, since the partial may have been written to, replaced or removed
      // after the listing. One last written exactly at the limit is old enough to go.
      struct stat info {};
      if (::fstatat(ADir, AName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) || info.st_mtim.tv_sec > FOldest) {
        return;
      }
      if (::unlinkat(ADir, AName.c_str(), 0) == 0) {
        ++FSweep.Removed;
      } else if (errno != ENOENT) {
        Unreached(APath.empty() ? AName : APath + "/" + AName, errno);
      }
    });
  }

  void Unreached(const std::string& APath, int AErrno) {
    Unreached(APath, SystemErrorText(AErrno));
  }
  void Unreached(const std::string& APath, const std::string& AWhy) {
    ++FSweep.Unreached;
    if (FSweep.FirstUnreached.size() < CMaxNamedUnreached) {
      FSweep.FirstUnreached.push_back(Printable(APath.empty() ? "." : APath) + ": " + AWhy);
    }
  }

  const std::time_t FOldest;
  const TUploadMarks& FMarks;
  const std::atomic<bool>& FStop;
  const int FMaxDepth;
  TSweep FSweep;
};

} // namespace

TSweep SweepPartials(int ARoot, int AMaxAgeHours, const TUploadMarks& AMarks,
                     const std::atomic<bool>& AStop, int AMaxDepth) {
  TSweeper sweeper(AMaxAgeHours, AMarks, AStop, AMaxDepth);
  TUniqueFd root(::openat(ARoot, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path;
  if (root.Valid()) {
    sweeper.Walk(std::move(root), path, 0);
  }
  return std::move(sweeper).Result();
}

// Takes the same AMaxAgeHours as the sweep, purely for the wording. With 5 places unreached the
// line says 5 but names the first 3.
std::string SweepLine(const TSweep& ASweep, int AMaxAgeHours) {
  if (ASweep.Removed == 0 && ASweep.Unreached == 0) {
    return {};
  }
  std::string line = "partial sweep: removed " + std::to_string(ASweep.Removed) +
                     " partial upload(s) not written for " + std::to_string(AMaxAgeHours) +
                     " hours";
  if (ASweep.Unreached > 0) {
    line += "; could not reach " + std::to_string(ASweep.Unreached) + " place(s)";
    for (size_t i = 0; i < ASweep.FirstUnreached.size(); ++i) {
      line += (i == 0 ? ": " : "; ") + ASweep.FirstUnreached[i];
    }
  }
  return line;
}

} // namespace ostrell::server
