// Uploads and downloads through ostrell-server over raw packets on 127.0.0.1: continuing an
// upload, "Eof", downloading from offsets in packets, the refusals, names that try to leave
// the root, and files in use by an upload.

#include "net/Packet.h"
#include "ostrell/protocol/DefineUnit.h"
#include "server/Partials.h"
#include "server/ServerTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

// Runs a real server over a fresh directory for each test and checks its answers, its log lines
// and the files it leaves. An upload is "Upload", then Data packets that get no answer, then
// "Eof"; a download is answered by an acceptance, an announcement of the length and then the data.
// The server notices a closed connection in its own time, so tests wait for a log line or for the
// close before they look at the disk or reuse a name. FServer is declared after FBase and so is
// destroyed before it: the server goes before its directory does.
class ServerTransfer : public ::testing::Test {
protected:
  // The directory is made first because the server is given it as its root.
  void SetUp() override {
    fs::create_directory(Root());
    FServer = std::make_unique<TRunningServer>(Root());
  }

  fs::path Root() const { return FBase.Path() / "root"; }

  // A logged-in client of a service.
  std::unique_ptr<TRawClient> Session(int AFlag) {
    auto client = std::make_unique<TRawClient>(FServer->Port(), AFlag);
    // EXPECT, not ASSERT: a function that returns a value cannot use ASSERT. A failed login is
    // reported here and the test goes on with the client it gets.
    EXPECT_TRUE(client->Login());
    return client;
  }

  // Sends ABytes as data packets of at most APacketSize bytes.
  static void SendInPackets(TRawClient& AClient, std::string_view ABytes, size_t APacketSize) {
    // The last packet carries what remains: 123457 bytes in packets of 50000 go as 50000, 50000
    // and 23457. Empty input sends no packet at all. A failed ASSERT in here leaves this helper,
    // not the test that called it.
    while (!ABytes.empty()) {
      const size_t count = std::min(ABytes.size(), APacketSize);
      ASSERT_TRUE(AClient.SendData(ABytes.substr(0, count)));
      ABytes.remove_prefix(count);
    }
  }

  TTempDir FBase; // holds the root and, beside it, what must stay out of reach
  std::unique_ptr<TRunningServer> FServer;
};

// A command with its lines, for tables in which every request must meet the same refusal.
struct TEscapeRequest {
  const char* Command;
  TLines Lines;
};

TLines UploadLines(const std::string& ADir, const std::string& AName) {
  return {{"DirName", ADir}, {"FileName", AName}};
}

// In the request "FileSize" is the offset to start from; in the server's announcement the same key
// holds the number of bytes that will follow. Offset and packet size are strings so that a test
// can also send what is not a number. A packet size of "0" leaves the choice to the server, which
// then uses 8192.
TLines DownloadLines(const std::string& ADir, const std::string& AName, const std::string& AOffset,
                     const std::string& APacketSize) {
  return {
      {"DirName", ADir}, {"FileName", AName}, {"FileSize", AOffset}, {"PacketSize", APacketSize}};
}

// ---- Upload --------------------------------------------------------------------------------

