// Trees through the queue: planned from the local disk or from the server's listings, made
// on the other side, and moved file by file.
#include "jobs/DownloadPartial.h"
#include "jobs/QueueFixtures.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::QueueTest;
using test::RandomBytes;
using test::ReadFile;
using test::ReadTree;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTempDir;
using test::TTree;
using test::WriteFile;
using test::WriteTree;

// Nested directories, empty files, empty directories, names with blanks and UTF-8, and a
// file of several packets.
const TTree CPhotos = {
    {"photos/", ""},
    {"photos/a b.txt", RandomBytes(5000, 1)},
    {"photos/empty.bin", ""},
    {"photos/ünï/", ""},
    {"photos/ünï/日本語 ファイル.txt", RandomBytes(70000, 2)},
    {"photos/deep/", ""},
    {"photos/deep/er/", ""},
    {"photos/deep/er/est/", ""},
    {"photos/deep/er/est/x.bin", RandomBytes(10, 3)},
    {"photos/deep/er/other/", ""},
    {"photos/emptydir/", ""},
};

// Puts path and text together as "path: text", both for readable output when a check fails and for
// checks that pin the exact wording of a notice.
std::vector<std::string> Texts(const std::vector<TTreeNotice>& ANotices) {
  std::vector<std::string> texts;
  for (const TTreeNotice& notice : ANotices) {
    texts.push_back(notice.Path + ": " + notice.Text);
  }
  return texts;
}

std::vector<std::string> PathsOf(const std::vector<TTreeNotice>& ANotices) {
  std::vector<std::string> paths;
  for (const TTreeNotice& notice : ANotices) {
    paths.push_back(notice.Path);
  }
  return paths;
}

// The cast turns the signed result of count_if into size_t, so that it can be compared with
// items.size() and with literals such as 4u without mixing signs.
size_t CountIn(const std::vector<TItemSnapshot>& AItems, TItemState AState) {
  return static_cast<size_t>(std::count_if(
      AItems.begin(), AItems.end(), [&](const auto& AItem) { return AItem.State == AState; }));
}

// The round trip leaves nothing out of the comparison but the link: CPhotos is written to disk,
// sent, read back on the server's side, fetched again and compared once more. Planning, making
// directories and running the queue are separate steps and must come in that order.
TEST_F(QueueTest, ATreeGoesUpAndComesBackUnchanged) {
  WriteTree(FLocal, CPhotos);
  fs::create_symlink("a b.txt", FLocal / "photos" / "link");
  fs::create_directories(FRoot / "backup");

  // Up: the source directory lands inside the target one; the link stays behind.
  TTreePlan up = PlanUpload({(FLocal / "photos").string()}, "backup/", true);
  EXPECT_EQ(PathsOf(up.Warnings), (std::vector<std::string>{(FLocal / "photos/link").string()}));
  EXPECT_TRUE(up.Failures.empty()) << testing::PrintToString(Texts(up.Failures));
  EXPECT_EQ(up.Items.size(), 4u);
  // The top directory comes first in Dirs, because "backup/photos/deep" can be made only once
  // "backup/photos" exists. The slash at the end of "backup/" is not doubled.
  EXPECT_EQ(up.Dirs.front(), "backup/photos");
  // No item stands for photos/emptydir/ or the other empty directories, so this step alone brings
  // them across. What cannot be made is added to up.Failures, hence the second look at it.
  MakeRemoteDirs(*Session<TUploadSocket>(), up);
  EXPECT_TRUE(up.Failures.empty()) << testing::PrintToString(Texts(up.Failures));
  // Taken after the directories are made, so the session used for that stays out of the
  // difference. Four files over at most three connections means that at least one connection
  // carried a second file.
  const size_t connectionsBefore = Connections();
  {
    TTransferQueue queue;
    TQueueSettings settings = Settings();
    settings.MaxParallel = 3;
    queue.SetSettings(settings);
    queue.SetClock(FClock);
    queue.Add(up.Items);
    Run(queue);
    const auto items = queue.Items();
    EXPECT_EQ(CountIn(items, TItemState::Completed), items.size());
    const TQueueTotals totals = queue.Totals();
    EXPECT_EQ(totals.Completed, 4u);
    // 75010 bytes: the empty file counts among the four completed ones but adds nothing here. The
    // target held none of these files before, so the bytes moved equal the bytes completed.
    EXPECT_EQ(totals.CompletedBytes, 5000 + 70000 + 10);
    EXPECT_EQ(totals.MovedBytes, 5000 + 70000 + 10);
  }
  EXPECT_EQ(ReadTree(FRoot / "backup"), CPhotos);
  // Sessions carry several files in turn: never more connections than run at once.
  EXPECT_LE(Connections() - connectionsBefore, 3u);

  // Down again into another directory.
  fs::create_directories(FLocal / "back");
  // The last part of the remote path is kept: "backup/photos" lands in back/photos, so the result
  // can be compared with the same CPhotos keys as before.
  TTreePlan down = PlanDownload(*Session<TDownloadSocket>(), {"backup/photos"},
                                (FLocal / "back").string(), true);
  EXPECT_TRUE(down.Failures.empty()) << testing::PrintToString(Texts(down.Failures));
  EXPECT_EQ(down.Items.size(), 4u);
  MakeLocalDirs(down);
  EXPECT_TRUE(down.Failures.empty()) << testing::PrintToString(Texts(down.Failures));
  {
    TTransferQueue queue;
    queue.SetSettings(Settings());
    queue.SetClock(FClock);
    queue.Add(down.Items);
    Run(queue);
    EXPECT_EQ(queue.Totals().Completed, 4u);
  }
  EXPECT_EQ(ReadTree(FLocal / "back"), CPhotos);
}

