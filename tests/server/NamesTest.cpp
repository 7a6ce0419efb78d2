// How client names map to paths under the root.

#include "ostrell/protocol/DefineUnit.h"
#include "server/Partials.h"
#include "server/RootDir.h"
#include "server/ServerTestSupport.h"
#include "server/UniqueFd.h"
#include "server/UploadMarks.h"

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

// Checks how names sent by a client become places below the server's root, and how partial uploads
// left there are swept away. Splitting a path and judging a bare name work on strings alone, while
// opening directories and sweeping run on real trees in a temporary directory, reached through
// descriptors. PartialName ties the two halves together: it builds names that IsBareName refuses
// and that SweepPartials looks for. Age and OpenRoot prepare the trees for the sweeps, which read
// the last write time and skip directories with an open upload.
struct TPathCase {
  std::string Path;
  // Nothing means the path is refused. An empty list is a valid answer and stands for the root
  // itself, so the two must not be mixed up. The views point into string literals and so outlive
  // the table.
  std::optional<std::vector<std::string_view>> Components;
};

TEST(ServerNames, DirectoryPathsSplitIntoPlainComponents) {
  using TParts = std::vector<std::string_view>;
  // Both kinds of slash separate components, and one at the end is tolerated: "a/" gives "a", but
  // "a//" holds an empty component and is refused. Dots are refused only as a whole component, so
  // "..dots" passes. The reserved prefix is refused even with nothing after it, while
  // ".ostrell-partia", cut short by two characters, is an ordinary name.
  const TPathCase cases[] = {
      {"", TParts{}},
      {"a", TParts{"a"}},
      {"a/b\\c", TParts{"a", "b", "c"}},
      {"a/", TParts{"a"}},
      {"name with spaces/.hidden/..dots", TParts{"name with spaces", ".hidden", "..dots"}},
      {"/", std::nullopt},
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {"a//b", std::nullopt},
      {"a//", std::nullopt},
      {".", std::nullopt},
      {"a/./b", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x01"
       "b",
       std::nullopt},
      {"a\tb", std::nullopt},
      {".ostrell-partial-x", std::nullopt},
      {"a/.ostrell-partial-", std::nullopt},
      {".ostrell-partia", TParts{".ostrell-partia"}},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(Printable(c.Path));
    EXPECT_EQ(SplitDirPath(c.Path), c.Components);
  }
}

TEST(ServerNames, FileNamesAreBareNames) {
  for (const std::string name : {"a", "report 2024.txt", ".profile", "...", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(IsBareName(name)) << Printable(name);
  }
  for (const std::string name : {"", ".", "..", "a/b", "a\\b", "/", "line\nbreak", "a\x01",
                                 ".ostrell-partial-", ".ostrell-partial-0123abcd"}) {
    EXPECT_FALSE(IsBareName(name)) << Printable(name);
  }
  // This name stands apart from the loop because the loop builds its strings from C strings, which
  // end at the first NUL: "a\0b" would be tested there as plain "a".
  EXPECT_FALSE(IsBareName(std::string("a\0b", 3)));
}

TEST(ServerNames, OpenDirWalksBelowTheRootWithoutFollowingLinks) {
  TTempDir base;
  const fs::path root = base.Path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "inside-link");
  fs::create_directory_symlink(base.Path(), root / "outside-link");
  WriteFile(root / "file", "f");
  const TResult<std::unique_ptr<TRootDir>> opened = TRootDir::Open(root.string());
  ASSERT_TRUE(opened) << opened.Failure().Text;
  const std::unique_ptr<TRootDir>& rootDir = *opened;

  // Device and inode together identify a directory, so this shows which one the descriptor really
  // refers to, whatever path led there. An invalid descriptor makes fstat fail and gives false.
  const auto sameAs = [](int AFd, const fs::path& APath) {
    struct stat opened {};
    struct stat expected {};
    return ::fstat(AFd, &opened) == 0 && ::stat(APath.c_str(), &expected) == 0 &&
           opened.st_ino == expected.st_ino && opened.st_dev == expected.st_dev;
  };
  EXPECT_TRUE(sameAs(rootDir->OpenDir("").Fd.Get(), root));
  EXPECT_TRUE(sameAs(rootDir->OpenDir("a\\b").Fd.Get(), root / "a" / "b"));

  struct TCase {
    const char* Path;
    uint32_t Code;
  };
  // The code tells two kinds of refusal apart: a link or ".." is a bad parameter, while a missing
  // component and one that is a regular file both count as a directory that does not exist.
  const TCase refused[] = {
      {"inside-link", CIPARAMETERERROR}, // even a link that stays inside is not followed
      {"outside-link", CIPARAMETERERROR}, {"a/../..", CIPARAMETERERROR}, {"missing", CIDIRNOTEXIST},
      {"a/missing", CIDIRNOTEXIST},       {"file", CIDIRNOTEXIST},       {"file/x", CIDIRNOTEXIST},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Path);
    const TOpenedDir dir = rootDir->OpenDir(c.Path);
    EXPECT_FALSE(dir.Fd.Valid());
    EXPECT_EQ(dir.Failure.Code, c.Code);
    EXPECT_FALSE(dir.Failure.Message.empty());
  }
  const TResult<std::unique_ptr<TRootDir>> notADir = TRootDir::Open((root / "file").string());
  ASSERT_FALSE(notADir);
  EXPECT_NE(notADir.Failure().Text.find("file"), std::string::npos);
}