// The names in a directory that a shell would see, partials included.
std::vector<std::string> Names(const fs::path& ADir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ADir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no particular order; sorted, they can be compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Sends one whole upload of AContent to ADir/AName; the answer to its "Eof".
uint32_t UploadWhole(TRawClient& AClient, const std::string& ADir, const std::string& AName,
                     std::string_view AContent) {
  // Fits only a name for which this user has no partial: with one, the server would answer its
  // length and the whole content sent here would land behind it.
  const TPacket opened = AClient.Exchange("Upload", UploadLines(ADir, AName));
  EXPECT_EQ(opened.Code, 0u);
  EXPECT_EQ(opened.Value("FileSize"), "0") << "a new upload starts at 0";
  // 100000 bytes go as 65536 and 34464. The server does not answer Data, so nothing is read
  // between the packets, and the next answer to arrive is that of "Eof".
  for (size_t at = 0; at < AContent.size(); at += 65536) {
    EXPECT_TRUE(AClient.SendData(AContent.substr(at, 65536)));
  }
  return AClient.Exchange("Eof", {{"FileSize", std::to_string(AContent.size())}}).Code;
}

TEST_F(ServerTransfer, EachNewVersionReplacesTheOldOneWhole) {
  const std::string first = RandomBytes(100000, 1);
  const std::string longer = RandomBytes(250000, 2);
  const std::string shorter = RandomBytes(777, 3);
  auto client = Session(sfUpload);
  // The order matters: the file grows, shrinks from 250000 to 777 bytes and grows again. Writing
  // over the old file in place would leave the tail of the longer version behind the short one.
  for (const std::string* version : {&first, &longer, &shorter, &first}) {
    SCOPED_TRACE(version->size());
    ASSERT_EQ(UploadWhole(*client, "", "doc.bin", *version), 0u);
    EXPECT_TRUE(ReadFile(Root() / "doc.bin") == *version);
  }
  EXPECT_EQ(Names(Root()), std::vector<std::string>{"doc.bin"}) << "no partial is left";
}

TEST_F(ServerTransfer, ABrokenOffUploadLeavesTheOldFileWholeAndTheNextOneContinuesIt) {
  const std::string old = RandomBytes(50000, 4);
  const std::string content = RandomBytes(300000, 5);
  const size_t cut = 123457;
  fs::create_directories(Root() / "in" / "box");
  const fs::path stored = Root() / "in" / "box" / "file.bin";
  WriteFile(stored, old);
  {
    auto first = Session(sfUpload);
    const TPacket opened = first->Exchange("Upload", UploadLines("in/box", "file.bin"));
    ASSERT_EQ(opened.Code, 0u);
    EXPECT_EQ(opened.Value("FileSize"), "0") << "the old file's length is not a position";
    SendInPackets(*first, std::string_view(content).substr(0, cut), 50000);

    // Meanwhile the old file is whole, listed with its own size and downloadable.
    auto reader = Session(sfDownload);
    EXPECT_EQ(reader->Exchange("FileList", {{"DirName", "in/box"}}).Items(),
              TStrings{"file.bin\x01" + std::to_string(old.size())});
    ASSERT_TRUE(reader->SendRequest("Download", DownloadLines("in/box", "file.bin", "0", "0")));
    ASSERT_EQ(reader->ReadPacket().value_or(TPacket{}).Code, 0u);
    ASSERT_EQ(reader->ReadPacket().value_or(TPacket{}).Value("FileSize"),
              std::to_string(old.size()));
    first->Close(); // broken off without "Eof", as a killed client leaves it
  }
  ASSERT_TRUE(FServer->WaitForLog("alice transfer upload broken off"));
  EXPECT_TRUE(ReadFile(stored) == old);

  auto second = Session(sfUpload);
  const TPacket resumed = second->Exchange("Upload", UploadLines("in/box", "file.bin"));
  ASSERT_EQ(resumed.Code, 0u);
  EXPECT_EQ(resumed.Value("FileSize"), std::to_string(cut));
  SendInPackets(*second, std::string_view(content).substr(cut), 131072);
  EXPECT_EQ(second->Exchange("Eof", {{"FileSize", std::to_string(content.size())}}).Code, 0u);
  EXPECT_TRUE(ReadFile(stored) == content);
  EXPECT_EQ(Names(Root() / "in" / "box"), std::vector<std::string>{"file.bin"});
  EXPECT_EQ(second->Exchange("Eof", {{"FileSize", std::to_string(content.size())}}).Code,
            CINOTOPENFILE);
}

TEST_F(ServerTransfer, AnUploadWithoutDataLeavesNoTrace) {
  // The client sends "Upload" before it opens its source; a source it cannot read ends the
  // connection there.
  {
    auto client = Session(sfUpload);
    ASSERT_EQ(client->Exchange("Upload", UploadLines("", "missing.bin")).Code, 0u);
  }
  // Leaving the block closes the connection, but the server may still be at work on it; looking at
  // the directory earlier could catch it before it has tidied up.
  ASSERT_TRUE(FServer->WaitForClosed(1));
  EXPECT_TRUE(fs::is_empty(Root()));
}

// FileSize is the text sent with "Eof", a string so that it need not be a number. Each case sends
// 1000 bytes before it.
struct TEofCase {
  const char* Name;
  std::string FileSize;
  uint32_t Code;
  const char* ResumeAt; // what the next "Upload" of the name answers
};

TEST_F(ServerTransfer, EofWithAnotherSizeKeepsOnlyAPartialThatCanStillComplete) {
  // A partial of 1000 bytes can still grow to 1001, so it is kept and the next upload resumes at
  // 1000. It can no longer become 999 or 0 bytes long, so it is dropped and the next one starts at
  // 0. A size that cannot be read says nothing about the length, so the bytes stay. After the
  // right size the partial has become the file, and a finished file is no position to resume from.
  const TEofCase cases[] = {
      {"one byte more", "1001", CIFILESIZEERROR, "1000"},
      {"one byte less", "999", CIFILESIZEERROR, "0"},
      {"zero", "0", CIFILESIZEERROR, "0"},
      {"not a number", "1000 bytes", CIPARAMETERERROR, "1000"},
      {"the right size", "1000", 0, "0"},
  };
  auto client = Session(sfUpload);
  for (const TEofCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The index of the case gives each its own name, eof-0 to eof-4, so a partial kept by one case
    // cannot change where another starts.
    const std::string name = std::string("eof-") + std::to_string(&c - cases);
    ASSERT_EQ(client->Exchange("Upload", UploadLines("", name)).Code, 0u);
    ASSERT_TRUE(client->SendData(RandomBytes(1000, 2)));
    const TPacket eof = client->Exchange("Eof", {{"FileSize", c.FileSize}});
    EXPECT_EQ(eof.Code, c.Code);
    if (c.Code == CIFILESIZEERROR) {
      EXPECT_NE(eof.Value("Message").find("1000"), std::string::npos) << "it tells what it holds";
    }
    EXPECT_EQ(fs::exists(Root() / name), c.Code == 0) << "only a complete upload is visible";
    // A refused "Eof" ends the upload as well: sending the right size afterwards does not rescue
    // it, the client has to open the name again.
    EXPECT_EQ(client->Exchange("Eof", {{"FileSize", "1000"}}).Code, CINOTOPENFILE);
    // This opens an upload that stays open; the "Upload" of the next case ends it. As no data went
    // into it, nothing depends on it.
    EXPECT_EQ(client->Exchange("Upload", UploadLines("", name)).Value("FileSize"), c.ResumeAt);
  }
}

TEST_F(ServerTransfer, DataOutsideAnUploadIsDroppedWithoutAnAnswer) {
  TRawClient client(FServer->Port(), sfUpload);
  // Were this answered, every later Exchange on the connection would read the answer to the
  // request before its own.
  ASSERT_TRUE(client.SendData("before login"));
  EXPECT_EQ(client.Exchange("Active").Code, 0u) << "the first answer belongs to Active";
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.SendData("no upload open"));
  // 14 is the length of "no upload open", so the size would fit; the refusal comes from no upload
  // being open.
  EXPECT_EQ(client.Exchange("Eof", {{"FileSize", "14"}}).Code, CINOTOPENFILE);
  EXPECT_TRUE(fs::is_empty(Root()));
}

struct TUploadRefusal {
  const char* Name;
  TLines Lines;
  uint32_t Code;
};

TEST_F(ServerTransfer, UploadRefusals) {
  fs::create_directory(Root() / "dir");
  // Names that are malformed get CIPARAMETERERROR whether or not something exists there, while a
  // well-formed directory that is missing, or is really a file, gets CIDIRNOTEXIST. The 300
  // characters are beyond the 255 bytes that Linux file systems commonly allow for a name.
  const TUploadRefusal cases[] = {
      {"missing directory", UploadLines("nodir", "f"), CIDIRNOTEXIST},
      {"directory is a file", UploadLines("plain", "f"), CIDIRNOTEXIST},
      {"name of a directory", UploadLines("", "dir"), CINOTOPENFILE},
      {"empty name", UploadLines("", ""), CIPARAMETERERROR},
      {"name with a path", UploadLines("", "dir/f"), CIPARAMETERERROR},
      {"name with a backslash", UploadLines("", "dir\\f"), CIPARAMETERERROR},
      {"dot", UploadLines("", "."), CIPARAMETERERROR},
      {"empty component", UploadLines("dir//", "f"), CIPARAMETERERROR},
      {"name longer than a file system allows", UploadLines("", std::string(300, 'n')),
       CIPARAMETERERROR},
      {"no lines", {}, CIPARAMETERERROR},
  };
  WriteFile(Root() / "plain", "p");
  auto client = Session(sfUpload);
  for (const TUploadRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases share one session, so each refusal must be a single answer and must leave the
    // connection usable for the next.
    EXPECT_EQ(client->Exchange("Upload", c.Lines).Code, c.Code);
  }
  EXPECT_TRUE(fs::is_empty(Root() / "dir"));
  // Exactly what the test itself made: a refused upload leaves neither a file nor a partial.
  EXPECT_EQ(Names(Root()), (std::vector<std::string>{"dir", "plain"}));
}

