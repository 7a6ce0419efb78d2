/*
 * Exercises a file stream against the real file system: opening and its errors, position and size,
 * short and failing reads and writes, and the advisory lock held while a stream lives. The fixture
 * gives each test its own temporary directory, and files are prepared and checked through separate
 * handles, so the assertions see what reached the file rather than what the stream reports. Some
 * tests change process-wide state, the umask or the file size limit, and put it back before their
 * final assertions. The last test needs no files and checks how paths are split.
 */
#include "ostrell/platform/FileStream.h"

#include "ostrell/platform/Exception.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

constexpr TFileMode CModes[] = {TFileMode::fmOpenRead, TFileMode::fmOpenReadWrite};

const char* ModeName(TFileMode AMode) {
  return AMode == TFileMode::fmOpenRead ? "fmOpenRead" : "fmOpenReadWrite";
}

// Turns the outcome of an open into text that can be compared. The stream is destroyed inside the
// try block, so a successful open leaves no descriptor or lock behind for the next attempt.
std::string OpenErrorOf(const std::string& AFileName, TFileMode AMode) {
  try {
    TFileStream stream(AFileName, AMode);
  } catch (const EFOpenError& e) {
    return e.what();
  }
  return "(opened)";
}

class FileStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ostrell-filestream-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    FDir = pattern;
  }

  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed; FDir is then still empty and there is
    // nothing to remove.
    if (!FDir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(FDir, ignored);
    }
  }

  std::string PathOf(const std::string& AName) const { return FDir + "/" + AName; }

  std::string MakeFile(const std::string& AName, const std::string& AContent) const {
    const std::string path = PathOf(AName);
    // The temporary is destroyed at the end of this statement, which flushes and closes the file
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << AContent;
    return path;
  }

  static std::string ContentOf(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string FDir;
};

TEST_F(FileStreamTest, FailedOpenNamesTheFileExactly) {
  struct TCase {
    std::string Name;
    TFileMode Mode;
  };
  std::vector<TCase> cases = {
      {PathOf("missing.bin"), TFileMode::fmOpenRead},
      {"", TFileMode::fmOpenRead},
      {"", TFileMode::fmOpenReadWrite},
      {FDir, TFileMode::fmOpenRead},
      {FDir, TFileMode::fmOpenReadWrite},
      {PathOf("no-such-dir/x.bin"), TFileMode::fmOpenReadWrite},
  };
  // Root reads and writes through permission bits, so only an ordinary user can see this.
  if (::geteuid() != 0) {
    const std::string locked = MakeFile("locked.bin", "x");
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked, TFileMode::fmOpenRead});
    cases.push_back({locked, TFileMode::fmOpenReadWrite});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(OpenErrorOf(c.Name, c.Mode), "Unable to open file \"" + c.Name + "\"")
        << ModeName(c.Mode) << " " << c.Name;
  }
  // Opening for reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(PathOf("missing.bin")));
}

TEST_F(FileStreamTest, ReadWriteCreatesAMissingFileWithTheUmaskApplied) {
  const std::string path = PathOf("new.bin");
  // The mask is process-wide, so it is restored before any assertion can leave the test. Creation
  // bits of 0666 without 027 give the 0640 expected below.
  const mode_t previous = ::umask(027);
  {
    TFileStream stream(path, TFileMode::fmOpenReadWrite);
    EXPECT_EQ(stream.FileName(), path);
    EXPECT_EQ(stream.Size(), 0);
  }
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileStreamTest, ExistingContentIsKeptAndReadFromTheStart) {
  const std::string path = MakeFile("old.bin", "GirlsLikeYou");
  // The second pass also shows that the read-write mode does not truncate a file that already
  // exists.
  for (TFileMode mode : CModes) {
    TFileStream stream(path, mode);
    EXPECT_EQ(stream.Size(), 12) << ModeName(mode);
    EXPECT_EQ(stream.Position(), 0) << ModeName(mode);
    std::string buffer(12, '\0');
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 12u) << ModeName(mode);
    EXPECT_EQ(buffer, "GirlsLikeYou") << ModeName(mode);
  }
  EXPECT_EQ(ContentOf(path), "GirlsLikeYou");
}

