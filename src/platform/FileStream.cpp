#include "ostrell/platform/FileStream.h"

#include "platform/LocalDirs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ostrell {

// Positions are int64_t throughout; a 32-bit off_t would cut large files short silently.
static_assert(sizeof(off_t) == sizeof(int64_t), "build with a 64-bit off_t");

namespace {

constexpr std::string_view CSSeparators = "/\\";

// The documented text, which names the file alone.
[[noreturn]] void RaiseOpenError(const std::string& AFileName) {
  throw EFOpenError("Unable to open file \"" + AFileName + "\"");
}

// How often a write that its reader does not take asks whether to stop.
constexpr int CStopPollMS = 100;

// What can leave a writer waiting on its reader: a pipe, a FIFO, a socket, a terminal (not
// /dev/null, which takes everything at once).
bool IsPollable(int AFd, mode_t AMode) {
  return S_ISFIFO(AMode) || S_ISSOCK(AMode) || (S_ISCHR(AMode) && ::isatty(AFd) == 1);
}

bool IsSequential(mode_t AMode) {
  return S_ISFIFO(AMode) || S_ISSOCK(AMode) || S_ISCHR(AMode);
}

int OpenRetrying(int ADir, const std::string& AFileName, int AFlags) {
  int fd;
  do {
    fd = ::openat(ADir, AFileName.c_str(), AFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One chunk per call stays within what pread/pwrite promise to handle (SSIZE_MAX).
size_t ChunkOf(size_t ACount) {
  return ACount < static_cast<size_t>(std::numeric_limits<ssize_t>::max())
             ? ACount
             : static_cast<size_t>(std::numeric_limits<ssize_t>::max());
}

} // namespace

TFileStream::TFileStream(const std::string& AFileName, TFileMode AMode) : FFileName(AFileName) {
  Open(AT_FDCWD, AFileName, AMode, false);
}

TFileStream::TFileStream(int ADir, const std::string& AName, std::string AShownName,
                         TFileMode AMode)
    : FFileName(std::move(AShownName)) {
  Open(ADir, AName, AMode, true);
}

TFileStream::TFileStream(int AOwnedFd, std::string AShownName)
    : FFileName(std::move(AShownName)), FHandle(AOwnedFd), FSequential(true) {
  struct stat info {};
  if (FHandle < 0 || ::fstat(FHandle, &info) != 0) {
    RaiseOpenError(FFileName);
  }
  FPollable = IsPollable(FHandle, info.st_mode);
}

void TFileStream::Open(int ADir, const std::string& AName, TFileMode AMode, bool ARegularOnly) {
  const bool readOnly = AMode == TFileMode::fmOpenRead;
  const bool exclusive = AMode == TFileMode::fmOpenReadWriteExclusive;
  // A pipe planted where a regular file belongs must not block the open.
  const int guard = ARegularOnly ? O_NOFOLLOW | O_NONBLOCK : 0;
  if (readOnly) {
    FHandle = OpenRetrying(ADir, AName, O_RDONLY | O_CLOEXEC | guard);
  } else {
    // Created or found: the caller may want to know which (a file it made and left empty is
    // its own to remove).
    FHandle = OpenRetrying(ADir, AName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | guard);
    FCreated = FHandle >= 0;
    if (FHandle < 0 && errno == EEXIST) {
      FHandle = OpenRetrying(ADir, AName, O_RDWR | O_CLOEXEC | guard);
    }
  }
  if (FHandle < 0) {
    if (ARegularOnly) {
      // Opened by descriptor only where the caller made the folder itself: the reason says
      // more than the name.
      throw EFOpenError("Unable to open file \"" + FFileName + "\": " +
                        (errno == ELOOP ? std::string("a symbolic link, which is not followed here")
                                        : SystemErrorText(errno)));
    }
    RaiseOpenError(FFileName);
  }
  // O_RDONLY opens a directory without complaint; reading it would fail only later.
  struct stat info {};
  bool usable = ::fstat(FHandle, &info) == 0 && !S_ISDIR(info.st_mode);
  FSequential = usable && IsSequential(info.st_mode);
  FPollable = FSequential && IsPollable(FHandle, info.st_mode);
  if (ARegularOnly && usable && !S_ISREG(info.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    throw EFOpenError("Unable to open file \"" + FFileName + "\": not a regular file");
  }
  if (ARegularOnly) {
    ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
  }
  bool taken = false;
  if (usable) {
    int locked;
    do {
      locked = ::flock(FHandle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    usable = locked == 0;
    taken = !usable && errno == EWOULDBLOCK;
  }
  if (!usable) {
    ::close(FHandle);
    FHandle = -1;
    if (exclusive && taken) {
      throw EFOpenError("Unable to open file \"" + FFileName + "\": in use by another transfer");
    }
    RaiseOpenError(FFileName);
  }
}

TFileStream::~TFileStream() {
  ::close(FHandle);
}

int64_t TFileStream::Size() {
  if (FSequential) {
    return FPosition;
  }
  struct stat info {};
  if (::fstat(FHandle, &info) != 0) {
    throw Exception("Unable to get the size of " + FFileName + ": " + SystemErrorText(errno));
  }
  return info.st_size;
}

// soBeginning and soCurrent touch only the member: Position() is asked for per packet.
int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  int64_t base = 0;
  if (AOrigin == TSeekOrigin::soCurrent) {
    base = FPosition;
  } else if (AOrigin == TSeekOrigin::soEnd) {
    base = Size();
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, AOffset, &target)) {
    target = AOffset < 0 ? 0 : std::numeric_limits<int64_t>::max();
  }
  FPosition = target < 0 ? 0 : target;
  return FPosition;
}

size_t TFileStream::Read(void* ABuffer, size_t ACount) {
  auto* into = static_cast<char*>(ABuffer);
  size_t done = 0;
  while (done < ACount) {
    const ssize_t n = FSequential
                          ? ::read(FHandle, into + done, ChunkOf(ACount - done))
                          : ::pread(FHandle, into + done, ChunkOf(ACount - done), FPosition);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Exception("Read error on " + FFileName + ": " + SystemErrorText(errno));
    }
    if (n == 0) {
      break; // end of file
    }
    done += static_cast<size_t>(n);
    FPosition += n;
  }
  return done;
}

size_t TFileStream::ReadSome(void* ABuffer, size_t ACount) {
  for (;;) {
    const ssize_t n = FSequential ? ::read(FHandle, ABuffer, ChunkOf(ACount))
                                  : ::pread(FHandle, ABuffer, ChunkOf(ACount), FPosition);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Exception("Read error on " + FFileName + ": " + SystemErrorText(errno));
    }
    FPosition += n;
    return static_cast<size_t>(n);
  }
}

void TFileStream::Write(const void* ABuffer, size_t ACount) {
  const auto* from = static_cast<const char*>(ABuffer);
  size_t done = 0;
  const bool watched = FPollable && FStop;
  while (done < ACount) {
    size_t chunk = ChunkOf(ACount - done);
    if (watched) {
      // Only once it takes bytes, and only as many as it surely takes at once.
      for (;;) {
        pollfd ready{FHandle, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, CStopPollMS);
        if (polled > 0 || (polled < 0 && errno != EINTR)) {
          break; // room, or a fault that the write tells
        }
        if (FStop()) {
          throw EWriteError("Write error on " + FFileName +
                            ": stopped while its reader took nothing");
        }
      }
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    const ssize_t n = FSequential ? ::write(FHandle, from + done, chunk)
                                  : ::pwrite(FHandle, from + done, chunk, FPosition);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A write that takes nothing without an error has no room left; report it as such
      // rather than retrying forever.
      const int error = n < 0 ? errno : ENOSPC;
      throw EWriteError("Write error on " + FFileName + ": " + SystemErrorText(error));
    }
    done += static_cast<size_t>(n);
    FPosition += n;
  }
}

void TFileStream::WriteFromPipe(int APipe, size_t ACount) {
  // A splice into a pipe whose reader takes nothing would block beyond a stop's reach.
  while (ACount > 0 && !FSpliceRefused && !(FPollable && FStop)) {
    loff_t at = FPosition;
    const ssize_t n =
        ::splice(APipe, nullptr, FHandle, FSequential ? nullptr : &at, ACount, SPLICE_F_MOVE);
    if (n > 0) {
      FPosition += n;
      ACount -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EINVAL || errno == ESPIPE)) {
      // A file system, device or pipe that takes no spliced bytes at a position.
      FSpliceRefused = true;
      break;
    }
    const int error = n < 0 ? errno : ENOSPC;
    throw EWriteError("Write error on " + FFileName + ": " + SystemErrorText(error));
  }
  char buffer[16 * 1024];
  while (ACount > 0) {
    const ssize_t n = ::read(APipe, buffer, std::min(ACount, sizeof buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw EWriteError("Write error on " + FFileName + ": the bytes to write were lost");
    }
    Write(buffer, static_cast<size_t>(n));
    ACount -= static_cast<size_t>(n);
  }
}

std::string ExtractFileDir(std::string_view APath) {
  const size_t separator = APath.find_last_of(CSSeparators);
  if (separator == std::string_view::npos) {
    return std::string();
  }
  // A leading separator, or one right after another, belongs to the directory: "/x" lies in
  // "/", not in "".
  const bool keep =
      separator == 0 || CSSeparators.find(APath[separator - 1]) != std::string_view::npos;
  return std::string(APath.substr(0, keep ? separator + 1 : separator));
}

std::string ExtractFileName(std::string_view APath) {
  const size_t separator = APath.find_last_of(CSSeparators);
  return std::string(separator == std::string_view::npos ? APath : APath.substr(separator + 1));
}

} // namespace ostrell
