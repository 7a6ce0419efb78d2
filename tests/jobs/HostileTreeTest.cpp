// Many files against a server that is hostile or unlucky: names that look like the client's
// own partial files, names as long as a file system allows, listings that would take the
// client's memory, stray bytes between answers, symbolic links planted in the target, and a
// refused login in the middle of a run. Whatever the server lists, no file ends up with
// another file's bytes, nothing is written outside the target, and the run ends.

#include "jobs/DownloadPartial.h"
#include "jobs/QueueFixtures.h"
#include "net/Packet.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/services/md5.h"
#include "services/ServiceTestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::DownloadService;
using test::QueueTest;
using test::RandomBytes;
using test::ReadFile;
using test::ReadTree;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTree;
using test::WriteFile;
using test::WriteTree;

size_t Count(const std::vector<TItemSnapshot>& AItems, TItemState AState) {
  return static_cast<size_t>(
      std::count_if(AItems.begin(), AItems.end(),
                    [&](const TItemSnapshot& AItem) { return AItem.State == AState; }));
}

// A queue for the fake server on APort, one attempt per item.
TQueueSettings FakeServerSettings(uint16_t APort, int AParallel) {
  TQueueSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = APort;
  settings.UserName = "abc";
  settings.MaxParallel = AParallel;
  settings.AttemptCount = 1;
  return settings;
}

// AFiles downloads "f0", "f1", ... into ADir.
std::vector<TTransferItem> Downloads(const test::TTempDir& ADir, size_t AFiles) {
  std::vector<TTransferItem> items(AFiles);
  for (size_t i = 0; i < AFiles; ++i) {
    items[i].Direction = EnumTransDirection::Download;
    items[i].Source = "f" + std::to_string(i);
    items[i].Target = ADir / items[i].Source;
  }
  return items;
}

std::string Reasons(const std::vector<TItemSnapshot>& AItems) {
  std::string text;
  for (const TItemSnapshot& item : AItems) {
    text += item.Item.Source + " [" + ItemStateName(item.State) + "] " + item.Failure.Text + "\n";
  }
  return text;
}

class HostileTree : public QueueTest {
protected:
  // Plans the download of the server folder ASource into ALocalDir, makes its folders and
  // runs it through a queue; the items as they ended.
  std::vector<TItemSnapshot> Download(const std::string& ASource, const fs::path& ALocalDir,
                                      int AParallel = 4, bool AFollowLinks = false) {
    fs::create_directories(ALocalDir);
    TTreePlan plan = PlanDownload(*Session<TDownloadSocket>(), {ASource}, ALocalDir.string(), true);
    DropDuplicateTargets(plan, FoldsCase(ALocalDir.string()));
    MakeLocalDirs(plan, AFollowLinks);
    FPlanFailures = plan.Failures;
    TTransferQueue queue;
    TQueueSettings settings = Settings();
    settings.MaxParallel = AParallel;
    settings.FollowTargetLinks = AFollowLinks;
    queue.SetSettings(settings);
    queue.SetClock(FClock);
    queue.Add(plan.Items);
    Run(queue);
    return queue.Items();
  }

  std::vector<TTreeNotice> FPlanFailures;
};

// A folder that holds "movie.mkv" and "movie.mkv.part" is two files, whatever the order
// they come in and however many move at once; a partial of one is never the other.
TEST_F(HostileTree, AFileNamedLikeAPartialIsAFileLikeAnyOther) {
  const TTree tree = {
      {"movies/", ""},
      {"movies/movie.mkv", RandomBytes(300000, 1)},
      {"movies/movie.mkv.part", RandomBytes(1000, 2)},
      {"movies/a.part", RandomBytes(20000, 3)},
      {"movies/a", RandomBytes(50000, 4)},
  };
  WriteTree(FRoot / "srv", tree);
  for (const int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    const fs::path local = FLocal / ("dl" + std::to_string(parallel));
    // What an older version left: a partial under the target's name plus ".part". It is
    // somebody's file now, never resumed and never removed.
    WriteTree(local, {{"movies/old.bin.part", "left by an older version"}});
    // An interrupted run of this version: movie.mkv broke off after 1000 bytes.
    const std::string partial =
        PartialFileName("127.0.0.1", FServer->Port(), server::test::CUser, "srv/movies/movie.mkv");
    WriteTree(local, {{"movies/.ostrell-partial/" + partial,
                       tree.at("movies/movie.mkv").substr(0, 1000)}});

    const auto items = Download("srv/movies", local, parallel);
    EXPECT_EQ(Count(items, TItemState::Completed), 4u) << Reasons(items);
    TTree expected;
    for (const auto& [path, content] : tree) {
      expected[path] = content;
    }
    expected["movies/old.bin.part"] = "left by an older version";
    // Every file whole and nothing else: no partial and no partial folder left behind.
    EXPECT_EQ(ReadTree(local), expected);
  }
}