TEST_F(ServerTransfer, PartialsAreNeitherListedNorAddressable) {
  auto upload = Session(sfUpload);
  ASSERT_EQ(upload->Exchange("Upload", UploadLines("", "half.bin")).Code, 0u);
  ASSERT_TRUE(upload->SendData("first half"));
  upload->Close();
  ASSERT_TRUE(FServer->WaitForClosed(1));
  const std::vector<std::string> onDisk = Names(Root());
  // Must hold before front() is used. The one name found is the partial's, taken from the disk as
  // a client that guessed it would send it.
  ASSERT_EQ(onDisk.size(), 1u);
  const std::string partial = onDisk.front();

  auto client = Session(sfUpload);
  auto download = Session(sfDownload);
  EXPECT_EQ(client->Exchange("FileList", {{"DirName", ""}}).Items(), TStrings{});
  EXPECT_EQ(client->Exchange("Dir", {{"ParentDir", ""}}).Items(), TStrings{});
  // The partial's name is tried in every role a name can have: as file, as item to delete, as
  // directory to list, as directory to make and to remove. It is refused like a malformed name,
  // although the file is there.
  const TEscapeRequest requests[] = {
      {"Upload", UploadLines("", partial)},
      {"DeleteFile", {{"DirName", ""}, {"Item", partial}}},
      {"FileList", {{"DirName", partial}}},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", partial}}},
      {"DeleteDir", {{"ParentDir", ""}, {"DirName", partial}}},
  };
  for (const TEscapeRequest& request : requests) {
    SCOPED_TRACE(request.Command);
    EXPECT_EQ(client->Exchange(request.Command, request.Lines).Code, CIPARAMETERERROR);
  }
  EXPECT_EQ(download->Exchange("Download", DownloadLines("", partial, "0", "0")).Code,
            CIPARAMETERERROR);
  // None of the requests above continued, replaced or removed it.
  EXPECT_EQ(ReadFile(Root() / partial), "first half");
}

TEST_F(ServerTransfer, OneUserNeverContinuesAnothersPartial) {
  auto alice = Session(sfUpload);
  ASSERT_EQ(alice->Exchange("Upload", UploadLines("", "shared.bin")).Code, 0u);
  ASSERT_TRUE(alice->SendData("alice's start"));
  alice->Close();
  // An open upload holds its name against other users too; bob would get CIFILEINUSEING if he came
  // before the server had closed alice's.
  ASSERT_TRUE(FServer->WaitForClosed(1));

  TRawClient bob(FServer->Port(), sfUpload);
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  // UploadWhole expects to start at 0, so it also checks that bob is not offered the 13 bytes
  // alice left under the same name.
  EXPECT_EQ(UploadWhole(bob, "", "shared.bin", "bob's file"), 0u);
  EXPECT_EQ(ReadFile(Root() / "shared.bin"), "bob's file");

  // The position is still 13 although bob's finished file now stands under that name: putting a
  // file in place touches the partial of the user who uploaded it, not those of others.
  auto again = Session(sfUpload);
  EXPECT_EQ(again->Exchange("Upload", UploadLines("", "shared.bin")).Value("FileSize"),
            std::to_string(std::string("alice's start").size()))
      << "alice's partial is still hers";
}

TEST_F(ServerTransfer, DeletingANameAlsoDropsTheUsersOwnPartialOfIt) {
  fs::create_directory(Root() / "d");
  {
    auto client = Session(sfUpload);
    ASSERT_EQ(client->Exchange("Upload", UploadLines("d", "gone.bin")).Code, 0u);
    ASSERT_TRUE(client->SendData("stale start"));
  }
  ASSERT_TRUE(FServer->WaitForClosed(1));
  auto client = Session(sfUpload);
  // Only the partial exists: deleting the name lets the next upload start over.
  EXPECT_EQ(client->Exchange("DeleteFile", {{"DirName", "d"}, {"Item", "gone.bin"}}).Code, 0u);
  // Had the partial survived, the answer would be 11, the length of "stale start". The upload
  // opened here then receives "kept" and is broken off, which leaves the partial that the removal
  // of the directory below has to deal with.
  EXPECT_EQ(client->Exchange("Upload", UploadLines("d", "gone.bin")).Value("FileSize"), "0");
  ASSERT_TRUE(client->SendData("kept"));
  client->Close();
  ASSERT_TRUE(FServer->WaitForClosed(2));

  // A directory that holds nothing but partials can be removed; one with a file cannot.
  auto other = Session(sfUpload);
  EXPECT_EQ(other->Exchange("DeleteDir", {{"ParentDir", ""}, {"DirName", "d"}}).Code, 0u);
  EXPECT_FALSE(fs::exists(Root() / "d"));
  fs::create_directory(Root() / "e");
  WriteFile(Root() / "e" / "file", "f");
  EXPECT_EQ(other->Exchange("DeleteDir", {{"ParentDir", ""}, {"DirName", "e"}}).Code,
            CIDELETEDIRERROR);
}

// Any user may remove what any user made; a partial is no more the uploader's than a finished
// file would be. Only an upload that is open keeps its directory.
TEST_F(ServerTransfer, DeletingADirectoryRemovesAnotherUsersPartialUnlessItsUploadIsOpen) {
  fs::create_directory(Root() / "shared");
  auto alice = Session(sfUpload);
  ASSERT_EQ(alice->Exchange("Upload", UploadLines("shared", "half.bin")).Code, 0u);
  ASSERT_TRUE(alice->SendData("alice's first half"));
  TRawClient bob(FServer->Port(), sfUpload);
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  // The partial alone would not stop the removal, as the second attempt shows; the open upload
  // does. The same request succeeds once the server has closed alice's connection.
  EXPECT_EQ(bob.Exchange("DeleteDir", {{"ParentDir", ""}, {"DirName", "shared"}}).Code,
            CIDELETEDIRERROR)
      << "alice is writing into it";
  alice->Close();
  ASSERT_TRUE(FServer->WaitForClosed(1));
  EXPECT_EQ(bob.Exchange("DeleteDir", {{"ParentDir", ""}, {"DirName", "shared"}}).Code, 0u);
  EXPECT_FALSE(fs::exists(Root() / "shared"));
  EXPECT_TRUE(
      FServer->WaitForLog("bob DeleteDir -> 0 with 1 partial upload(s) in it; ParentDir=\"\""));
}

TEST_F(ServerTransfer, DurableUploadsEndTheSameWay) {
  TServerSettings settings = QuickSettings();
  settings.Session.Fsync = true;
  // The new server is constructed before the assignment destroys the one from SetUp, so for a
  // moment both run over the same root. That does no harm here, as no client has used the first
  // one.
  FServer = std::make_unique<TRunningServer>(Root(), settings);
  const std::string content = RandomBytes(200000, 6);
  auto client = Session(sfUpload);
  ASSERT_EQ(UploadWhole(*client, "", "durable.bin", content), 0u);
  EXPECT_TRUE(ReadFile(Root() / "durable.bin") == content);
  EXPECT_EQ(Names(Root()), std::vector<std::string>{"durable.bin"});
}

