// How client names map to paths under the root.

#include "protocol/DefineUnit.h"
#include "server/Partials.h"
#include "server/RootDir.h"
#include "server/ServerTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

struct TPathCase {
  std::string Path;
  std::optional<std::vector<std::string_view>> Components;
};

TEST(ServerNames, DirectoryPathsSplitIntoPlainComponents) {
  using TParts = std::vector<std::string_view>;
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
  EXPECT_FALSE(IsBareName(std::string("a\0b", 3)));
}

TEST(ServerNames, OpenDirWalksBelowTheRootWithoutFollowingLinks) {
  TTempDir base;
  const fs::path root = base.Path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "inside-link");
  fs::create_directory_symlink(base.Path(), root / "outside-link");
  WriteFile(root / "file", "f");
  std::string error;
  const auto rootDir = TRootDir::Open(root.string(), error);
  ASSERT_TRUE(rootDir) << error;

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
  EXPECT_FALSE(TRootDir::Open((root / "file").string(), error));
  EXPECT_NE(error.find("file"), std::string::npos);
}

TEST(ServerNames, PartialNamesAreFixedPerUserAndNameAndNoClientCanNameThem) {
  const std::string longName(255, 'n');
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

TEST(ServerNames, StalePartialsAreSweptAtStartUpAndNothingElse) {
  TTempDir base;
  const fs::path root = base.Path() / "root";
  const fs::path outside = base.Path() / "outside";
  fs::create_directories(root / "deep" / "er");
  fs::create_directories(outside);
  const std::string stale = PartialName("alice", "old");
  const std::string fresh = PartialName("alice", "new");
  const auto age = [](const fs::path& APath, std::chrono::hours AHours) {
    fs::last_write_time(APath, fs::file_time_type::clock::now() - AHours);
  };
  for (const fs::path& dir : {root, root / "deep" / "er", outside}) {
    WriteFile(dir / stale, "old bytes");
    age(dir / stale, std::chrono::hours(200));
    WriteFile(dir / fresh, "new bytes");
    age(dir / fresh, std::chrono::hours(100));
  }
  WriteFile(root / "old-but-not-a-partial", "x");
  age(root / "old-but-not-a-partial", std::chrono::hours(1000));
  fs::create_directory_symlink(outside, root / "link");

  TStaleSweep sweep = RemoveStalePartials(root.string(), 168);
  EXPECT_EQ(sweep.Removed, 2);
  EXPECT_EQ(sweep.Failed, 0) << sweep.FirstError;
  EXPECT_FALSE(fs::exists(root / stale));
  EXPECT_FALSE(fs::exists(root / "deep" / "er" / stale));
  EXPECT_TRUE(fs::exists(root / fresh));
  EXPECT_TRUE(fs::exists(root / "old-but-not-a-partial"));
  EXPECT_TRUE(fs::exists(outside / stale)) << "links are not followed";

  sweep = RemoveStalePartials(root.string(), 0);
  EXPECT_EQ(sweep.Removed, 2) << "0 hours: every partial";
  EXPECT_TRUE(fs::exists(outside / fresh));
}

} // namespace
} // namespace ostrell::server::test