TEST(ServerNames, PartialNamesAreFixedPerUserAndNameAndNoClientCanNameThem) {
  const std::string longName(255, 'n');
  // "ab" with "c" and "a" with "bc" join to the same text, so these two catch a name made without
  // marking where the user ends. The name of 255 bytes is as long as common Linux file systems
  // allow; a partial name that grew with it could not be created.
  const std::string names[] = {
      PartialName("alice", "a.txt"), PartialName("bob", "a.txt"), PartialName("alice", "b.txt"),
      PartialName("ab", "c"),        PartialName("a", "bc"),      PartialName("alice", longName),
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(IsPartialName(names[i]));
    EXPECT_FALSE(IsBareName(names[i]));
    EXPECT_EQ(names[i].size(), names[0].size()) << "the length does not follow the name's";
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(names[i], names[j]) << j;
    }
  }
  EXPECT_EQ(PartialName("alice", "a.txt"), names[0]) << "the same upload finds its partial again";
}

// The server's root as it holds it: a descriptor.
TUniqueFd OpenRoot(const fs::path& ARoot) {
  return TUniqueFd(::open(ARoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Moves the last write time back by AHours, so that a test gets an old file without waiting.
void Age(const fs::path& APath, std::chrono::hours AHours) {
  fs::last_write_time(APath, fs::file_time_type::clock::now() - AHours);
}

TEST(ServerNames, AStalePartialSweepRemovesOldPartialsAndNothingElse) {
  TTempDir base;
  const fs::path root = base.Path() / "root";
  const fs::path outside = base.Path() / "outside";
  fs::create_directories(root / "deep" / "er");
  fs::create_directories(outside);
  const std::string stale = PartialName("alice", "old");
  const std::string fresh = PartialName("alice", "new");
  // Each directory gets one partial of 200 hours and one of 100, on either side of the limit of
  // 168 used below. The root and the nested directory therefore lose one each, which makes 2; the
  // third directory can be reached only through the link.
  for (const fs::path& dir : {root, root / "deep" / "er", outside}) {
    WriteFile(dir / stale, "old bytes");
    Age(dir / stale, std::chrono::hours(200));
    WriteFile(dir / fresh, "new bytes");
    Age(dir / fresh, std::chrono::hours(100));
  }
  WriteFile(root / "old-but-not-a-partial", "x");
  Age(root / "old-but-not-a-partial", std::chrono::hours(1000));
  fs::create_directory_symlink(outside, root / "link");

  const TUniqueFd fd = OpenRoot(root);
  const TUploadMarks marks;
  const std::atomic<bool> stop{false};
  TSweep sweep = SweepPartials(fd.Get(), 168, marks, stop);
  EXPECT_EQ(sweep.Removed, 2);
  EXPECT_EQ(sweep.Unreached, 0) << testing::PrintToString(sweep.FirstUnreached);
  EXPECT_FALSE(fs::exists(root / stale));
  EXPECT_FALSE(fs::exists(root / "deep" / "er" / stale));
  EXPECT_TRUE(fs::exists(root / fresh));
  EXPECT_TRUE(fs::exists(root / "old-but-not-a-partial"));
  EXPECT_TRUE(fs::exists(outside / stale)) << "links are not followed";
  EXPECT_EQ(SweepLine(sweep, 168),
            "partial sweep: removed 2 partial upload(s) not written for 168 hours");

  // With the limit at 0 the two partials of 100 hours that the first sweep kept go as well, again
  // one in the root and one below it. The sweep after this finds none left, so its line is empty.
  sweep = SweepPartials(fd.Get(), 0, marks, stop);
  EXPECT_EQ(sweep.Removed, 2) << "0 hours: every partial";
  EXPECT_TRUE(fs::exists(outside / fresh));
  EXPECT_EQ(SweepLine(SweepPartials(fd.Get(), 0, marks, stop), 0), "") << "nothing to say";
}

TEST(ServerNames, ASweepReachesBelowPathMaxAndSaysWhatItCannotReach) {
  TTempDir base;
  const TUniqueFd root = OpenRoot(base.Path());
  const std::string stale = PartialName("alice", "deep");
  // 20 directories of 250 bytes: a path of 5,000 bytes, beyond PATH_MAX. The walk goes by
  // descriptors, and so does this.
  const std::string component(250, 'd');
  // Keeps every descriptor open to the end of the test. The plain number in parent is borrowed
  // from the last element, and it stays valid when the vector grows, because moving an owner does
  // not change its descriptor.
  std::vector<TUniqueFd> chain;
  int parent = root.Get();
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(parent, component.c_str(), 0755), 0);
    chain.emplace_back(::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(chain.back().Valid());
    parent = chain.back().Get();
  }
  const TUniqueFd file(::openat(parent, stale.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.Valid());
  // The access time and the modification time, both 200 hours back. They are set through the open
  // file, as Age needs a path and this one is too long for a system call.
  const timespec old[2] = {{::time(nullptr) - 200 * 3600, 0}, {::time(nullptr) - 200 * 3600, 0}};
  ASSERT_EQ(::futimens(file.Get(), old), 0);

  const TUploadMarks marks;
  const std::atomic<bool> stop{false};
  // Not that deep: the directory it does not enter is named.
  TSweep sweep = SweepPartials(root.Get(), 168, marks, stop, 4);
  EXPECT_EQ(sweep.Removed, 0);
  EXPECT_EQ(sweep.Unreached, 1);
  ASSERT_EQ(sweep.FirstUnreached.size(), 1u);
  EXPECT_NE(sweep.FirstUnreached[0].find(": more than 4 directories deep"), std::string::npos);
  // Position 0 means that the line begins with this text. Only the first letters of the unreached
  // place are compared, so the rest of that long name is left open.
  EXPECT_EQ(SweepLine(sweep, 168)
                .find("partial sweep: removed 0 partial upload(s) not written for "
                      "168 hours; could not reach 1 place(s): \"ddd"),
            0u)
      << SweepLine(sweep, 168);

  // Without the depth argument the same walk gets through all 20 levels. Removing 1 also proves
  // that the shallow sweep had left the file in place.
  sweep = SweepPartials(root.Get(), 168, marks, stop);
  EXPECT_EQ(sweep.Removed, 1);
  EXPECT_EQ(sweep.Unreached, 0) << testing::PrintToString(sweep.FirstUnreached);
  // Looks from the deepest directory's own descriptor, since no single path could name the file; a
  // result other than 0 means it is gone.
  EXPECT_NE(::faccessat(parent, stale.c_str(), F_OK, 0), 0);
}

TEST(ServerNames, ASweepLeavesADirectoryWithAnOpenUploadAlone) {
  TTempDir base;
  fs::create_directories(base.Path() / "busy");
  fs::create_directories(base.Path() / "idle");
  const std::string stale = PartialName("alice", "old");
  for (const char* dir : {"busy", "idle"}) {
    WriteFile(base.Path() / dir / stale, "old bytes");
    Age(base.Path() / dir / stale, std::chrono::hours(200));
  }
  struct stat busy {};
  ASSERT_EQ(::stat((base.Path() / "busy").c_str(), &busy), 0);
  TUploadMarks marks;
  TUploadMarks::TMark mark;
  // The mark names another file than the stale partial: a single open upload shields its whole
  // directory, found by device and inode, and not just its own partial.
  ASSERT_TRUE(marks.TryMark({busy.st_dev, busy.st_ino, "another.bin"}, mark));
  const std::atomic<bool> stop{false};
  const TUniqueFd root = OpenRoot(base.Path());
  EXPECT_EQ(SweepPartials(root.Get(), 168, marks, stop).Removed, 1);
  EXPECT_TRUE(fs::exists(base.Path() / "busy" / stale));
  EXPECT_FALSE(fs::exists(base.Path() / "idle" / stale));
  mark.Release();
  // Once the mark is released the busy directory is swept like any other. The count is 1 because
  // the idle one was emptied by the sweep before.
  EXPECT_EQ(SweepPartials(root.Get(), 168, marks, stop).Removed, 1);
}

} // namespace
} // namespace ostrell::server::test