TEST_F(FileStreamTest, WritesLandAtThePositionAndReadBackThroughSeek) {
  const std::string path = PathOf("round.bin");
  TFileStream stream(path, TFileMode::fmOpenReadWrite);
  stream.Write("0123456789", 10);
  stream.Write("abcdef", 6);
  EXPECT_EQ(stream.Position(), 16);
  EXPECT_EQ(stream.Size(), 16);

  stream.SetPosition(4);
  stream.Write("XY", 2); // overwrites in place, the file does not grow
  EXPECT_EQ(stream.Position(), 6);
  EXPECT_EQ(stream.Size(), 16);
  EXPECT_EQ(ContentOf(path), "0123XY6789abcdef");

  const struct {
    int64_t Offset;
    TSeekOrigin Origin;
    int64_t Position;
    const char* Next; // the 3 bytes read from there
  } seeks[] = {
      {2, TSeekOrigin::soBeginning, 2, "23X"}, {4, TSeekOrigin::soCurrent, 9, "9ab"},
      {-2, TSeekOrigin::soCurrent, 10, "abc"}, {-3, TSeekOrigin::soEnd, 13, "def"},
      {-99, TSeekOrigin::soCurrent, 0, "012"},
  };
  // Each row starts where the previous one's 3-byte read ended. The first leaves position 5, so +4
  // from there gives 9; that read ends at 12, so -2 gives 10. Reordering rows changes the expected
  // positions. The last starts from 16, and -99 stops at 0 instead of going negative.
  for (const auto& s : seeks) {
    EXPECT_EQ(stream.Seek(s.Offset, s.Origin), s.Position) << s.Offset;
    EXPECT_EQ(stream.Position(), s.Position) << s.Offset;
    std::string buffer(3, '\0');
    ASSERT_EQ(stream.Read(buffer.data(), buffer.size()), 3u) << s.Offset;
    EXPECT_EQ(buffer, s.Next) << s.Offset;
    EXPECT_EQ(stream.Position(), s.Position + 3) << s.Offset;
  }
}

TEST_F(FileStreamTest, ReadIsShortOnlyAtTheTailAndEmptyAtTheEnd) {
  std::string content(300000, '\0'); // more than one 128 KiB packet
  for (size_t i = 0; i < content.size(); ++i) {
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern along the file, so a
    // block that is lost, repeated or read from the wrong offset is noticed.
    content[i] = static_cast<char>(i * 7 + i / 251);
  }
  TFileStream stream(MakeFile("big.bin", content), TFileMode::fmOpenRead);

  std::string read;
  std::vector<size_t> counts;
  std::vector<char> buffer(128 * 1024);
  size_t n;
  while ((n = stream.Read(buffer.data(), buffer.size())) != 0) {
    counts.push_back(n);
    read.append(buffer.data(), n);
  }
  // Two full buffers of 131072 leave 37856 bytes for the only short read.
  EXPECT_EQ(counts, (std::vector<size_t>{131072, 131072, 300000 - 2 * 131072}));
  EXPECT_TRUE(read == content);
  EXPECT_EQ(stream.Position(), 300000);
  EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 0u);

  stream.Seek(10, TSeekOrigin::soEnd); // past the end reads nothing and stays put
  EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(stream.Position(), 300010);
}

TEST_F(FileStreamTest, WritingPastTheEndLeavesAZeroFilledGap) {
  const std::string path = PathOf("gap.bin");
  TFileStream stream(path, TFileMode::fmOpenReadWrite);
  stream.Write("ab", 2);
  // Three past the end of 2 bytes is position 5, so the next two bytes end at 7.
  stream.Seek(3, TSeekOrigin::soEnd);
  stream.Write("cd", 2);
  EXPECT_EQ(stream.Size(), 7);
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(ContentOf(path), std::string("ab\0\0\0cd", 7));
}

TEST_F(FileStreamTest, AnExclusiveLockElsewhereKeepsBothModesOut) {
  const std::string path = MakeFile("shared.bin", "x");
  // An exclusive lock held elsewhere must refuse the open, while a shared one must let both modes
  // in, so readers can coexist.
  for (int lock : {LOCK_EX, LOCK_SH}) {
    // flock ties a lock to the open file description, so this second descriptor conflicts with the
    // stream's even within one process.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, lock), 0);
    for (TFileMode mode : CModes) {
      const std::string expected =
          lock == LOCK_EX ? "Unable to open file \"" + path + "\"" : "(opened)";
      EXPECT_EQ(OpenErrorOf(path, mode), expected)
          << ModeName(mode) << (lock == LOCK_EX ? " under LOCK_EX" : " under LOCK_SH");
    }
    ::close(other);
  }
}

TEST_F(FileStreamTest, TheSharedLockIsHeldUntilTheStreamIsDestroyed) {
  const std::string path = MakeFile("held.bin", "x");
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  for (TFileMode mode : CModes) {
    {
      TFileStream stream(path, mode);
      // LOCK_NB makes the conflict return at once; without it the call would wait for a stream
      // that this same thread has yet to destroy.
      EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << ModeName(mode);
      EXPECT_EQ(errno, EWOULDBLOCK) << ModeName(mode);
    }
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << ModeName(mode);
    // Released so that the next mode can open the file; the exclusive lock just taken would keep
    // it out.
    ASSERT_EQ(::flock(other, LOCK_UN), 0);
  }
  ::close(other);
}

