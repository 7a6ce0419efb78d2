// What a batch of picked or dropped items turns into before it reaches the queue.
#include "desktop/TransferPlan.h"

#include "support/TestFiles.h"

#include <QDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace ostrell {
namespace {

// Checks how picked or dropped items become transfer requests, and how those are thinned out
// before they are queued. UploadRequests and DownloadRequests turn paths or remote items into
// requests with complete targets, and report what they had to leave out. PlanTransfers then takes
// such requests and settles conflicts through two callbacks, one telling whether a target exists
// and one asking the user. The tests answer those callbacks from a fixed set of names and a
// scripted list of answers, and use a temporary folder for the local side.
TTransferRequest File(const std::string& ATarget) {
  return {TTransferDirection::Upload, "/src/" + ATarget, ATarget, false, 1, false};
}

TEST(TransferPlan, OnlyFilesThatExistAreAskedAboutAndTheAnswersApply) {
  const std::map<std::string, int64_t> existing = {
      {"b", 5}, {"c", -1}, {"d", 7}, {"e", 9}, {"dir", -1}};
  struct TCase {
    const char* Name;
    TExistingFiles Default;
    std::vector<TOverwriteAnswer> Answers;
    std::vector<std::string> Planned;  // targets, in order
    std::set<std::string> Overwritten; // targets marked Overwrite
    size_t Asked;
  };
  using A = TOverwriteAnswer;
  using E = TExistingFiles;
  const TCase cases[] = {
      {"overwrite each",
       E::Ask,
       {A::Overwrite, A::Overwrite, A::Overwrite, A::Overwrite},
       {"a", "b", "c", "d", "dir", "e"},
       {"b", "c", "d", "e"},
       4},
      {"skip some", E::Ask, {A::Skip, A::Overwrite, A::Skip, A::Skip}, {"a", "c", "dir"}, {"c"}, 4},
      // Overwrite all answers the rest without asking again.
      {"overwrite all",
       E::Ask,
       {A::Skip, A::OverwriteAll},
       {"a", "c", "d", "dir", "e"},
       {"c", "d", "e"},
       2},
      {"cancel drops everything", E::Ask, {A::Overwrite, A::Cancel}, {}, {}, 2},
      {"skip all", E::Ask, {A::Overwrite, A::SkipAll}, {"a", "b", "dir"}, {"b"}, 2},
      // A standing choice from the settings asks nothing.
      {"settings: overwrite",
       E::Overwrite,
       {},
       {"a", "b", "c", "d", "dir", "e"},
       {"b", "c", "d", "e"},
       0},
      {"settings: skip", E::Skip, {}, {"a", "dir"}, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TTransferRequest> items = {File("a"), File("b"),   File("c"),
                                           File("d"), File("dir"), File("e")};
    items[4].IsDirectory = true; // an existing folder merges: never asked about itself
    size_t asked = 0;
    TOverwriteChoice choice(c.Default, [&](const TTransferRequest& AItem) {
      EXPECT_FALSE(AItem.IsDirectory);
      // The question shows what the target holds.
      EXPECT_EQ(AItem.TargetSize, existing.at(AItem.Target)) << AItem.Target;
      return c.Answers.at(asked++);
    });
    const std::vector<TTransferRequest> planned = PlanTransfers(
        items,
        [&](const TTransferRequest& AItem) -> std::optional<int64_t> {
          const auto found = existing.find(AItem.Target);
          return found == existing.end() ? std::nullopt : std::optional<int64_t>(found->second);
        },
        choice);
    EXPECT_EQ(asked, c.Asked);
    std::vector<std::string> targets;
    std::set<std::string> overwritten;
    for (const TTransferRequest& item : planned) {
      targets.push_back(item.Target);
      if (item.Overwrite) {
        overwritten.insert(item.Target);
      }
    }
    EXPECT_EQ(targets, c.Planned);
    EXPECT_EQ(overwritten, c.Overwritten);
  }
}

TEST(TransferPlan, AnAllAnswerHoldsForTheFilesOfTheBatchsFoldersFoundLater) {
  // A batch's picked files are decided first, the files inside its folders once the folders
  // have been walked: the same choice decides both.
  using A = TOverwriteAnswer;
  const struct {
    const char* Name;
    std::vector<A> Answers;   // what the user answers, in turn
    std::vector<A> Decisions; // for four files, one after the other
  } cases[] = {
      {"each asked",
       {A::Skip, A::Overwrite, A::Skip, A::Overwrite},
       {A::Skip, A::Overwrite, A::Skip, A::Overwrite}},
      {"overwrite all at the second",
       {A::Skip, A::OverwriteAll},
       {A::Skip, A::Overwrite, A::Overwrite, A::Overwrite}},
      {"skip all at the first", {A::SkipAll}, {A::Skip, A::Skip, A::Skip, A::Skip}},
      // Once cancelled, nothing more of the batch goes, and nobody is asked again.
      {"cancel", {A::Overwrite, A::Cancel}, {A::Overwrite, A::Cancel, A::Cancel, A::Cancel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t asked = 0;
    TOverwriteChoice choice(TExistingFiles::Ask,
                            [&](const TTransferRequest&) { return c.Answers.at(asked++); });
    std::vector<A> decisions;
    for (const char* target : {"top", "dir/a", "dir/b", "dir/sub/c"}) {
      decisions.push_back(choice.Decide(File(target)));
    }
    EXPECT_EQ(decisions, c.Decisions);
    EXPECT_EQ(asked, c.Answers.size());
  }
  // Without anyone to ask, nothing is replaced.
  TOverwriteChoice nobody(TExistingFiles::Ask, {});
  EXPECT_EQ(nobody.Decide(File("x")), A::Skip);
}

TEST(TransferPlan, RequestsNameTheWholeTargetOnTheOtherSide) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "tree" / "sub");
  // Five bytes, which come back as the size in the first upload request.
  test::WriteFile(dir.Path() / "one.txt", "12345");
  const QString local = QString::fromStdString(dir.Path().string());

  QStringList missing;
  // The slash after "tree" must not lead to an empty name: the target below is still docs/in/tree.
  const std::vector<TTransferRequest> up = UploadRequests(
      {local + "/one.txt", local + "/tree/", local + "/missing"}, "docs/in", &missing);
  ASSERT_EQ(up.size(), 2u); // a path that went away meanwhile is left out, and said so
  EXPECT_EQ(missing, QStringList{local + "/missing"});
  EXPECT_EQ(up[0], (TTransferRequest{TTransferDirection::Upload, dir / "one.txt", "docs/in/one.txt",
                                     false, 5, false}));
  EXPECT_EQ(up[1].Target, "docs/in/tree");
  EXPECT_EQ(up[1].Source, dir / "tree");
  EXPECT_TRUE(up[1].IsDirectory);
  // An empty remote folder is the root, and the target gets no leading slash.
  EXPECT_EQ(UploadRequests({local + "/one.txt"}, "")[0].Target, "one.txt");

  // The local folder ends in a slash here, which must not end up doubled in the targets.
  const std::vector<TTransferRequest> down = DownloadRequests(
      {{"docs/a.txt", false, 7}, {"docs/sub", true, -1}, {"", true, -1}}, local + "/");
  ASSERT_EQ(down.size(), 2u); // the root has no name to land under
  EXPECT_EQ(down[0], (TTransferRequest{TTransferDirection::Download, "docs/a.txt", dir / "a.txt",
                                       false, 7, false}));
  EXPECT_EQ(down[1].Target, dir / "sub");
  EXPECT_TRUE(down[1].IsDirectory);

  // The server's names land byte for byte; one that would name another place is left out.
  std::vector<std::string> leftOut;
  const std::vector<TTransferRequest> hostile = DownloadRequests({{"d/caf\xe9", false, 1},
                                                                  {"d/f\x01x\u202E", false, 2},
                                                                  {"d/..", false, 3},
                                                                  {"..", true, -1},
                                                                  {"d/.", false, 4},
                                                                  {"d/a\\b", false, 5}},
                                                                 local, &leftOut);
  // An odd byte, a control character or a direction override is no reason to leave a name out; "."
  // and ".." as last part, or a backslash, are.
  ASSERT_EQ(hostile.size(), 2u);
  EXPECT_EQ(hostile[0].Target, dir / "caf\xe9");
  EXPECT_EQ(hostile[0].Source, "d/caf\xe9");
  EXPECT_EQ(hostile[1].Target, dir / "f\x01x\u202E");
  // Left-out items are reported by their full remote path, in the order they came.
  EXPECT_EQ(leftOut, (std::vector<std::string>{"d/..", "..", "d/.", "d/a\\b"}));
}

} // namespace
} // namespace ostrell