TEST_F(ServerTransfer, EveryTransferEndsWithOneLogLine) {
  WriteFile(Root() / "down.bin", RandomBytes(5000, 7));
  {
    auto upload = Session(sfUpload);
    ASSERT_EQ(UploadWhole(*upload, "", "up.bin", RandomBytes(3000, 8)), 0u);
    ASSERT_EQ(upload->Exchange("Upload", UploadLines("", "cut.bin")).Code, 0u);
    ASSERT_TRUE(upload->SendData(RandomBytes(100, 9)));
    auto download = Session(sfDownload);
    ASSERT_TRUE(download->SendRequest("Download", DownloadLines("", "down.bin", "1000", "0")));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(download->ReadPacket().has_value());
    }
  }
  ASSERT_TRUE(FServer->WaitForClosed(1));
  EXPECT_TRUE(FServer->WaitForLog("alice transfer upload complete 3000 bytes "));
  EXPECT_TRUE(FServer->WaitForLog(" ms \"up.bin\""));
  EXPECT_TRUE(
      FServer->WaitForLog("alice transfer upload broken off: closed by the peer 100 bytes"));
  EXPECT_TRUE(FServer->WaitForLog("alice transfer download complete 4000 bytes "));
}

// Writes that would make a file longer than ABytes fail with EFBIG while it lives: the
// kernel's own failure of a write, as a full disk gives ENOSPC, with no switch in the server.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t ABytes) {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    // Ignored, the signal becomes the error of the write that went too far.
    FHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit goes down. The hard limit stays, because a process without privileges
    // could not raise it again in the destructor. Limit and signal handling belong to the whole
    // process, so while an object of this class lives, every file the process writes is bound by
    // it; keep its scope small.
    const rlimit limit{ABytes, FSaved.rlim_max};
    FSet = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit is lifted before the signal gets its old handler back. The other way round, a write
  // past the limit in between could meet the default action of SIGXFSZ, which ends the process.
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    std::signal(SIGXFSZ, FHandler);
  }
  // A copy would restore the limit and the handler a second time, perhaps while another object
  // still relies on them.
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  // A constructor cannot fail a test by itself, so the test asserts this before it relies on the
  // limit.
  bool Set() const { return FSet; }

private:
  rlimit FSaved{};
  void (*FHandler)(int) = SIG_DFL;
  bool FSet = false;
};

struct TUploadEnding {
  const char* Name;
  size_t Sent;           // bytes of Data after "Upload"
  std::string EofSize;   // empty: no "Eof", the upload is broken off by Then instead
  uint32_t Code;         // the answer to "Eof"
  std::string Message;   // the whole "Message" of that answer
  const char* LogResult; // what the transfer's log line says after "upload "
  int64_t PartialLeft;   // the partial's size afterwards; -1: none is left
  std::function<void(const fs::path& ATarget)> Meanwhile; // between the Data and the "Eof"
};

// Every way an upload can end, on a server built with AddressSanitizer too: each answer and
// each log line is made from the upload while it is still open, so none of them may carry
// bytes of memory that was freed when the upload was closed.
TEST_F(ServerTransfer, EveryEndOfAnUploadAnswersAndLogsWhatHappened) {
  const auto held = [](size_t AHeld, const std::string& ARest) {
    return "the server holds " + std::to_string(AHeld) + " bytes of it (" + std::to_string(AHeld) +
           " from this upload)" + ARest;
  };
  const TUploadEnding cases[] = {
      {"a write fails",
       10000,
       "10000",
       CIFILESIZEERROR,
       "writing the file failed (File too large); " + held(4096, ""),
       "kept: writing failed: File too large",
       4096,
       {}},
      {"FileSize is not a number",
       3000,
       "3000 bytes",
       CIPARAMETERERROR,
       "FileSize is not a number",
       "kept: FileSize is not a number",
       3000,
       {}},
      {"fewer bytes than announced",
       3000,
       "5000",
       CIFILESIZEERROR,
       held(3000, ", not 5000; the next upload continues after them"),
       "kept: 2000 bytes missing",
       3000,
       {}},
      {"more bytes than announced",
       3000,
       "2999",
       CIFILESIZEERROR,
       held(3000, ", more than 2999; they are discarded"),
       "discarded: longer than the 2999 bytes announced",
       -1,
       {}},
      {"the name became a directory", 3000, "3000", CINOTOPENFILE,
       "\"target\": cannot put the file in place: Is a directory",
       "kept: \"target\": cannot put the file in place: Is a directory", 3000,
       [](const fs::path& ATarget) { fs::create_directories(ATarget / "inside"); }},
      {"complete", 3000, "3000", 0, "(missing)", "complete", -1, {}},
  };
  for (const TUploadEnding& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dir = Root() / ("case" + std::to_string(&c - cases));
    fs::create_directory(dir);
    const std::string content = RandomBytes(c.Sent, 11);
    {
      auto client = Session(sfUpload);
      ASSERT_EQ(client->Exchange("Upload", UploadLines(dir.filename().string(), "target")).Code,
                0u);
      {
        // Only the first case writes past the limit; the others stay below it.
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Set());
        SendInPackets(*client, content, 2048);
        // The last packet has arrived once a request behind it is answered.
        ASSERT_EQ(client->Exchange("Active").Code, 0u);
      }
      if (c.Meanwhile) {
        c.Meanwhile(dir / "target");
      }
      const TPacket eof = client->Exchange("Eof", {{"FileSize", c.EofSize}});
      EXPECT_EQ(eof.Code, c.Code);
      EXPECT_EQ(eof.Value("Message"), c.Message);
      EXPECT_EQ(client->Exchange("Eof", {{"FileSize", c.EofSize}}).Code, CINOTOPENFILE)
          << "the upload ended with the first Eof";
    }
    // The bytes this upload wrote: those the failed write refused are not among them.
    const size_t written = std::min<size_t>(c.Sent, 4096);
    EXPECT_TRUE(FServer->WaitForLog("alice transfer upload " + std::string(c.LogResult) + " " +
                                    std::to_string(written) + " bytes"));
    int64_t partial = -1;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".ostrell-partial-")) {
        partial = static_cast<int64_t>(fs::file_size(entry.path()));
      }
    }
    EXPECT_EQ(partial, c.PartialLeft);
    if (c.Code == 0) {
      EXPECT_TRUE(ReadFile(dir / "target") == content);
    }
  }
}

// Then has to end the upload that is open on the client it is given; LogResult is the reason the
// log must show for it.
struct TBreakOff {
  const char* Name;
  std::function<void(TRawClient& AClient)> Then;
  const char* LogResult;
};