// A name as long as a file system allows fits: the partial's name does not grow with it.
TEST_F(HostileTree, NamesUpToTheFileSystemsLimitComeDown) {
  const TTree tree = {
      {"long/", ""},
      {"long/" + std::string(255, 'n'), RandomBytes(3000, 5)},
      {"long/" + std::string(251, 'm'), RandomBytes(4000, 6)},
  };
  WriteTree(FRoot / "srv", tree);
  const auto items = Download("srv/long", FLocal);
  EXPECT_EQ(Count(items, TItemState::Completed), 2u) << Reasons(items);
  EXPECT_EQ(ReadTree(FLocal), tree);
}

// A name the client keeps its partials under is not a name a download may make.
TEST_F(HostileTree, ThePartialFolderIsNoNameAServerMayList) {
  WriteTree(FRoot / "srv", {{"d/", ""},
                            {"d/.ostrell-partial/", ""},
                            {"d/.ostrell-partial/x", "planted"},
                            {"d/ok.txt", "fine"}});
  const auto items = Download("srv/d", FLocal);
  EXPECT_EQ(Count(items, TItemState::Completed), 1u) << Reasons(items);
  ASSERT_EQ(FPlanFailures.size(), 1u);
  EXPECT_EQ(FPlanFailures[0].Path, "srv/d/.ostrell-partial");
  EXPECT_NE(FPlanFailures[0].Text.find("holds partial downloads"), std::string::npos);
  EXPECT_EQ(ReadTree(FLocal), (TTree{{"d/", ""}, {"d/ok.txt", "fine"}}));
}

// Downloads into one folder that end together each look whether the partial folder has
// emptied as they go. One that finds the folder's lock held by another just then waits for
// it: gone on, each could have looked while the other's partial was still there, and the
// empty folder would stay behind.
TEST(DownloadPartialFolder, TheLastToLeaveTakesItAwayWhileAnotherHoldsItsLock) {
  test::TTempDir dir;
  const TPartialPlace place{dir / "a.bin", PartialFileName("127.0.0.1", 1, "u", "a.bin"),
                            dir.Path().string(), false};
  std::unique_ptr<TFileStream> file;
  auto partial = std::make_unique<TDownloadPartial>(place, file);
  ASSERT_TRUE(fs::is_directory(dir / std::string(CSPartialDirName)));
  // Another download's end holds the lock for a moment, on a descriptor of its own.
  const int other = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::thread letGo([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(other, LOCK_UN);
  });
  partial.reset();
  file.reset();
  letGo.join();
  ::close(other);
  EXPECT_FALSE(fs::exists(dir / std::string(CSPartialDirName)));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// Links planted inside the target tree are not followed: no byte of the server's lands
// outside the folder the user named, and each such entry fails with the reason. Asked to,
// the download follows a linked folder.
TEST_F(HostileTree, SymbolicLinksInTheTargetAreNotFollowed) {
  WriteTree(FRoot / "srv", {{"t/", ""},
                            {"t/f.bin", "server bytes f"},
                            {"t/linkdir/", ""},
                            {"t/linkdir/g.bin", "server bytes g"}});
  const fs::path outside = FDir.Path() / "outside";
  const struct {
    const char* Name;
    std::string Link; // below the local target, "t/..."
    bool Directory;   // a link to outside itself, or to outside/victim
    size_t Completed;
  } cases[] = {
      {"a linked folder", "t/linkdir", true, 1},
      {"a linked file", "t/f.bin", false, 1},
      // The linked folder's own file still comes: its partials live in a folder of its own.
      {"a linked partial folder", "t/.ostrell-partial", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(outside);
    fs::remove_all(FLocal);
    WriteTree(outside, {{"victim", "the victim's own bytes"}});
    fs::create_directories(FLocal / "t");
    if (c.Directory) {
      fs::create_directory_symlink(outside, FLocal / c.Link);
    } else {
      fs::create_symlink(outside / "victim", FLocal / c.Link);
    }
    const auto items = Download("srv/t", FLocal);
    EXPECT_EQ(Count(items, TItemState::Completed), c.Completed) << Reasons(items);
    EXPECT_EQ(ReadTree(outside), (TTree{{"victim", "the victim's own bytes"}}));
    std::string reasons;
    for (const TTreeNotice& failure : FPlanFailures) {
      reasons += failure.Text + "\n";
    }
    reasons += Reasons(items);
    EXPECT_NE(reasons.find("symbolic link"), std::string::npos) << reasons;
  }

  // Asked for: the linked folder is followed, and only it.
  fs::remove_all(outside);
  fs::remove_all(FLocal);
  fs::create_directories(outside);
  fs::create_directories(FLocal / "t");
  fs::create_directory_symlink(outside, FLocal / "t" / "linkdir");
  const auto items = Download("srv/t", FLocal, 4, true);
  EXPECT_EQ(Count(items, TItemState::Completed), 2u) << Reasons(items);
  EXPECT_EQ(ReadTree(outside), (TTree{{"g.bin", "server bytes g"}}));
}

// A server that lists a deep tree of long names makes every path long: a few kilobytes of
// listings would take gigabytes of plan. The walk stops at the plan's limit and says so.
TEST(HostilePlan, AListingCannotTakeMoreMemoryThanThePlansLimit) {
  const std::string name(200, 'd');
  std::atomic<int> dirRequests{0};
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      ++dirRequests;
      return TFakeServer::Reply({"Code=0", "Item=" + name});
    }
    if (ARequest.Command == "FileList") {
      TStrings lines = {"Code=0"};
      for (int i = 0; i < 50; ++i) {
        lines.push_back("Item=" + std::string(200, 'f') + std::to_string(i) + "\x01" + "1");
      }
      return TFakeServer::Reply(lines);
    }
    return TFakeServer::Reply({"Code=0"});
  });
  TDownloadSocket session;
  ASSERT_TRUE(session.Connect("127.0.0.1", server.Port()) && session.Login("abc", "pw"));
  TPlanLimits limits;
  limits.MaxPlanBytes = 4 * 1024 * 1024;
  const TTreePlan plan = PlanDownload(session, {name}, "here", true, {}, limits);

  size_t bytes = 0;
  for (const TTransferItem& item : plan.Items) {
    bytes += item.Source.size() + item.Target.size() + item.TargetRoot.size();
  }
  for (const std::string& dir : plan.Dirs) {
    bytes += 2 * dir.size();
  }
  EXPECT_LE(bytes, limits.MaxPlanBytes);
  ASSERT_FALSE(plan.Failures.empty());
  EXPECT_EQ(plan.Failures.back().Text,
            "the names and paths of this transfer take more than 4 MiB: the rest is left out");
  // Without the limit the walk would go 256 levels down.
  EXPECT_LT(dirRequests.load(), 100);
  EXPECT_GT(plan.Items.size(), 0u);
}