TEST_F(FileStreamTest, AFailedWriteRaisesWithTheReasonAndKeepsThePosition) {
  std::vector<char> packet(128 * 1024, 'z');
  struct TCase {
    std::string Name;
    TFileMode Mode;
    int Error;
  };
  const TCase cases[] = {
      {"/dev/full", TFileMode::fmOpenReadWrite, ENOSPC},
      {MakeFile("readonly.bin", "abc"), TFileMode::fmOpenRead, EBADF},
  };
  for (const auto& c : cases) {
    TFileStream stream(c.Name, c.Mode);
    // Starting from 1 rather than 0 shows both a position that moved on and one that was reset.
    stream.SetPosition(1);
    try {
      stream.Write(packet.data(), packet.size());
      ADD_FAILURE() << "wrote to " << c.Name;
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Write error on " + c.Name + ": " + std::system_category().message(c.Error));
    }
    EXPECT_EQ(stream.Position(), 1) << c.Name;
  }
  EXPECT_EQ(ContentOf(PathOf("readonly.bin")), "abc");
}

// Lowers the process's file size limit for one test, so that a write is cut short by the
// kernel part way through and the next one fails with EFBIG instead of a signal.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t ALimit) {
    ::getrlimit(RLIMIT_FSIZE, &FPrevious);
    // Ignored before the limit is lowered, since the default action of SIGXFSZ ends the process.
    // The destructor undoes the two in the opposite order.
    FPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Copying the old values keeps the hard limit, so only the soft one drops and an ordinary user
    // may raise it again.
    rlimit limit = FPrevious;
    limit.rlim_cur = ALimit;
    FApplied = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FPrevious);
    std::signal(SIGXFSZ, FPreviousHandler);
  }
  // A copy would restore the limit and the handler a second time when destroyed.
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

  bool Applied() const { return FApplied; }

private:
  rlimit FPrevious{};
  void (*FPreviousHandler)(int) = nullptr;
  bool FApplied = false;
};

TEST_F(FileStreamTest, AWriteCutShortCountsOnlyWhatReachedTheFile) {
  const std::string path = PathOf("limited.bin");
  TFileStream stream(path, TFileMode::fmOpenReadWrite);
  stream.Write("a", 1);
  std::string error = "(no error)";
  {
    // The limit counts file size, not bytes per write: 1 byte is already there, so 3 of the 10 fit
    // and the position ends at 4. The inner scope lifts the limit, which covers the whole process,
    // before the results are checked.
    TFileSizeLimit limit(4);
    ASSERT_TRUE(limit.Applied());
    try {
      stream.Write("bcdefghijk", 10); // "bcd" fits under the limit, the rest does not
    } catch (const EWriteError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Write error on " + path + ": " + std::system_category().message(EFBIG));
  EXPECT_EQ(stream.Position(), 4);
  EXPECT_EQ(ContentOf(path), "abcd");
}

TEST_F(FileStreamTest, AFailingReadRaisesInsteadOfLookingLikeTheEnd) {
  // Address 0 is never mapped, so reading this process's memory there fails with EIO.
  TFileStream stream("/proc/self/mem", TFileMode::fmOpenRead);
  char buffer[16];
  try {
    stream.Read(buffer, sizeof buffer);
    ADD_FAILURE() << "read succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Read error on /proc/self/mem: " + std::system_category().message(EIO));
  }
  // A failed read must not advance the position.
  EXPECT_EQ(stream.Position(), 0);
}

// The directory loses the one separator before the name, except where that would empty a root
// ("/x.bin" gives "/") or where separators are doubled ("data//x.bin" gives "data//"). A path
// ending in a separator has an empty name.
TEST(FilePath, SplitsAtTheLastSeparatorOfEitherKind) {
  const struct {
    const char* Path;
    const char* Dir;
    const char* Name;
  } cases[] = {
      {"GirlsLikeYou.mp4", "", "GirlsLikeYou.mp4"},
      {"data/x.bin", "data", "x.bin"},
      {"/x.bin", "/", "x.bin"},
      {"data//x.bin", "data//", "x.bin"},
      {"\\x.bin", "\\", "x.bin"},
      {"a/b\\c", "a/b", "c"},
      {"a\\b\\c.txt", "a\\b", "c.txt"},
      {"a\\b/c.txt", "a\\b", "c.txt"},
      {"dir/", "dir", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileDir(c.Path), c.Dir) << c.Path;
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << c.Path;
  }
}

} // namespace
} // namespace ostrell
