// Server folders made with their parents and deleted with all they hold, against the
// reference server; and a hostile listing that would lead a deletion elsewhere.
#include "ostrell/jobs/RemoteTree.h"

#include "jobs/QueueFixtures.h"
#include "ostrell/services/UploadSocket.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::QueueTest;
using test::ReadTree;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTree;
using test::WriteTree;

TEST_F(QueueTest, APathIsMadeWithEveryFolderAboveItAndAnExistingOneIsFine) {
  WriteTree(FRoot, {{"docs/", ""}, {"docs/file", "x"}});
  const auto session = Session<TUploadSocket>();
  const struct {
    std::string Path;
    TFailureKind Kind; // None: made
  } cases[] = {
      {"a/b/c", TFailureKind::None},
      {"a/b/c", TFailureKind::None}, // there already
      {"a/b/c/", TFailureKind::None},
      {"docs/new/deeper", TFailureKind::None},
      {"docs/file/below", TFailureKind::Refused}, // a file stands in the way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TResult<void> made = MakeRemotePath(*session, c.Path);
    EXPECT_EQ(made ? TFailureKind::None : made.Failure().Kind, c.Kind);
  }
  EXPECT_TRUE(fs::is_directory(FRoot / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(FRoot / "docs" / "new" / "deeper"));
}

TEST_F(QueueTest, ATreeIsWalkedThenDeletedBottomUp) {
  WriteTree(FRoot, {{"keep/", ""},
                    {"keep/k", "k"},
                    {"tree/", ""},
                    {"tree/a.bin", "12345"},
                    {"tree/sub/", ""},
                    {"tree/sub/b.bin", "1"},
                    {"tree/sub/empty/", ""},
                    {"tree/other/", ""}});
  const auto session = Session<TUploadSocket>();
  const TResult<TRemoteTree> walk = WalkRemoteTree(*session, "tree/");
  ASSERT_TRUE(walk) << walk.Failure().Text;
  std::vector<std::string> dirs;
  for (const TRemoteTreeDir& dir : walk->Dirs) {
    dirs.push_back(dir.Path);
  }
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs.front(), "tree");
  // Every folder after its parent.
  for (size_t i = 1; i < dirs.size(); ++i) {
    const std::string parent = dirs[i].substr(0, dirs[i].rfind('/'));
    EXPECT_LT(std::find(dirs.begin(), dirs.end(), parent) - dirs.begin(), static_cast<long>(i))
        << dirs[i];
  }
  EXPECT_EQ(walk->Files(), 2u);
  EXPECT_EQ(walk->Bytes(), 6);

  std::vector<std::pair<std::string, bool>> deleted;
  const TResult<void> gone =
      DeleteRemoteTree(*session, *walk, {}, [&](const std::string& APath, bool ADir) {
        deleted.emplace_back(APath, ADir);
      });
  ASSERT_TRUE(gone) << gone.Failure().Text;
  EXPECT_EQ(ReadTree(FRoot), (TTree{{"keep/", ""}, {"keep/k", "k"}}));
  ASSERT_EQ(deleted.size(), 6u);
  EXPECT_EQ(deleted.back(), (std::pair<std::string, bool>{"tree", true}));
  // A folder goes only after what it held.
  for (size_t i = 0; i < deleted.size(); ++i) {
    for (size_t j = i + 1; j < deleted.size(); ++j) {
      EXPECT_FALSE(deleted[i].second && deleted[j].first.starts_with(deleted[i].first + "/"))
          << deleted[i].first << " before " << deleted[j].first;
    }
  }

  // A folder that is not there is the server's refusal; the root's content goes, the root
  // stays.
  const TResult<TRemoteTree> missing = WalkRemoteTree(*session, "tree");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Failure().Kind, TFailureKind::Refused);
  const TResult<TRemoteTree> root = WalkRemoteTree(*session, "");
  ASSERT_TRUE(root);
  ASSERT_TRUE(DeleteRemoteTree(*session, *root));
  EXPECT_TRUE(fs::is_directory(FRoot));
  EXPECT_TRUE(ReadTree(FRoot).empty());
}

// A server that lists ".." or a name with a separator as a folder would lead the walk, and
// the deletion after it, out of the tree: the walk ends there instead.
TEST(RemoteTree, AListedFolderThatIsNoFolderNameEndsTheWalk) {
  for (const std::string hostile : {"..", ".", "a/b", "a\\b", ""}) {
    SCOPED_TRACE(hostile);
    const TFakeServer server([&](const TFakeRequest& ARequest) {
      if (ARequest.Command == "Dir") {
        return TFakeServer::Reply({"Code=0", "Item=" + hostile});
      }
      return TFakeServer::Reply({"Code=0"});
    });
    TUploadSocket session;
    ASSERT_TRUE(session.Connect("127.0.0.1", server.Port()) && session.Login("u", "p"));
    const TResult<TRemoteTree> walk = WalkRemoteTree(session, "tree");
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.Failure().Kind, TFailureKind::Protocol);
    for (const TFakeRequest& request : server.Requests()) {
      EXPECT_NE(request.Command, "DeleteDir");
    }
  }
}

} // namespace
} // namespace ostrell