// Stray bytes in a kept session: a packet after a file's data, or a whole answer twice. The
// session is not reused with them in it, and every file holds its own bytes.
TEST(HostileSessions, AStrayPacketNeverBecomesTheNextFilesAnswer) {
  const struct {
    const char* Name;
    bool Twice; // the whole answer and data again, else one packet more
  } cases[] = {{"a packet after the data", false}, {"the answer twice", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    TFakeServer server([&](const TFakeRequest& ARequest) {
      if (ARequest.Command != "Download") {
        return TFakeServer::Reply({"Code=0"});
      }
      const std::string name(FindValue(ARequest.Lines, "FileName").value_or(""));
      const std::string content = "the bytes of " + name;
      TFakeReply reply = DownloadService(static_cast<int64_t>(content.size()), {content})(ARequest);
      reply.Send += c.Twice ? reply.Send : TFakeServer::Response({"Code=0"});
      return reply;
    });
    TTransferQueue queue;
    queue.SetSettings(FakeServerSettings(server.Port(), 1));
    queue.Add(Downloads(dir, 5));
    queue.Start();
    ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));
    EXPECT_EQ(Count(queue.Items(), TItemState::Completed), 5u) << Reasons(queue.Items());
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(i))), "the bytes of f" + std::to_string(i));
    }
  }
}