// An upload that ends without "Eof" keeps what it received for the next attempt, and says in
// the log why it ended.
TEST_F(ServerTransfer, AnUploadBrokenOffKeepsItsPartialAndSaysWhy) {
  const TBreakOff cases[] = {
      {"by the next Upload",
       [](TRawClient& AClient) {
         EXPECT_EQ(AClient.Exchange("Upload", UploadLines("", "other")).Code, 0u);
       },
       "broken off: the next Upload came first"},
      {"by another user's login",
       [](TRawClient& AClient) { EXPECT_TRUE(AClient.Login(COtherUser, COtherPassword)); },
       "broken off: another user logged in"},
      {"by a refused login",
       [](TRawClient& AClient) { EXPECT_FALSE(AClient.Login(CUser, "wrong")); },
       "broken off: a login was refused"},
      {"by the end of the connection", [](TRawClient& AClient) { AClient.Close(); },
       "broken off: closed by the peer"},
  };
  for (const TBreakOff& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "broken" + std::to_string(&c - cases);
    auto client = Session(sfUpload);
    ASSERT_EQ(client->Exchange("Upload", UploadLines("", name)).Code, 0u);
    ASSERT_TRUE(client->SendData(RandomBytes(1000, 12)));
    c.Then(*client);
    EXPECT_TRUE(
        FServer->WaitForLog("alice transfer upload " + std::string(c.LogResult) + " 1000 bytes"));
    client.reset();
    auto again = Session(sfUpload);
    EXPECT_EQ(again->Exchange("Upload", UploadLines("", name)).Value("FileSize"), "1000");
  }
}

// What stands in the way of a partial is refused when the upload opens, not written through.
TEST_F(ServerTransfer, AnUploadWhosePartialCannotBeOpenedIsRefused) {
  // PartialName gives the name under which the server keeps this user's partial, so the test can
  // put an obstacle exactly where the server will want to open it.
  const std::string directory = PartialName(CUser, "blocked-by-dir");
  // The entry inside keeps the directory from being empty, so it cannot simply be removed to make
  // room.
  fs::create_directories(Root() / directory / "x");
  const std::string fifo = PartialName(CUser, "blocked-by-fifo");
  ASSERT_EQ(::mkfifo((Root() / fifo).c_str(), 0600), 0);
  auto client = Session(sfUpload);
  const TPacket intoDirectory = client->Exchange("Upload", UploadLines("", "blocked-by-dir"));
  EXPECT_EQ(intoDirectory.Code, CINOTOPENFILE);
  // The message speaks of the name the client sent, not of the partial's name on disk.
  EXPECT_EQ(intoDirectory.Value("Message"),
            "\"blocked-by-dir\": cannot open its partial: Is a directory");
  const TPacket intoFifo = client->Exchange("Upload", UploadLines("", "blocked-by-fifo"));
  EXPECT_EQ(intoFifo.Code, CINOTOPENFILE);
  // Opened for writing without waiting, a FIFO without a reader fails at once.
  EXPECT_EQ(intoFifo.Value("Message"),
            "\"blocked-by-fifo\": cannot open its partial: No such device or address");
  // Data after a refused "Upload" is dropped, and the "Eof" with the matching size of 7 finds
  // nothing open.
  ASSERT_TRUE(client->SendData("nowhere"));
  EXPECT_EQ(client->Exchange("Eof", {{"FileSize", "7"}}).Code, CINOTOPENFILE);
  EXPECT_EQ(client->Exchange("Upload", UploadLines("", "free")).Code, 0u)
      << "a refused upload leaves no mark behind";
}

// The time of the last write is what the sweep goes by; the time is taken from the file system's
// own clock, which need not share its epoch with the system clock.
void Age(const fs::path& APath, std::chrono::hours AHours) {
  fs::last_write_time(APath, fs::file_time_type::clock::now() - AHours);
}

TEST_F(ServerTransfer, ARunningServerSweepsOldPartialsAfterItListensOnReloadAndInTime) {
  FServer.reset(); // its sweep must not take what is planted for the next server's
  // The limit is 168 hours, seven days. The stale partial is set to 200 hours and goes; the young
  // one, at 100, has to outlive every sweep of the test. The count of 1 in the text also makes
  // sure that nothing else was taken.
  const std::string swept = "partial sweep: removed 1 partial upload(s) not written for 168 hours";
  fs::create_directories(Root() / "d");
  const fs::path stale = Root() / "d" / PartialName(CUser, "stale.bin");
  const fs::path young = Root() / "d" / PartialName(CUser, "young.bin");
  WriteFile(young, "young");
  Age(young, std::chrono::hours(100));
  // Writing sets the time to now, so the file has to be aged afterwards. A sweep that comes
  // between the two steps sees a fresh partial and leaves it.
  const auto plant = [&] {
    WriteFile(stale, "stale");
    Age(stale, std::chrono::hours(200));
  };
  plant();
  TServerSettings settings = QuickSettings();
  FServer = std::make_unique<TRunningServer>(Root(), settings);
  EXPECT_TRUE(FServer->WaitForLines(swept, 1));
  EXPECT_FALSE(fs::exists(stale));
  // One more while it runs: a reload sweeps it.
  plant();
  // The second matching line must come from the reload: the sweep at the start has already written
  // the first.
  FServer->Reload();
  EXPECT_TRUE(FServer->WaitForLines(swept, 2));
  EXPECT_FALSE(fs::exists(stale));
  // And without one, the next sweep comes in its time.
  settings.SweepInterval = std::chrono::milliseconds(50);
  FServer = std::make_unique<TRunningServer>(Root(), settings);
  auto client = Session(sfUpload); // served all the while
  // The new server's lines are counted from 1 again. Its sweep at the start may still take the
  // first partial planted here; the second one can only go with a sweep that came by the interval
  // of 50 ms.
  for (size_t sweeps = 1; sweeps <= 2; ++sweeps) {
    plant();
    EXPECT_TRUE(FServer->WaitForLines(swept, sweeps));
    EXPECT_FALSE(fs::exists(stale));
  }
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(client->Exchange("FileList", {{"DirName", "d"}}).Code, 0u);
}

// ---- Download ------------------------------------------------------------------------------

struct TDownloadCase {
  // ExpectedPacketSize differs from PacketSize only where 0 is asked for.
  int64_t Offset;
  uint32_t PacketSize;
  uint32_t ExpectedPacketSize;
};

