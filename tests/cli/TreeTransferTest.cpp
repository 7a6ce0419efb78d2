// The decisions of a transfer of several files: where a failure belongs, which one sets the
// exit status, and which files may not share a target.

#include "cli/TreeTransfer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell::cli {
namespace {

// The expected counts run from 4 to 32. A short round trip gets 4 however many files there are. At
// 50 ms, small files get a session each within those bounds: 10 files give 10, 3 files still give
// 4, and 1000 stop at 32. Large files stay at 4 even with the long round trip, while a size of -1
// counts as not known and is treated like a small one.
TEST(CliTreeTransfer, AutoParallelGivesLongRoundTripsManySessionsAndNothingElse) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Only the size is filled in, so the cases differ in nothing but round trip, file count and file
  // size.
  const auto files = [](size_t ACount, int64_t ASize) {
    std::vector<TTransferItem> items(ACount);
    for (TTransferItem& item : items) {
      item.Size = ASize;
    }
    return items;
  };
  const struct {
    const char* Name;
    TClock::duration RoundTrip;
    std::vector<TTransferItem> Items;
    int Sessions;
  } cases[] = {
      {"loopback, many small files", microseconds(60), files(1000, 16384), 4},
      {"a LAN just below the bound", microseconds(1900), files(1000, 16384), 4},
      {"50 ms, many small files", milliseconds(50), files(1000, 16384), 32},
      {"50 ms, ten small files: one session each", milliseconds(50), files(10, 16384), 10},
      {"50 ms, three files", milliseconds(50), files(3, 16384), 4},
      {"50 ms, large files share the link anyway", milliseconds(50), files(100, 64 << 20), 4},
      {"50 ms, sizes not known", milliseconds(50), files(100, -1), 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoParallel(c.RoundTrip, c.Items), c.Sessions) << c.Name;
  }
}

// A source holds its own name and what lies below it, compared by whole path components once
// trailing slashes are ignored. "photos/" therefore takes "photos" and "photos//x/y" but neither
// "photosx" nor "photos.old". An index equal to the number of sources, 5 here, means that no
// source holds the path. The source "/" takes "/etc/passwd" but not the relative "ab".
TEST(CliTreeTransfer, AnEntryBelongsToTheSourceItWasFoundUnder) {
  const std::vector<std::string> sources = {"photos/", "photos.old", "/", "docs//", "a"};
  const struct {
    std::string Path;
    size_t Source;
  } cases[] = {
      {"photos", 0},     {"photos/a.jpg", 0}, {"photos//x/y", 0}, {"photos.old/b.jpg", 1},
      {"photos.old", 1}, {"/etc/passwd", 2},  {"docs/x", 4 - 1},  {"a", 4},
      {"ab", 5},         {"photosx", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceIndexOf(sources, c.Path), c.Source) << c.Path;
  }
  // The server's root ("" once a download's words are read) holds every name.
  EXPECT_EQ(SourceIndexOf({"docs/a", ""}, "img/b"), 1u);
  // Both sources hold this path, the second because it is the root. The expected answer is the one
  // that names it.
  EXPECT_EQ(SourceIndexOf({"docs/a", ""}, "docs/a"), 0u);
}

// Failures are ranked by the position of their source in the list, then planning before moving,
// then the order of the items. Time of reporting plays no part.
TEST(CliTreeTransfer, TheFirstFailureInTheOrderOfTheSourcesSetsTheStatus) {
  const std::vector<std::string> sources = {"one", "two", "three"};
  const auto failed = [](std::string ASource, TFailureKind AKind) {
    TItemSnapshot item;
    item.Item.Source = std::move(ASource);
    item.State = TItemState::Failed;
    item.Failure.Kind = AKind;
    return item;
  };
  const auto completed = [](std::string ASource) {
    TItemSnapshot item;
    item.Item.Source = std::move(ASource);
    item.State = TItemState::Completed;
    return item;
  };
  // An empty Kind means nothing failed, which is a different answer from TFailureKind::None. In "a
  // source before a file" the failures sit under sources 2, 0 and 1, so "one/dir" at 0 wins and
  // gives Local, although "three/x" was reported first and "two" failed with Network.
  const struct {
    const char* Name;
    std::vector<TTreeNotice> PlanFailures;
    std::vector<TItemSnapshot> Items;
    std::optional<TFailureKind> Kind;
  } cases[] = {
      {"nothing failed", {}, {completed("one/a"), completed("two")}, std::nullopt},
      {"a missing source between good ones",
       {{"two", TFailureKind::Local, "No such file or directory"}},
       {completed("one/a"), completed("three")},
       TFailureKind::Local},
      // A file of the first source failed while the second source was missing.
      {"a file before a source",
       {{"two", TFailureKind::Local, "No such file or directory"}},
       {completed("one/a"), failed("one/b", TFailureKind::Refused), completed("three")},
       TFailureKind::Refused},
      // Planning failures were reported late, but their source comes first.
      {"a source before a file",
       {{"three/x", TFailureKind::Local, ""}, {"one/dir", TFailureKind::Local, ""}},
       {failed("two", TFailureKind::Network), completed("three/y")},
       TFailureKind::Local},
      // Within one source, its planning went before its files.
      {"planning before moving",
       {{"one/unreadable", TFailureKind::Local, ""}},
       {failed("one/a", TFailureKind::Refused)},
       TFailureKind::Local},
      {"items in their order",
       {},
       {completed("one/a"), failed("one/b", TFailureKind::Network),
        failed("one/c", TFailureKind::Refused)},
       TFailureKind::Network},
      // A failure without a kind of its own still counts.
      {"no kind", {{"two", TFailureKind::None, "not sent"}}, {}, TFailureKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FirstFailureKind(sources, c.PlanFailures, c.Items), c.Kind);
  }
}