// A refused login ends the run at once: the items that wait are not sent (each would be
// refused in turn), and no more logins are tried than there were sessions at work.
TEST(HostileSessions, ARefusedLoginStopsTheWholeQueue) {
  test::TTempDir dir;
  TFakeServer server([](const TFakeRequest& ARequest) {
    return ARequest.Command == "Login"
               ? TFakeServer::Reply({"Code=" + std::to_string(CIUSERNOTEXISTORPASSWORDERROR),
                                     "Message=wrong password"})
               : TFakeServer::Reply({"Code=0"});
  });
  TTransferQueue queue;
  TQueueSettings settings = FakeServerSettings(server.Port(), 4);
  settings.AttemptCount = 3;
  settings.AttemptIntervalMS = 0;
  settings.RetryPolicy = {.RetryOnlyTransient = true, .NoCountdownAfterLastAttempt = true};
  queue.SetSettings(settings);
  const std::vector<TTransferItem> items = Downloads(dir, 60);
  queue.Add(items);
  queue.Start();
  ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));

  size_t logins = 0;
  for (const TFakeRequest& request : server.Requests()) {
    logins += request.Command == "Login" ? 1 : 0;
  }
  EXPECT_GE(logins, 1u);
  EXPECT_LE(logins, 4u);
  const auto ended = queue.Items();
  EXPECT_GE(Count(ended, TItemState::Failed), 1u);
  EXPECT_EQ(Count(ended, TItemState::Failed) + Count(ended, TItemState::Cancelled), items.size());
  // Each failure is handed out once, in the order it happened.
  size_t cursor = 0;
  const auto failed = queue.FailedSince(cursor);
  EXPECT_EQ(failed.size(), Count(ended, TItemState::Failed));
  for (const TItemSnapshot& item : failed) {
    EXPECT_EQ(item.Failure.Kind, TFailureKind::LoginRefused);
  }
  EXPECT_TRUE(queue.FailedSince(cursor).empty());
  // Nothing was written locally, not even an empty partial.
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// ---- Uploads sent ahead --------------------------------------------------------------------

// AFiles local files "u0", "u1", ... of distinct content, uploaded into the server's "in".
std::vector<TTransferItem> Uploads(const test::TTempDir& ADir, size_t AFiles) {
  std::vector<TTransferItem> items(AFiles);
  for (size_t i = 0; i < AFiles; ++i) {
    const std::string name = "u" + std::to_string(i);
    WriteFile(ADir / name, "content of " + name);
    items[i].Direction = EnumTransDirection::Upload;
    items[i].Source = ADir / name;
    items[i].Target = "in/" + name;
  }
  return items;
}

// The request's "FileName", without the line's end.
std::string FileNameOf(const TFakeRequest& ARequest) {
  std::string name(FindValue(ARequest.Lines, "FileName").value_or(""));
  if (!name.empty() && name.back() == '\r') {
    name.pop_back();
  }
  return name;
}

// The bytes of a login as "abc" without a password, after the service flag.
std::string LoginBytes() {
  return "\x02" + test::Req("Login", {"UserName=abc\r", "Password=" + MD5Hex("") + "\r"});
}

// The bytes of the whole upload of one of Uploads' files: its request, its data, its close.
std::string WholeUploadBytes(const std::string& AName) {
  const std::string content = "content of " + AName;
  const auto prefix = Packet::DataPacketPrefix(static_cast<uint32_t>(content.size()));
  return test::Req("Upload", {"DirName=in\r", "FileName=" + AName + "\r"}) +
         std::string(prefix.begin(), prefix.end()) + content +
         test::Req("Eof", {"FileSize=" + std::to_string(content.size()) + "\r"});
}

// The upload service; "Eof" is answered only once the client's next bytes came or a moment
// passed, which shows whether the next file's "Upload" left without waiting for it.
TFakeReply UploadAheadService(const TFakeRequest& ARequest) {
  TFakeReply reply = test::UploadService(0)(ARequest);
  if (ARequest.Command == "Eof") {
    reply.WaitForNextMS = 1000;
  }
  return reply;
}

// One session carries the files in turn, and each file's "Upload" leaves together with the
// "Eof" of the file before it: the packets are exactly those of one file after the other.
TEST(UploadAhead, TheNextUploadLeavesWithTheEofAndThePacketsStayTheSame) {
  test::TTempDir dir;
  TFakeServer server(UploadAheadService);
  TTransferQueue queue;
  queue.SetSettings(FakeServerSettings(server.Port(), 1));
  queue.Add(Uploads(dir, 3));
  queue.Start();
  ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));
  EXPECT_EQ(Count(queue.Items(), TItemState::Completed), 3u) << Reasons(queue.Items());

  ASSERT_EQ(server.ConnectionCount(), 1);
  std::string expected = LoginBytes();
  for (int i = 0; i < 3; ++i) {
    expected += WholeUploadBytes("u" + std::to_string(i));
  }
  EXPECT_EQ(server.Received(0), expected);
  std::vector<bool> ahead;
  for (const TFakeRequest& request : server.Requests()) {
    if (request.Command == "Eof") {
      ahead.push_back(request.NextBeforeAnswer);
    }
  }
  // The last file has no next one to send.
  EXPECT_EQ(ahead, (std::vector<bool>{true, true, false}));
}