// A rerun after an interruption: partial files resume, and with SkipExisting the files whose
// size matches are not sent again.
TEST_F(QueueTest, AHalfDoneTreeResumes) {
  const TTree tree = {
      {"d/", ""},     {"d/f1.bin", RandomBytes(30000, 1)},     {"d/f2.bin", RandomBytes(50000, 2)},
      {"d/sub/", ""}, {"d/sub/f3.bin", RandomBytes(70000, 3)}, {"d/sub/f4.bin", ""},
  };
  WriteTree(FRoot / "srv", tree);
  // Down: f1 arrived whole, f3 half (its partial file), f2 and f4 not at all.
  WriteTree(FLocal / "back", {{"d/f1.bin", tree.at("d/f1.bin")}});
  // The partial's name is built from host, port, user and remote path. All four must match what
  // the queue works out for itself, or f3 would start from zero. The folder stands beside the
  // target, inside d/sub, and holds 35000 of 70000 bytes.
  WriteTree(FLocal / "back",
            {{"d/sub/.ostrell-partial/" + PartialFileName("127.0.0.1", Settings().Port,
                                                          server::test::CUser, "srv/d/sub/f3.bin"),
              tree.at("d/sub/f3.bin").substr(0, 35000)}});
  // Each call opens a new plan and a new queue, so the second run knows of the first only through
  // the files on disk.
  const auto download = [&](bool ASkipExisting) {
    TTreePlan plan =
        PlanDownload(*Session<TDownloadSocket>(), {"srv/d"}, (FLocal / "back").string(), true);
    MakeLocalDirs(plan);
    EXPECT_TRUE(plan.Failures.empty()) << testing::PrintToString(Texts(plan.Failures));
    TTransferQueue queue;
    TQueueSettings settings = Settings();
    settings.SkipExisting = ASkipExisting;
    queue.SetSettings(settings);
    queue.SetClock(FClock);
    queue.Add(plan.Items);
    Run(queue);
    return queue.Items();
  };
  // With SkipExisting off, even f1, which is there in full, ends as Completed and not as Skipped.
  auto items = download(false);
  EXPECT_EQ(CountIn(items, TItemState::Completed), 4u);
  EXPECT_EQ(ReadTree(FLocal / "back"), tree);
  // f3 was asked for from where its partial file ended.
  const auto lines = FServer->LogLines();
  // The FileSize field of a download request is the offset already held, not the length of the
  // file: 35000 here, where f3 has 70000 bytes.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& ALine) {
    return ALine.find("FileName=\"f3.bin\" FileSize=\"35000\"") != std::string::npos;
  })) << testing::PrintToString(lines);

  // The log keeps growing, so its length before the second run marks where that run's lines begin.
  // Planning still asks for listings, which is why only " Download " is ruled out.
  const size_t requests = FServer->LogLines().size();
  items = download(true);
  EXPECT_EQ(CountIn(items, TItemState::Skipped), 4u);
  for (size_t i = requests; i < FServer->LogLines().size(); ++i) {
    EXPECT_EQ(FServer->LogLines()[i].find(" Download "), std::string::npos)
        << FServer->LogLines()[i];
  }

  // Up: the server holds f1 whole and a shorter f2 from an earlier run.
  WriteTree(FLocal / "up", tree);
  WriteTree(FRoot / "up", {{"d/f1.bin", tree.at("d/f1.bin")}});
  // 20000 bytes against 50000: the sizes differ, so SkipExisting must not pass f2 over.
  WriteTree(FRoot / "up", {{"d/f2.bin", tree.at("d/f2.bin").substr(0, 20000)}});
  TTreePlan plan = PlanUpload({(FLocal / "up" / "d").string()}, "up", true);
  MakeRemoteDirs(*Session<TUploadSocket>(), plan);
  // "up/d" was there already: fine, once the server lists it.
  EXPECT_TRUE(plan.Failures.empty()) << testing::PrintToString(Texts(plan.Failures));
  TTransferQueue queue;
  TQueueSettings settings = Settings();
  settings.SkipExisting = true;
  queue.SetSettings(settings);
  queue.SetClock(FClock);
  const auto ids = queue.Add(plan.Items);
  Run(queue);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto item = queue.Item(ids[i]);
    ASSERT_TRUE(item);
    // Only f1 has its full size on the server. f2 is shorter and f3 is absent, so both are sent;
    // f4 is empty and absent, and a missing file must not pass for one of size 0.
    const bool skipped = item->Item.Source == (FLocal / "up/d/f1.bin").string();
    EXPECT_EQ(item->State, skipped ? TItemState::Skipped : TItemState::Completed)
        << item->Item.Source << ": " << item->Failure.Text;
  }
  EXPECT_EQ(ReadTree(FRoot / "up"), tree);
}