// The first item to claim a target keeps it. A later item from another source is a failure, since
// its file would be lost. The same source with the same target again is only a warning, since that
// file is sent anyway.
TEST(CliTreeTransfer, TwoFilesNeverShareATarget) {
  TTreePlan plan;
  // Items and ItemDirs run in parallel, one directory index per item, so both have to grow and
  // shrink together.
  const auto add = [&](std::string ASource, std::string ATarget, int ADir) {
    TTransferItem item;
    item.Source = std::move(ASource);
    item.Target = std::move(ATarget);
    plan.Items.push_back(item);
    plan.ItemDirs.push_back(ADir);
  };
  add("a/f", "docs/f", -1);
  add("b/f", "docs/f", -1);
  add("a/f", "docs/f", -1);
  // The only item with directory index 0. It moves from position 3 to 1 when the two duplicates
  // go, and the check of ItemDirs shows that its index moved with it.
  add("photos/g", "docs/photos/g", 0);
  DropDuplicateTargets(plan);
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if
  // it is shorter.
  ASSERT_EQ(plan.Items.size(), 2u);
  EXPECT_EQ(plan.Items[0].Source, "a/f");
  EXPECT_EQ(plan.Items[1].Source, "photos/g");
  EXPECT_EQ(plan.ItemDirs, (std::vector<int>{-1, 0}));
  ASSERT_EQ(plan.Failures.size(), 1u);
  EXPECT_EQ(plan.Failures[0].Path, "b/f");
  EXPECT_EQ(plan.Failures[0].Text, "not sent: \"docs/f\" is where \"a/f\" goes");
  ASSERT_EQ(plan.Warnings.size(), 1u);
  EXPECT_EQ(plan.Warnings[0].Path, "a/f");

  // Where the target folds case, "Docs/F" is where "docs/f" goes.
  TTreePlan folded;
  // Each source is different, so a clash here has to end as a failure and not as a warning.
  for (const char* target : {"docs/f", "Docs/F", "docs/g"}) {
    TTransferItem item;
    item.Source = std::string("src/") + target;
    item.Target = target;
    folded.Items.push_back(item);
    folded.ItemDirs.push_back(-1);
  }
  // The second argument turns case folding on. "Docs/F" is then dropped as a clash with "docs/f",
  // and "docs/g" moves up to position 1.
  DropDuplicateTargets(folded, true);
  ASSERT_EQ(folded.Items.size(), 2u);
  EXPECT_EQ(folded.Items[1].Target, "docs/g");
  ASSERT_EQ(folded.Failures.size(), 1u);
  // The message quotes the refused target in its own spelling and the source of the item that kept
  // the place, then gives the reason, because the two spellings look different to the user.
  EXPECT_EQ(folded.Failures[0].Text, "not sent: \"Docs/F\" is where \"src/docs/f\" goes (the "
                                     "target folder does not tell upper from lower case)");
}

// A hostile listing can refuse a million names: the first 50 notices are shown, the rest
// summed up in one line.
TEST(CliTreeTransfer, APlansNoticesStopAtFiftyLines) {
  // Warnings use up the 50 lines before failures do. With 3 warnings and 10000 failures, 47
  // failures are shown and 9,953 remain. With 60 warnings and 2 failures, no failure is shown, yet
  // the summary names the refused ones first. It also covers the singular forms and the comma
  // between thousands.
  const struct {
    size_t Warnings;
    size_t Failures;
    size_t Lines; // notice lines shown, summary not counted
    std::string Summary;
  } cases[] = {
      {0, 50, 50, ""},
      {0, 51, 50, "and 1 more name refused"},
      {3, 10000, 50, "and 9,953 more names refused"},
      {60, 2, 50, "and 2 more names refused, 10 more entries left out"},
      {51, 0, 50, "and 1 more entry left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Warnings) + " warnings, " + std::to_string(c.Failures) +
                 " failures");
    TTreePlan plan;
    plan.Warnings.assign(c.Warnings, {"w", TFailureKind::None, "link"});
    plan.Failures.assign(c.Failures, {"f", TFailureKind::Protocol, "bad name"});
    size_t lines = 0;
    std::string summary;
    // Both notice callbacks raise the same counter, because the limit applies to warnings and
    // failures together. The summary text stays empty when every notice fits.
    ShowPlanNotices(
        plan, 50, [&](const TTreeNotice&) { ++lines; }, [&](const TTreeNotice&) { ++lines; },
        [&](const std::string& AText) { summary = AText; });
    EXPECT_EQ(lines, c.Lines);
    EXPECT_EQ(summary, c.Summary);
  }
}

} // namespace
} // namespace ostrell::cli