// A server that closes the session after answering an "Eof", the next "Upload" unread: that
// file goes once more on a new session, whole, and nothing is sent on the closed one after.
// A cancel while a session waits with the next file's request out ends at once.
TEST(UploadAhead, ALostSessionSendsTheNextFileAgainAndACancelEndsAtOnce) {
  {
    SCOPED_TRACE("closed after the first Eof");
    test::TTempDir dir;
    TFakeServer server([](const TFakeRequest& ARequest) {
      TFakeReply reply = UploadAheadService(ARequest);
      reply.WaitForNextMS = 0;
      reply.Close = ARequest.Connection == 0 && ARequest.Command == "Eof";
      return reply;
    });
    TTransferQueue queue;
    TQueueSettings settings = FakeServerSettings(server.Port(), 1);
    settings.AttemptCount = 2;
    settings.AttemptIntervalMS = 0;
    queue.SetSettings(settings);
    queue.Add(Uploads(dir, 2));
    queue.Start();
    ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));
    EXPECT_EQ(Count(queue.Items(), TItemState::Completed), 2u) << Reasons(queue.Items());
    // The new session carries u1 whole, and u0 only when the close cost the client that
    // "Eof"'s answer: nothing that was answered goes twice.
    ASSERT_EQ(server.ConnectionCount(), 2);
    const std::string login = LoginBytes();
    const std::string second = server.Received(1);
    EXPECT_TRUE(second == login + WholeUploadBytes("u1") ||
                second == login + WholeUploadBytes("u0") + WholeUploadBytes("u1"))
        << second;
    EXPECT_TRUE(server.Received(0).starts_with(login + WholeUploadBytes("u0")));
  }
  {
    SCOPED_TRACE("cancelled while the next file's answer is awaited");
    test::TTempDir dir;
    TFakeServer server([](const TFakeRequest& ARequest) {
      TFakeReply reply = UploadAheadService(ARequest);
      reply.WaitForNextMS = 0;
      // The second file's "Upload" is never answered.
      if (ARequest.Command == "Upload" && FileNameOf(ARequest) == "u1") {
        reply = TFakeReply{};
        reply.Stall = true;
      }
      return reply;
    });
    TTransferQueue queue;
    TQueueSettings settings = FakeServerSettings(server.Port(), 1);
    settings.ReadTimeoutMS = 30000;
    queue.SetSettings(settings);
    queue.Add(Uploads(dir, 3));
    queue.Start();
    ASSERT_TRUE(server.WaitUntil([&] {
      for (const TFakeRequest& request : server.Requests()) {
        if (request.Command == "Upload" && FileNameOf(request) == "u1") {
          return true;
        }
      }
      return false;
    }));
    const TClock::time_point begun = TClock::now();
    queue.CancelAll();
    EXPECT_LT(TClock::now() - begun, std::chrono::seconds(1));
    const auto items = queue.Items();
    EXPECT_EQ(Count(items, TItemState::Completed), 1u) << Reasons(items);
    EXPECT_EQ(Count(items, TItemState::Cancelled), 2u) << Reasons(items);
  }
}

