#include "server/Partials.h"

#include "server/RootDir.h"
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

std::string PartialName(std::string_view AUser, std::string_view AName) {
  // The NUL keeps "ab"+"c" and "a"+"bc" apart: neither part can hold one.
  std::string input(AUser);
  input += '\0';
  input += AName;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char CDigits[] = "0123456789abcdef";
  std::string name(CSPartialPrefix);
  for (unsigned int i = 0; i < length; ++i) {
    name += CDigits[digest[i] >> 4];
    name += CDigits[digest[i] & 0x0F];
  }
  return name;
}

namespace {

// The unreached places a sweep names in its line; the others are counted.
constexpr size_t CMaxNamedUnreached = 3;

class TSweeper {
public:
  TSweeper(int AMaxAgeHours, const TUploadMarks& AMarks, const std::atomic<bool>& AStop,
           int AMaxDepth)
      : FOldest(std::time(nullptr) - static_cast<std::time_t>(AMaxAgeHours) * 3600), FMarks(AMarks),
        FStop(AStop), FMaxDepth(AMaxDepth) {}

  // Sweeps ADir, which it owns, at APath below the root.
  void Walk(TUniqueFd ADir, std::string& APath, int ADepth) {
    std::vector<std::string> partials;
    std::vector<std::string> directories;
    if (!List(ADir.Get(), APath, partials, directories)) {
      return;
    }
    struct stat self {};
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
      const size_t length = APath.size();
      APath += (APath.empty() ? "" : "/") + name;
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
    const int fd = ::dup(ADir);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fd >= 0 ? ::fdopendir(fd) : nullptr, ::closedir);
    if (!listing) {
      Unreached(APath, errno);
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

  void Unreached(const std::string& APath, int AErrno) { Unreached(APath, std::strerror(AErrno)); }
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