// A plain file named "photos" on the server blocks the directory of that name. The plan is made
// from the local disk alone, so the conflict shows only when MakeRemoteDirs asks the server.
TEST_F(QueueTest, ADirectoryThatCannotBeMadeTakesItsFilesAlong) {
  WriteTree(FLocal, {{"photos/a.txt", "a"}, {"photos/sub/b.txt", "b"}, {"photos/sub/deeper/", ""}});
  fs::create_directories(FRoot / "backup");
  WriteFile(FRoot / "backup" / "photos", "a file in the way");
  TTreePlan plan = PlanUpload({(FLocal / "photos").string()}, "backup", true);
  ASSERT_EQ(plan.Items.size(), 2u);
  MakeRemoteDirs(*Session<TUploadSocket>(), plan);
  // Items below a directory that could not be made are taken out of the plan, so the queue is not
  // given files that have nowhere to go.
  EXPECT_TRUE(plan.Items.empty());
  // The directory itself, then each file below it; its subdirectories are not tried.
  ASSERT_EQ(plan.Failures.size(), 3u) << testing::PrintToString(Texts(plan.Failures));
  // Failures of an upload plan name the local path, not the remote one that was refused.
  EXPECT_EQ(plan.Failures[0].Path, (FLocal / "photos").string());
  EXPECT_EQ(plan.Failures[0].Kind, TFailureKind::Refused);
  EXPECT_NE(plan.Failures[0].Text.find("Create Directory Failed"), std::string::npos)
      << plan.Failures[0].Text;
  EXPECT_EQ(plan.Failures[1].Path, (FLocal / "photos/a.txt").string());
  EXPECT_EQ(plan.Failures[2].Path, (FLocal / "photos/sub/b.txt").string());
  EXPECT_EQ(ReadFile(FRoot / "backup" / "photos"), "a file in the way");
}