TEST_F(ServerTransfer, DownloadSendsTheRestOfTheFileInPacketsOfTheAskedSize) {
  const std::string content = RandomBytes(300001, 3);
  WriteFile(Root() / "big.bin", content);
  const auto size = static_cast<int64_t>(content.size());
  // From offset 0 in packets of 65536 the 300001 bytes come as four full packets and one of 37857.
  // An offset equal to the size is allowed: 0 bytes are announced and no data packet follows. The
  // last case asks for 16 MiB, the largest size accepted, and gets the whole file in one packet.
  const TDownloadCase cases[] = {
      {0, 65536, 65536}, {1234, 100000, 100000}, {0, 0, 8192},
      {size - 1, 1, 1},  {size, 4096, 4096},     {0, 16u << 20, 16u << 20},
  };
  auto client = Session(sfDownload);
  for (const TDownloadCase& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.Offset) + ", packet size " +
                 std::to_string(c.PacketSize));
    ASSERT_TRUE(
        client->SendRequest("Download", DownloadLines("", "big.bin", std::to_string(c.Offset),
                                                      std::to_string(c.PacketSize))));
    const auto accepted = client->ReadPacket();
    const auto announced = client->ReadPacket();
    ASSERT_TRUE(accepted && announced);
    EXPECT_EQ(accepted->Code, 0u);
    EXPECT_EQ(announced->Code, 0u);
    const int64_t expected = size - c.Offset;
    ASSERT_EQ(announced->Value("FileSize"), std::to_string(expected));
    std::string received;
    while (static_cast<int64_t>(received.size()) < expected) {
      const auto data = client->ReadPacket();
      ASSERT_TRUE(data.has_value()) << "after " << received.size() << " bytes";
      EXPECT_EQ(data->Code, 0u);
      const size_t left = static_cast<size_t>(expected) - received.size();
      // Each packet must be full except the last, which holds the rest. As at least one byte is
      // left inside the loop, this also rules out an empty packet, with which the loop would make
      // no progress.
      ASSERT_EQ(data->Payload.size(), std::min<size_t>(left, c.ExpectedPacketSize));
      received += data->Payload;
    }
    EXPECT_TRUE(received == content.substr(static_cast<size_t>(c.Offset)));
    // Nothing more follows the announced bytes: the next answer is that of the next request.
    EXPECT_EQ(client->Exchange("Probe").Code, CINOEXISTCOMMAND);
  }
}

struct TDownloadRefusal {
  const char* Name;
  TLines Lines;
  uint32_t Code;
};

TEST_F(ServerTransfer, DownloadRefusals) {
  WriteFile(Root() / "file", std::string(100, 'f'));
  fs::create_directory(Root() / "dir");
  // Two cases sit one past what is accepted: offset 101 in a file of 100 bytes, and 16777217,
  // which is 16 MiB plus 1. An offset beyond the end is a readable number that does not suit the
  // file and gets CIFILESIZEERROR; a negative one is refused as a parameter.
  const TDownloadRefusal cases[] = {
      {"offset beyond the end", DownloadLines("", "file", "101", "8192"), CIFILESIZEERROR},
      {"negative offset", DownloadLines("", "file", "-1", "8192"), CIPARAMETERERROR},
      {"offset not a number", DownloadLines("", "file", "ten", "8192"), CIPARAMETERERROR},
      {"packet size above 16 MiB", DownloadLines("", "file", "0", "16777217"), CIPARAMETERERROR},
      {"negative packet size", DownloadLines("", "file", "0", "-1"), CIPARAMETERERROR},
      {"missing file", DownloadLines("", "nofile", "0", "8192"), CIFILENOTEXIST},
      {"missing directory", DownloadLines("nodir", "file", "0", "8192"), CIDIRNOTEXIST},
      {"a directory", DownloadLines("", "dir", "0", "8192"), CINOTOPENFILE},
      {"empty name", DownloadLines("", "", "0", "8192"), CIPARAMETERERROR},
  };
  auto client = Session(sfDownload);
  for (const TDownloadRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(client->Exchange("Download", c.Lines).Code, c.Code);
    // A refusal is one answer: the session stays in step.
    EXPECT_EQ(client->Exchange("Probe").Code, CINOEXISTCOMMAND);
  }
}

// ---- Deadlines -----------------------------------------------------------------------------

TServerSettings ShortIdle() {
  // 300 ms let the tests of the time-out end quickly. The limit holds for every connection to such
  // a server, so a test must not leave a client it still needs silent for that long.
  TServerSettings settings = QuickSettings();
  settings.Session.IdleTimeoutMS = 300;
  return settings;
}

TEST_F(ServerTransfer, ADownloadWhosePeerStopsReadingEnds) {
  FServer = std::make_unique<TRunningServer>(Root(), ShortIdle());
  // Far more than the buffers of both ends hold, so that the sends must wait for the peer.
  const fs::path big = Root() / "big.bin";
  WriteFile(big, "");
  fs::resize_file(big, 256u << 20);
  auto client = Session(sfDownload);
  ASSERT_TRUE(client->SendRequest("Download", DownloadLines("", "big.bin", "0", "65536")));
  // Nothing is read from here on.
  EXPECT_TRUE(FServer->WaitForLog(
      "alice transfer download broken off: the peer acknowledged no byte for 300 ms"));
  EXPECT_TRUE(FServer->WaitForLog("#1 127.0.0.1 alice closed: download of \"big.bin\" broken off"));
}