// A server with room for fewer sessions than the queue would open turns the rest away at
// the login. With AdaptParallel the queue backs off to the sessions that got in and every
// file arrives; without it each refusal is a failure of its own.
// A session handed to the queue with its login sent ahead and not answered (the command
// line's sessions open so): the first file's "Upload" goes right behind the login, with no
// probe, and the login's answer, read first, is what a refusal of it fails the item with.
// Whether that answer came before the job took the session or after makes no difference to
// the item.
TEST(UploadAhead, ASessionWhoseLoginIsAheadCarriesTheFirstFile) {
  const std::string upload = test::Req("Upload", {"DirName=in\r", "FileName=u0\r"});
  const struct {
    const char* Name;
    bool Refused;
    bool AnswerFirst; // the login's answer reaches the client before the queue starts
  } cases[] = {
      {"granted, its answer still to come", false, false},
      {"granted, its answer in before the job takes the session", false, true},
      {"refused, its answer still to come", true, false},
      {"refused, its answer in before the job takes the session", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    TFakeServer server([&](const TFakeRequest& ARequest) {
      if (ARequest.Command != "Login") {
        return test::UploadService(0)(ARequest);
      }
      TFakeReply reply =
          c.Refused ? TFakeServer::Reply({"Code=" + std::to_string(CIUSERNOTEXISTORPASSWORDERROR),
                                          "Message=wrong password"})
                    : TFakeServer::Reply({"Code=0"});
      // Held until the client's next bytes are in, so that they show they did not wait.
      reply.WaitForNextMS = c.AnswerFirst ? 0 : 5000;
      return reply;
    });
    TTransferQueue queue;
    TQueueSettings settings = FakeServerSettings(server.Port(), 1);
    settings.AttemptIntervalMS = 0;
    settings.RetryPolicy = {.RetryOnlyTransient = true, .NoCountdownAfterLastAttempt = true};
    queue.SetSettings(settings);
    auto session = std::make_unique<TUploadSocket>();
    session->SetProbePolicy(settings.ProbePolicy);
    ASSERT_TRUE(session->Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(session->LoginAhead(settings.UserName, settings.Password));
    if (c.AnswerFirst) {
      ASSERT_TRUE(test::AnswerArrived(*session));
    }
    queue.KeepSession(std::move(session));
    queue.Add(Uploads(dir, 1));
    queue.Start();
    ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));

    const std::vector<TItemSnapshot> items = queue.Items();
    ASSERT_EQ(items.size(), 1u);
    const std::vector<TFakeRequest> requests = server.Requests();
    for (const TFakeRequest& request : requests) {
      EXPECT_NE(request.Command, "Active") << "a session just logged in needs no probe";
    }
    if (!c.Refused) {
      EXPECT_EQ(items[0].State, TItemState::Completed) << Reasons(items);
      ASSERT_EQ(server.ConnectionCount(), 1);
      EXPECT_EQ(server.Received(0), LoginBytes() + WholeUploadBytes("u0"));
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests[0].NextBeforeAnswer, !c.AnswerFirst);
      continue;
    }
    EXPECT_EQ(items[0].State, TItemState::Failed);
    EXPECT_EQ(items[0].Failure.Kind, TFailureKind::LoginRefused) << Reasons(items);
    EXPECT_EQ(items[0].Failure.Text, "User or Password error: wrong password");
    size_t cursor = 0;
    ASSERT_EQ(queue.FailedSince(cursor).size(), 1u);
    if (!c.AnswerFirst) {
      // The "Upload" went with the login and was never taken up: no byte of the file went.
      ASSERT_TRUE(server.WaitUntil(
          [&] { return server.Received(0).size() >= LoginBytes().size() + upload.size(); }));
      EXPECT_EQ(server.Received(0), LoginBytes() + upload);
      EXPECT_EQ(server.ConnectionCount(), 1);
    } else {
      // The job found the refusal while it looked the session over, and put it aside: the
      // file went on no session, and no more than the job's own login followed.
      EXPECT_EQ(server.Received(0), LoginBytes());
      EXPECT_LE(server.ConnectionCount(), 2);
      for (const TFakeRequest& request : requests) {
        EXPECT_NE(request.Command, "Upload");
      }
    }
  }
}

TEST(AdaptParallel, ASessionTheServerTurnsAwayTakesOneOffAndItsFileWaits) {
  for (const bool adapt : {true, false}) {
    SCOPED_TRACE(adapt ? "adapting" : "fixed");
    test::TTempDir dir;
    TFakeServer server([](const TFakeRequest& ARequest) {
      // The first two sessions get in; the next six find the server full.
      if (ARequest.Command == "Login" && ARequest.Connection >= 2 && ARequest.Connection < 8) {
        return TFakeServer::Reply({"Code=" + std::to_string(CIUNKNOWERROR),
                                   "Message=as many sessions as one user may have"});
      }
      if (ARequest.Command != "Download") {
        return TFakeServer::Reply({"Code=0"});
      }
      const std::string content = "the bytes of " + FileNameOf(ARequest);
      return DownloadService(static_cast<int64_t>(content.size()), {content})(ARequest);
    });
    TTransferQueue queue;
    TQueueSettings settings = FakeServerSettings(server.Port(), 8);
    settings.AdaptParallel = adapt;
    settings.AttemptIntervalMS = 0;
    // The refused ones must be in flight together with the two that got in.
    settings.StopOnLoginRefused = false;
    queue.SetSettings(settings);
    queue.Add(Downloads(dir, 20));
    queue.Start();
    ASSERT_TRUE(queue.WaitUntilIdle(test::CQueueWaitMS));
    const auto items = queue.Items();
    if (adapt) {
      EXPECT_EQ(Count(items, TItemState::Completed), 20u) << Reasons(items);
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(i))), "the bytes of f" + std::to_string(i));
      }
    } else {
      EXPECT_EQ(Count(items, TItemState::Failed), 6u) << Reasons(items);
    }
  }
}

// ---- Windows of downloads ------------------------------------------------------------------