// Planning an upload needs no session: the names and file types on disk decide what goes into
// Items, Warnings or Failures.
TEST(PlanUpload, LeavesOutWhatCannotTravelAndSaysWhy) {
  TTempDir dir;
  const fs::path root = dir.Path();
  WriteTree(root, {{"t/ok.txt", "1"},
                   {"t/back\\slash.txt", "2"},
                   {"t/new\nline.txt", "3"},
                   {"t/a\\b/inner.txt", "4"},
                   {"t/z/", ""},
                   {"loose.txt", "5"}});
  fs::create_symlink("ok.txt", root / "t" / "link");
  fs::create_symlink(root / "t", root / "t" / "z" / "loop"); // would walk for ever if followed
  ASSERT_EQ(::mkfifo((root / "t" / "fifo").c_str(), 0600), 0);
  const std::string t = (root / "t").string();

  // The slash after t changes nothing: the directory still arrives under its own name, as "in/t".
  // The third source does not exist and must not stop the other two.
  TTreePlan plan =
      PlanUpload({t + "/", (root / "loose.txt").string(), (root / "gone").string()}, "in", true);
  std::vector<std::string> targets;
  for (const TTransferItem& item : plan.Items) {
    targets.push_back(item.Target);
    EXPECT_EQ(item.Direction, EnumTransDirection::Upload);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"in/t/ok.txt", "in/loose.txt"}));
  // t/z is planned although nothing in it can be sent. t/a\b is missing, since its own name is
  // refused.
  EXPECT_EQ(plan.Dirs, (std::vector<std::string>{"in/t", "in/t/z"}));
  // Links and the fifo are left out for what they are, which is a warning. A name with a backslash
  // or a newline, or a source that is gone, is a failure. For a\b the directory is named once, and
  // inner.txt below it is not listed.
  EXPECT_EQ(PathsOf(plan.Warnings),
            (std::vector<std::string>{t + "/fifo", t + "/link", t + "/z/loop"}));
  EXPECT_EQ(PathsOf(plan.Failures),
            (std::vector<std::string>{t + "/a\\b", t + "/back\\slash.txt", t + "/new\nline.txt",
                                      (root / "gone").string()}));
  EXPECT_EQ(plan.Failures[0].Kind, TFailureKind::Refused);
  EXPECT_EQ(plan.Failures[3].Kind, TFailureKind::Local);

  // Without recursion a directory is refused; "." sends its content without its own name.
  plan = PlanUpload({t, (root / "t" / "z" / ".").string()}, "", false);
  EXPECT_EQ(Texts(plan.Failures),
            (std::vector<std::string>{t + ": is a directory", t + "/z/.: is a directory"}));
  // With "." there is no directory name to add and the target is empty, so Dirs stays empty. The
  // notice keeps the path as it was given, with "/./" in it.
  plan = PlanUpload({(root / "t" / "z" / ".").string()}, "", true);
  EXPECT_TRUE(plan.Dirs.empty());
  EXPECT_EQ(PathsOf(plan.Warnings), (std::vector<std::string>{t + "/z/./loop"}));
}