TEST_F(ServerTransfer, ADownloadWhosePeerReadsSlowlyGoesOnPastTheIdleTimeOut) {
  FServer = std::make_unique<TRunningServer>(Root(), ShortIdle());
  const std::string content = RandomBytes(4u << 20, 14);
  WriteFile(Root() / "slow.bin", content);
  auto client = Session(sfDownload);
  ASSERT_TRUE(client->SendRequest("Download", DownloadLines("", "slow.bin", "0", "65536")));
  ASSERT_EQ(client->ReadPacket().value_or(TPacket{}).Code, 0u);
  ASSERT_EQ(client->ReadPacket().value_or(TPacket{}).Value("FileSize"),
            std::to_string(content.size()));
  // A reader that takes a packet every 25 ms needs seconds for the file, many times the idle
  // time-out; the peer acknowledges bytes all along, so the download goes on.
  std::string received;
  while (received.size() < content.size()) {
    const auto data = client->ReadPacket();
    ASSERT_TRUE(data.has_value()) << "after " << received.size() << " bytes";
    received += data->Payload;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(received == content);
  EXPECT_TRUE(FServer->WaitForLog("alice transfer download complete 4194304 bytes"));
}

// Send returns false once the connection no longer takes anything, which ends the loop that calls
// it.
struct TBusyPeer {
  const char* Name;
  std::function<bool(TRawClient& AClient)> Send; // one more thing that is not payload
};

// A peer that keeps its connection busy with anything but payload does not keep its upload,
// and the name it holds against every other upload, open past the idle time-out.
TEST_F(ServerTransfer, AnUploadThatGetsNoPayloadEndsAfterTheIdleTimeOut) {
  const TBusyPeer cases[] = {
      {"empty Data packets", [](TRawClient& AClient) { return AClient.SendData(""); }},
      {"other requests", [](TRawClient& AClient) { return AClient.SendRequest("Active"); }},
      {"nothing at all", [](TRawClient&) { return true; }},
  };
  for (const TBusyPeer& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer = std::make_unique<TRunningServer>(Root(), ShortIdle());
    auto alice = Session(sfUpload); // connection #1
    ASSERT_EQ(alice->Exchange("Upload", UploadLines("", "contested.bin")).Code, 0u);
    ASSERT_TRUE(alice->SendData("ten bytes."));
    TRawClient bob(FServer->Port(), sfUpload); // connection #2
    ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
    EXPECT_EQ(bob.Exchange("Upload", UploadLines("", "contested.bin")).Code, CIFILEINUSEING);

    std::atomic<bool> stop{false};
    std::thread busy([&] {
      // A packet every 20 ms, far within the idle time-out, until the server closes or the
      // test is done with it.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
      while (!stop && std::chrono::steady_clock::now() < bound && c.Send(*alice)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_TRUE(FServer->WaitForClosed(1));
    stop = true;
    busy.join();
    EXPECT_TRUE(FServer->WaitForLog(
        "alice transfer upload broken off: the open upload got no data for 300 ms 10 bytes"));
    // bob's connection went idle meanwhile too.
    TRawClient again(FServer->Port(), sfUpload);
    ASSERT_TRUE(again.Login(COtherUser, COtherPassword));
    EXPECT_EQ(again.Exchange("Upload", UploadLines("", "contested.bin")).Code, 0u)
        << "the name is free again";
  }
}

// ---- What the log keeps of transfers --------------------------------------------------------

struct TLevelCase {
  TLogLevel Level;
  size_t AtLeast;
  size_t AtMost;
};

TEST_F(ServerTransfer, OneHundredTransfersWriteAtMostOneHundredAndTenLinesAtTheDefaultLevel) {
  const std::string content = RandomBytes(3000, 7);
  for (int i = 0; i < 50; ++i) {
    WriteFile(Root() / ("down" + std::to_string(i)), content);
  }
  // The default writes a line per login and per transfer and nothing of the requests around
  // them; error, nothing when nothing fails; debug, every request and each normal end too.
  const TLevelCase cases[] = {
      {TLogLevel::Error, 0, 0},
      {TLogLevel::Info, 102, 110},
      {TLogLevel::Debug, 102 + 50 * 2 + 50 + 4 + 2, 1000},
  };
  for (const TLevelCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Level));
    FServer.reset();
    FServer = std::make_unique<TRunningServer>(Root(), QuickSettings(), c.Level);
    {
      auto upload = Session(sfUpload);
      auto download = Session(sfDownload);
      const std::string up = "up" + std::to_string(static_cast<int>(c.Level));
      ASSERT_EQ(upload->Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", up}}).Code, 0u);
      ASSERT_EQ(download->Exchange("FileList", {{"DirName", ""}}).Code, 0u);
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(UploadWhole(*upload, up, "file" + std::to_string(i), content), 0u);
        ASSERT_TRUE(download->SendRequest("Download",
                                          DownloadLines("", "down" + std::to_string(i), "0", "0")));
        for (int packet = 0; packet < 3; ++packet) { // two answers and the data
          ASSERT_TRUE(download->ReadPacket());
        }
      }
      // Answered: every line of the transfers is in, as each is written before the next
      // request is read.
      ASSERT_EQ(upload->Exchange("Dir", {{"ParentDir", ""}}).Code, 0u);
      ASSERT_EQ(download->Exchange("Active").Code, 0u);
    }
    if (c.Level == TLogLevel::Debug) {
      ASSERT_TRUE(FServer->WaitForClosed(1));
      ASSERT_TRUE(FServer->WaitForClosed(2));
    }
    const std::vector<std::string> lines = FServer->LogLines();
    EXPECT_GE(lines.size(), c.AtLeast);
    EXPECT_LE(lines.size(), c.AtMost);
    size_t transfers = 0;
    size_t logins = 0;
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_search(line, std::regex("^#[12] 127\\.0\\.0\\.1 alice "))) << line;
      transfers += line.find(" transfer ") != std::string::npos ? 1 : 0;
      logins += line.find(" Login -> 0 ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(transfers, c.Level == TLogLevel::Error ? 0u : 100u);
    EXPECT_EQ(logins, c.Level == TLogLevel::Error ? 0u : 2u);
  }
}

// ---- Names that try to leave the root, or a home ------------------------------------------

struct TEscapeCase {
  // Flag picks which of two sessions sends the request; all cases expect the same code, so none is
  // needed here.
  const char* Name;
  int Flag;
  const char* Command;
  TLines Lines;
};

// Where a session is confined: the server's root for an account without a home, or a home
// below it, whose neighbours (another account's home, the root's own files) are as far out
// of reach as what lies beside the root.
struct TConfinement {
  const char* Name;
  const char* Home; // the account's home field; empty: none
};

class ServerConfinement : public ServerTransfer,
                          public ::testing::WithParamInterface<TConfinement> {
protected:
  void SetUp() override {
    ServerTransfer::SetUp();
    const std::string home = GetParam().Home;
    if (!home.empty()) {
      fs::create_directories(Root() / home);
      FServer->SetUsers(CUserLine + ":home=" + home + "\n" + COtherUserLine + "\n");
    }
  }

  // The directory the session sees as its root.
  fs::path Seen() const { return Root() / GetParam().Home; }
  // What lies out of the session's reach: beside the root, or another account's home.
  fs::path Outside() const {
    return std::string_view(GetParam().Home).empty() ? FBase.Path() / "outside"
                                                     : Root() / "homes" / "bob";
  }
};

TEST_P(ServerConfinement, NamesThatLeaveTheRootAreRefusedAndNothingIsWrittenOutside) {
  const fs::path outside = Outside();
  fs::create_directories(outside);
  WriteFile(outside / "secret.txt", "secret");
  const fs::path seen = Seen();
  fs::create_directory(seen / "sub");
  fs::create_directory_symlink(outside, seen / "out");
  fs::create_symlink(outside / "secret.txt", seen / "leak");
  fs::create_symlink(outside / "new.txt", seen / "dangling");
  const std::string absolute = outside.string();
  const std::string nul("a\0b", 3);
  const std::string partial = PartialName(CUser, "x");

  const TEscapeCase cases[] = {
      {"absolute directory", sfUpload, "Upload", UploadLines(absolute, "x")},
      {"backslash-absolute directory", sfUpload, "Upload", UploadLines("\\tmp", "x")},
      {"parent directory", sfUpload, "Upload", UploadLines("..", "x")},
      {"parent inside a path", sfUpload, "Upload", UploadLines("sub/../../outside", "x")},
      {"parent with backslashes", sfUpload, "Upload", UploadLines("sub\\..\\..", "x")},
      {"a neighbour by its parent", sfUpload, "Upload", UploadLines("../bob", "x")},
      {"symlinked directory", sfUpload, "Upload", UploadLines("out", "x")},
      {"symlink as a path step", sfUpload, "Upload", UploadLines("out/deeper", "x")},
      {"parent as file name", sfUpload, "Upload", UploadLines("sub", "..")},
      {"path as file name", sfUpload, "Upload", UploadLines("", "../outside/x")},
      {"symlinked file", sfUpload, "Upload", UploadLines("", "leak")},
      {"dangling symlink", sfUpload, "Upload", UploadLines("", "dangling")},
      {"NUL in a file name", sfUpload, "Upload", UploadLines("", nul)},
      {"NUL in a directory", sfUpload, "Upload", UploadLines(nul, "x")},
      {"a partial's name", sfUpload, "Upload", UploadLines("", partial)},
      {"a partial's name as a directory", sfUpload, "Upload", UploadLines(partial, "x")},
      {"create beside the root", sfUpload, "CreateDir", {{"ParentDir", ".."}, {"DirName", "x"}}},
      {"create through a symlink", sfUpload, "CreateDir", {{"ParentDir", "out"}, {"DirName", "x"}}},
      {"create with a parent step",
       sfUpload,
       "CreateDir",
       {{"ParentDir", ""}, {"DirName", "../x"}}},
      {"create at an absolute path",
       sfUpload,
       "CreateDir",
       {{"ParentDir", ""}, {"DirName", absolute + "/x"}}},
      {"create a partial's name", sfUpload, "CreateDir", {{"ParentDir", ""}, {"DirName", partial}}},
      {"delete through a symlink",
       sfUpload,
       "DeleteFile",
       {{"DirName", "out"}, {"Item", "secret.txt"}}},
      {"delete with a parent step",
       sfUpload,
       "DeleteFile",
       {{"DirName", ""}, {"Item", "../outside/secret.txt"}}},
      {"delete a partial by its name",
       sfUpload,
       "DeleteFile",
       {{"DirName", ""}, {"Item", partial}}},
      {"remove a directory outside",
       sfUpload,
       "DeleteDir",
       {{"ParentDir", ".."}, {"DirName", "outside"}}},
      {"remove the root itself", sfUpload, "DeleteDir", {{"ParentDir", ""}, {"DirName", ""}}},
      {"list through a symlink", sfUpload, "FileList", {{"DirName", "out"}}},
      {"list the parent", sfDownload, "Dir", {{"ParentDir", "../"}}},
      {"list an absolute path", sfDownload, "FileList", {{"DirName", absolute}}},
      {"download through a symlink", sfDownload, "Download",
       DownloadLines("out", "secret.txt", "0", "8192")},
      {"download a symlinked file", sfDownload, "Download", DownloadLines("", "leak", "0", "8192")},
      {"download with a parent step", sfDownload, "Download",
       DownloadLines("..", "outside", "0", "8192")},
      {"download a partial", sfDownload, "Download", DownloadLines("", partial, "0", "8192")},
  };
  const std::vector<std::string> beside = Names(seen.parent_path());
  auto upload = Session(sfUpload);
  auto download = Session(sfDownload);
  for (const TEscapeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient& client = c.Flag == sfUpload ? *upload : *download;
    const TPacket answer = client.Exchange(c.Command, c.Lines);
    EXPECT_EQ(answer.Code, CIPARAMETERERROR);
    if (std::string_view(c.Command) == "Upload") {
      // Had the upload been opened, this would land in the file.
      ASSERT_TRUE(client.SendData("written"));
      EXPECT_EQ(client.Exchange("Eof", {{"FileSize", "7"}}).Code, CINOTOPENFILE);
    }
  }
  std::vector<std::string> outsideNames;
  for (const auto& entry : fs::directory_iterator(outside)) {
    outsideNames.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(outsideNames, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(Names(seen.parent_path()), beside) << "nothing new beside the session's root";
  EXPECT_TRUE(fs::is_empty(seen / "sub"));
  // What the session lists of its root is what lies in it, and nothing of its neighbours.
  EXPECT_EQ(download->Exchange("Dir", {{"ParentDir", ""}}).Items(), TStrings{"sub"});
  EXPECT_EQ(download->Exchange("FileList", {{"DirName", ""}}).Items(), TStrings{});
}

INSTANTIATE_TEST_SUITE_P(RootAndHome, ServerConfinement,
                         ::testing::Values(TConfinement{"the root", ""},
                                           TConfinement{"a home", "homes/alice"}),
                         [](const ::testing::TestParamInfo<TConfinement>& AInfo) {
                           return std::string(AInfo.param.Home).empty() ? std::string("Root")
                                                                        : std::string("Home");
                         });

// ---- Names in use by an upload ------------------------------------------------------------

TEST_F(ServerTransfer, ANameBeingUploadedIsRefusedToOtherUploadsButStaysReadable) {
  const std::string old = RandomBytes(3000, 10);
  const std::string content = RandomBytes(5000, 4);
  WriteFile(Root() / "busy.bin", old);
  auto uploader = Session(sfUpload);
  ASSERT_EQ(uploader->Exchange("Upload", UploadLines("", "busy.bin")).Code, 0u);
  ASSERT_TRUE(uploader->SendData(std::string_view(content).substr(0, 2000)));

  auto same = Session(sfUpload);
  TRawClient bob(FServer->Port(), sfUpload);
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  // The name is held for the file, not for the user: a second session of alice is refused just as
  // bob is, although his partial would be a different file from hers.
  EXPECT_EQ(same->Exchange("Upload", UploadLines("", "busy.bin")).Code, CIFILEINUSEING);
  EXPECT_EQ(bob.Exchange("Upload", UploadLines("", "busy.bin")).Code, CIFILEINUSEING)
      << "two uploads renaming over one name would lose one while both succeed";

  // Reads exactly three packets: acceptance, announcement and data. One data packet is enough
  // because both versions, 3000 and 5000 bytes, fit into 8192; a larger file would need a loop. If
  // the data is missing, the empty string returned equals neither version.
  const auto download = [&] {
    auto reader = Session(sfDownload);
    EXPECT_TRUE(reader->SendRequest("Download", DownloadLines("", "busy.bin", "0", "8192")));
    const auto accepted = reader->ReadPacket();
    const auto announced = reader->ReadPacket();
    const auto data = reader->ReadPacket();
    EXPECT_TRUE(accepted && announced && data);
    return data ? data->Payload : std::string();
  };
  // 2000 bytes of the new version have been sent by now, but they go into the partial, so a reader
  // still gets all of the old file.
  EXPECT_TRUE(download() == old);

  ASSERT_TRUE(uploader->SendData(std::string_view(content).substr(2000)));
  ASSERT_EQ(uploader->Exchange("Eof", {{"FileSize", "5000"}}).Code, 0u);
  // The answer to "Eof" comes after the file is in place, so a download started right behind it
  // gets the new version without any waiting.
  EXPECT_TRUE(download() == content);
  EXPECT_EQ(same->Exchange("Upload", UploadLines("", "busy.bin")).Value("FileSize"), "0")
      << "the name is free again once the upload ended";
}

} // namespace
} // namespace ostrell::server::test