// AFiles downloads as Downloads makes them, with the sizes a listing gave: "the bytes of fN".
std::vector<TTransferItem> SizedDownloads(const test::TTempDir& ADir, size_t AFiles) {
  std::vector<TTransferItem> items = Downloads(ADir, AFiles);
  for (TTransferItem& item : items) {
    item.Size = static_cast<int64_t>(("the bytes of " + item.Source).size());
  }
  return items;
}

// The download service with "the bytes of NAME" for every file.
TFakeReply NamedContent(const TFakeRequest& ARequest) {
  const std::string content = "the bytes of " + FileNameOf(ARequest);
  return DownloadService(static_cast<int64_t>(content.size()), {content})(ARequest);
}

// Each file holds its own bytes.
void ExpectOwnBytes(const test::TTempDir& ADir, size_t AFiles) {
  for (size_t i = 0; i < AFiles; ++i) {
    EXPECT_EQ(ReadFile(ADir / ("f" + std::to_string(i))), "the bytes of f" + std::to_string(i));
  }
}

// Runs AFiles of SizedDownloads through AQueue with ASettings until it is idle, which it must
// get to with every file but ARefused of them completed.
void RunWindowed(TTransferQueue& AQueue, const TQueueSettings& ASettings,
                 const test::TTempDir& ADir, size_t AFiles, size_t ARefused = 0) {
  AQueue.SetSettings(ASettings);
  AQueue.Add(SizedDownloads(ADir, AFiles));
  AQueue.Start();
  ASSERT_TRUE(AQueue.WaitUntilIdle(test::CQueueWaitMS));
  EXPECT_EQ(Count(AQueue.Items(), TItemState::Completed), AFiles - ARefused)
      << Reasons(AQueue.Items());
}

// The bytes of a windowed request of fN: "Download" and the "Active" behind it.
std::string WindowedRequestBytes(size_t AFile) {
  return test::Req("Download", {"DirName=\r", "FileName=f" + std::to_string(AFile) + "\r",
                                "FileSize=0\r", "PacketSize=4096\r"}) +
         test::Req("Active");
}

// One session carries the files with their requests in flight together: the second file's
// request reached the server before the first was answered, and the bytes on the wire are
// exactly the requests of one file after the other, each with its mark.
TEST(DownloadWindow, TheRequestsLeaveTogetherAndTheBytesAreExact) {
  test::TTempDir dir;
  TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = NamedContent(ARequest);
    if (ARequest.Command == "Download" && FileNameOf(ARequest) == "f0") {
      reply.WaitForNextMS = 1000;
    }
    return reply;
  });
  TTransferQueue queue;
  TQueueSettings settings = FakeServerSettings(server.Port(), 1);
  settings.PacketSize = 4096;
  RunWindowed(queue, settings, dir, 6);
  ExpectOwnBytes(dir, 6);
  EXPECT_FALSE(queue.DownloadWindowsFellBack());

  ASSERT_EQ(server.ConnectionCount(), 1);
  std::string expected =
      "\x03" + test::Req("Login", {"UserName=abc\r", "Password=" + MD5Hex("") + "\r"});
  for (size_t i = 0; i < 6; ++i) {
    expected += WindowedRequestBytes(i);
  }
  EXPECT_EQ(server.Received(0), expected);
  const auto requests = server.Requests();
  const auto first = std::find_if(requests.begin(), requests.end(),
                                  [](const TFakeRequest& R) { return R.Command == "Download"; });
  ASSERT_NE(first, requests.end());
  EXPECT_TRUE(first->NextBeforeAnswer);
}