// What follows the last "=" must be a whole, non-negative number that fits int64_t. Otherwise the
// entry is taken as a name in full, "=" included, with size -1: "a=b.txt=5" gives "a=b.txt" and 5,
// while "x=12a" stays "x=12a".
TEST(SplitFileListEntry, TheLastEqualSignSeparatesTheSize) {
  const struct {
    const char* Entry;
    const char* Name;
    int64_t Size;
  } cases[] = {
      {"a.txt=12", "a.txt", 12}, {"a=b.txt=5", "a=b.txt", 5},
      {"empty=0", "empty", 0},   {"no size", "no size", -1},
      {"x=", "x=", -1},          {"x=12a", "x=12a", -1},
      {"x=-3", "x=-3", -1},      {"x=99999999999999999999", "x=99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    std::string name;
    // Starts at 0, so a -1 must have been written by the call.
    int64_t size = 0;
    SplitFileListEntry(c.Entry, name, size);
    EXPECT_EQ(name, c.Name) << c.Entry;
    EXPECT_EQ(size, c.Size) << c.Entry;
  }
}

// A server that lists names no file may have, lists one name twice, and has no bottom.
TEST(PlanDownload, TakesNoNameFromTheServerOnTrust) {
  TFakeServer server([](const TFakeRequest& ARequest) {
    const std::string parent(FindValue(ARequest.Lines, "ParentDir").value_or(""));
    const std::string dir(FindValue(ARequest.Lines, "DirName").value_or(""));
    if (ARequest.Command == "Dir") {
      if (parent.empty()) {
        return TFakeServer::Reply({"Code=0", "Item=top"});
      }
      if (parent == "top") {
        // Three names that would lead out of the directory or split into two parts, then one good
        // name given twice.
        return TFakeServer::Reply(
            {"Code=0", "Item=..", "Item=a/b", "Item=x\\y", "Item=sub", "Item=sub"});
      }
      return TFakeServer::Reply({"Code=0", "Item=sub"}); // and so on, for ever
    }
    if (ARequest.Command == "FileList" && dir == "top") {
      // Byte 1 separates name and size. The literals are broken after it because a \x escape takes
      // in every hex digit that follows, so "\x01" and "12" cannot be written as one.
      return TFakeServer::Reply({"Code=0",
                                 "Item=f.txt\x01"
                                 "12",
                                 "Item=../evil\x01"
                                 "5",
                                 "Item=f.txt\x01"
                                 "3"});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  TDownloadSocket session;
  ASSERT_TRUE(session.Connect("127.0.0.1", server.Port()) && session.Login("abc", "pw"));
  const TTreePlan plan = PlanDownload(session, {"top"}, "here", true);

  // The first "f.txt" wins with its size of 12; the second, with 3, becomes a failure and not a
  // second item for the same target.
  ASSERT_EQ(plan.Items.size(), 1u);
  EXPECT_EQ(plan.Items[0].Source, "top/f.txt");
  EXPECT_EQ(plan.Items[0].Target, "here/top/f.txt");
  EXPECT_EQ(plan.Items[0].Size, 12);
  // One directory for each level, "here/top" being the first, until the depth limit ends the walk.
  EXPECT_EQ(plan.Dirs.size(), static_cast<size_t>(CIMaxTreeDepth));
  EXPECT_EQ(plan.Dirs[1], "here/top/sub");
  std::vector<std::string> failed = PathsOf(plan.Failures);
  // Two from the file list, four from the directory list of "top", and one for the depth limit.
  // The directory names come sorted: "sub" stands before "x\y", though the server sent them the
  // other way round.
  ASSERT_EQ(failed.size(), 7u) << testing::PrintToString(Texts(plan.Failures));
  failed.pop_back(); // the bottom, as deep as the walk goes
  EXPECT_EQ(failed, (std::vector<std::string>{"top/../evil", "top/f.txt", "top/..", "top/a/b",
                                              "top/sub", "top/x\\y"}));
  for (const TTreeNotice& failure : plan.Failures) {
    EXPECT_EQ(failure.Kind, TFailureKind::Protocol) << failure.Path;
  }
  EXPECT_NE(plan.Failures.back().Text.find("deeper than"), std::string::npos);
  // Reaching the depth limit is a failure of the listing; Stopped is kept for the user's own wish.
  EXPECT_FALSE(plan.Stopped);

  // A user who has had enough stops the walk between two directories.
  int asked = 0;
  // The callback returns true on its sixth call. The check on Dirs leaves some room and only asks
  // that the walk ended far from the depth limit.
  const TTreePlan stopped =
      PlanDownload(session, {"top"}, "here", true, [&] { return ++asked > 5; });
  EXPECT_TRUE(stopped.Stopped);
  EXPECT_LT(stopped.Dirs.size(), 8u);
}

} // namespace
} // namespace ostrell