// A server out of step with the requests: a packet nobody asked for after a file's data, a
// whole answer twice, an acceptance in the announcement's form, a mark answered twice. No
// file ever holds another file's bytes; the queue goes one request at a time from the first
// form that does not fit, and every file still arrives.
TEST(DownloadWindow, AnswersOutOfStepNeverMoveBytesIntoAnotherFile) {
  const struct {
    const char* Name;
    std::function<void(const TFakeRequest&, TFakeReply&)> Spoil;
  } cases[] = {
      {"a packet after the data",
       [](const TFakeRequest& ARequest, TFakeReply& AReply) {
         if (ARequest.Command == "Download") {
           AReply.Send += TFakeServer::Response({"Code=0"});
         }
       }},
      {"the answer twice",
       [](const TFakeRequest& ARequest, TFakeReply& AReply) {
         if (ARequest.Command == "Download") {
           AReply.Send += AReply.Send;
         }
       }},
      {"an acceptance that announces the size",
       [](const TFakeRequest& ARequest, TFakeReply& AReply) {
         if (ARequest.Command == "Download") {
           const std::string content = "the bytes of " + FileNameOf(ARequest);
           const std::string size = "FileSize=" + std::to_string(content.size());
           AReply.Send = TFakeServer::Response({"Code=0", size}) +
                         TFakeServer::Response({"Code=0", size}) +
                         TFakeServer::Response({"Code=0"}, content);
         }
       }},
      {"the mark answered twice",
       [](const TFakeRequest& ARequest, TFakeReply& AReply) {
         if (ARequest.Command == "Active") {
           AReply.Send += AReply.Send;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    TFakeServer server([&](const TFakeRequest& ARequest) {
      TFakeReply reply = NamedContent(ARequest);
      // Only the first session is spoilt: the files go again on a fresh one.
      if (ARequest.Connection == 0) {
        c.Spoil(ARequest, reply);
      }
      return reply;
    });
    TTransferQueue queue;
    RunWindowed(queue, FakeServerSettings(server.Port(), 1), dir, 8);
    ExpectOwnBytes(dir, 8);
    EXPECT_TRUE(queue.DownloadWindowsFellBack());
  }
}

// A server that closes the session after the first file of a window: the other files are
// asked again on a new session, each once, and the file that was answered is not asked again.
TEST(DownloadWindow, ASessionClosedAfterTheFirstFileSendsTheRestAgainOnce) {
  test::TTempDir dir;
  TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = NamedContent(ARequest);
    reply.Close = ARequest.Connection == 0 && ARequest.Command == "Download";
    return reply;
  });
  TTransferQueue queue;
  TQueueSettings settings = FakeServerSettings(server.Port(), 1);
  settings.AttemptCount = 2;
  settings.AttemptIntervalMS = 0;
  RunWindowed(queue, settings, dir, 5);
  ExpectOwnBytes(dir, 5);
  std::map<std::string, int> askedLater;
  for (const TFakeRequest& request : server.Requests()) {
    if (request.Command == "Download" && request.Connection > 0) {
      ++askedLater[FileNameOf(request)];
    }
  }
  // The close may cost the client the first file's answer too (the server leaves the requests
  // behind it unread, and the kernel resets such a connection): then it goes again, once.
  askedLater.try_emplace("f0", 1);
  EXPECT_EQ(askedLater,
            (std::map<std::string, int>{{"f0", 1}, {"f1", 1}, {"f2", 1}, {"f3", 1}, {"f4", 1}}));
}

// A file the server refuses in the middle of a window is refused, and the window goes on: the
// files behind it arrive on the same session.
TEST(DownloadWindow, ARefusedFileInAWindowFailsAloneAndTheRestArrive) {
  test::TTempDir dir;
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Download" && FileNameOf(ARequest) == "f2") {
      return TFakeServer::Reply({"Code=" + std::to_string(CIFILENOTEXIST), "Message=no f2"});
    }
    return NamedContent(ARequest);
  });
  TTransferQueue queue;
  TQueueSettings settings = FakeServerSettings(server.Port(), 1);
  settings.RetryPolicy.NoCountdownAfterLastAttempt = true;
  RunWindowed(queue, settings, dir, 5, 1);
  EXPECT_EQ(queue.Items()[2].Failure.Kind, TFailureKind::Refused) << Reasons(queue.Items());
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_FALSE(queue.DownloadWindowsFellBack());
  for (const size_t i : {0, 1, 3, 4}) {
    EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(i))), "the bytes of f" + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(dir / "f2"));
}

// A cancel while a window waits on a silent server ends at once, and leaves no partial of the
// files that were only asked for.
TEST(DownloadWindow, ACancelWithAFullWindowEndsAtOnce) {
  test::TTempDir dir;
  // It reads every request and answers none but the login.
  TFakeServer server([](const TFakeRequest& ARequest) {
    return ARequest.Command == "Login" ? TFakeServer::Reply({"Code=0"}) : TFakeReply{};
  });
  TTransferQueue queue;
  TQueueSettings settings = FakeServerSettings(server.Port(), 1);
  settings.ReadTimeoutMS = 30000;
  queue.SetSettings(settings);
  queue.Add(SizedDownloads(dir, 20));
  queue.Start();
  ASSERT_TRUE(server.WaitUntil([&] {
    size_t marks = 0;
    for (const TFakeRequest& request : server.Requests()) {
      marks += request.Command == "Active" ? 1 : 0;
    }
    return marks == CIDownloadWindow;
  }));
  const TClock::time_point begun = TClock::now();
  queue.CancelAll();
  EXPECT_LT(TClock::now() - begun, std::chrono::seconds(1));
  EXPECT_EQ(Count(queue.Items(), TItemState::Cancelled), 20u) << Reasons(queue.Items());
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

} // namespace
} // namespace ostrell
