// The session rules of ostrell-server over raw packets on 127.0.0.1: login, the order of
// requests, unknown commands and flags, listings, directory requests, framing limits and
// the connection limits.

#include "net/Packet.h"
#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/md5.h"
#include "server/Credential.h"
#include "server/Log.h"
#include "server/ServerTestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and server. FDir is declared before FServer, so the server is
// stopped before the directory object is destroyed. Tests that need other settings call
// StartServer again, which serves the same directory with a fresh log.
class ServerSession : public ::testing::Test {
protected:
  void SetUp() override { StartServer(QuickSettings()); }

  void StartServer(TServerSettings ASettings) {
    // Without this reset, make_unique would build the new server while the old one was still
    // running; the assignment ends the old one only afterwards.
    FServer.reset();
    FServer = std::make_unique<TRunningServer>(FDir.Path(), ASettings);
  }

  // TRawClient can be neither copied nor moved; returning it works because the temporary is built
  // directly in the caller's variable.
  TRawClient Client(int AFlag = sfUpload) { return TRawClient(FServer->Port(), AFlag); }

  const fs::path& Root() const { return FDir.Path(); }

  TTempDir FDir;
  std::unique_ptr<TRunningServer> FServer;
};

// ---- Login and the order of requests --------------------------------------------------------

struct TLoginCase {
  const char* Name;
  std::string User;
  std::string Digest;
  // Zero expects the login to be accepted; another value expects that refusal code along with a
  // "Message" line.
  uint32_t Code;
};

TEST_F(ServerSession, LoginChecksUserAndDigestAndGuardsTheSession) {
  const TLoginCase cases[] = {
      {"right digest", CUser, CPasswordDigest, 0},
      {"digest in capitals", CUser, "5EBE2294ECD0E0F08EAB7690D2A6EE69", 0},
      {"wrong digest", CUser, "5e83a317d13e343da4d3bce8d61325c7", CIUSERNOTEXISTORPASSWORDERROR},
      {"the password itself", CUser, CPassword, CIUSERNOTEXISTORPASSWORDERROR},
      {"unknown user", "mallory", CPasswordDigest, CIUSERNOTEXISTORPASSWORDERROR},
      {"user name in capitals", "ALICE", CPasswordDigest, CIUSERNOTEXISTORPASSWORDERROR},
      {"nothing", "", "", CIUSERNOTEXISTORPASSWORDERROR},
  };
  for (const int flag : {sfUpload, sfDownload}) {
    for (const TLoginCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + ", service " + std::to_string(flag));
      TRawClient client = Client(flag);
      // Exchange is used instead of Login, because Login would hash the value, and the cases need
      // to send the digest, or the bare password, exactly as written.
      const TPacket login =
          client.Exchange("Login", {{"UserName", c.User}, {"Password", c.Digest}});
      EXPECT_EQ(login.Code, c.Code);
      if (c.Code != 0) {
        EXPECT_NE(login.Value("Message"), "(missing)") << "a refusal says why";
      }
      // Whether the login took is seen in what the session lets through next.
      EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", ""}}).Code, c.Code == 0 ? 0u : CINOTLOGIN);
    }
  }
}

// A second Login on a connection is judged afresh. When it is refused, the session drops back to
// not logged in rather than keeping the first login, but the connection stays open and goes on
// answering.
TEST_F(ServerSession, RefusedLoginEndsAnEarlierOne) {
  TRawClient client = Client();
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(
      client.Exchange("Login", {{"UserName", CUser}, {"Password", std::string(32, '0')}}).Code,
      CIUSERNOTEXISTORPASSWORDERROR);
  EXPECT_EQ(client.Exchange("FileList", {{"DirName", ""}}).Code, CINOTLOGIN);
}

// One request on one service. The expected code is not part of the row, because each test that
// uses this type expects the same code for its whole table.
struct TRequestCase {
  int Flag;
  const char* Command;
  TLines Lines;
};

TEST_F(ServerSession, EveryRequestButActiveBeforeLoginGetsCode8AndDoesNothing) {
  // Gives DeleteDir, DeleteFile and Download something real to act on, so a request that slipped
  // past the login check would show in the checks on the tree at the end.
  fs::create_directory(Root() / "keep");
  WriteFile(Root() / "keep" / "file", "x");
  const TRequestCase cases[] = {
      {sfUpload, "Dir", {{"ParentDir", ""}}},
      {sfUpload, "FileList", {{"DirName", ""}}},
      {sfUpload, "CreateDir", {{"ParentDir", ""}, {"DirName", "made"}}},
      {sfUpload, "DeleteDir", {{"ParentDir", ""}, {"DirName", "keep"}}},
      {sfUpload, "DeleteFile", {{"DirName", "keep"}, {"Item", "file"}}},
      {sfUpload, "Upload", {{"DirName", ""}, {"FileName", "made.bin"}}},
      {sfUpload, "Eof", {{"FileSize", "0"}}},
      {sfDownload, "Dir", {{"ParentDir", ""}}},
      {sfDownload, "FileList", {{"DirName", "keep"}}},
      {sfDownload,
       "Download",
       {{"DirName", "keep"}, {"FileName", "file"}, {"FileSize", "0"}, {"PacketSize", "8192"}}},
  };
  for (const TRequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.Command) + ", service " + std::to_string(c.Flag));
    TRawClient client = Client(c.Flag);
    // "Active" is answered with 0 even before login, which makes it a probe: it shows the
    // connection works before the refused request.
    EXPECT_EQ(client.Exchange("Active").Code, 0u);
    EXPECT_EQ(client.Exchange(c.Command, c.Lines).Code, CINOTLOGIN);
    // Still in step: the next request gets its own answer.
    EXPECT_EQ(client.Exchange("Active").Code, 0u);
  }
  EXPECT_FALSE(fs::exists(Root() / "made"));
  EXPECT_FALSE(fs::exists(Root() / "made.bin"));
  EXPECT_EQ(ReadFile(Root() / "keep" / "file"), "x");
}

TEST_F(ServerSession, CommandsOutsideTheServiceTableGetCode1) {
  // Mixes names no service knows with names that only the other service has: "Download" is refused
  // on the upload service and "Upload" on the download service.
  const TRequestCase cases[] = {
      {sfUpload, "Bogus", {}},
      {sfUpload, "", {}},
      {sfUpload, "Download", {{"DirName", ""}, {"FileName", "x"}}},
      {sfUpload, "Eof ", {{"FileSize", "0"}}}, // padded names are not trimmed
      {sfDownload, "Upload", {{"DirName", ""}, {"FileName", "x"}}},
      {sfDownload, "CreateDir", {{"ParentDir", ""}, {"DirName", "x"}}},
      {sfDownload, "Eof", {{"FileSize", "0"}}},
  };
  for (const TRequestCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.Command + "\", service " + std::to_string(c.Flag));
    TRawClient client = Client(c.Flag);
    // Logging in first rules out CINOTLOGIN, so the code seen below comes from looking up the
    // command.
    ASSERT_TRUE(client.Login());
    EXPECT_EQ(client.Exchange(c.Command, c.Lines).Code, CINOEXISTCOMMAND);
    EXPECT_EQ(client.Exchange("Active").Code, 0u);
  }
  // Names are matched without regard to the case of letters.
  TRawClient client = Client(sfDownload);
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.Exchange("fILELIST", {{"DirName", ""}}).Code, 0u);
  // The refused "CreateDir" on the download service named "x"; its absence shows the request was
  // not carried out before it was refused.
  EXPECT_FALSE(fs::exists(Root() / "x"));
}

TEST_F(ServerSession, OtherServiceFlagsCloseTheConnectionUnanswered) {
  const int flags[] = {sfNone, sfSQL, sfRemoteStream, sfThroughput, 6, sfControl, sfLog, 255};
  for (const int flag : flags) {
    SCOPED_TRACE("flag " + std::to_string(flag));
    TRawClient client = Client(flag);
    // The result is ignored on purpose: the server may have closed the connection already, and
    // then the send may fail.
    client.SendRequest("Active");
    EXPECT_FALSE(client.ReadPacket().has_value());
    // ReadPacket also returns nothing when its wait runs out, so this check is the one that proves
    // the connection was closed. An end of stream that ReadPacket already met is reported again
    // here.
    EXPECT_TRUE(client.WaitClosed());
  }
}

// ---- Listings ------------------------------------------------------------------------------

TEST_F(ServerSession, DirListsSubdirectoriesAndFileListListsFilesWithSizes) {
  TTempDir outside;
  fs::create_directories(Root() / "b");
  fs::create_directories(Root() / "a" / "inner");
  WriteFile(Root() / "a" / "deep.txt", "12345");
  WriteFile(Root() / "ten", "0123456789");
  WriteFile(Root() / "empty", "");
  // The link's target lies outside the served root, so following it would show or change files
  // that do not belong to the server.
  fs::create_directory_symlink(outside.Path(), Root() / "linkdir");
  // This link points at a file inside the root and is still expected to be left out: being a link
  // decides, not where it leads.
  fs::create_symlink(Root() / "ten", Root() / "linkfile");

  for (const int flag : {sfUpload, sfDownload}) {
    SCOPED_TRACE("service " + std::to_string(flag));
    TRawClient client = Client(flag);
    ASSERT_TRUE(client.Login());

    const TPacket dirs = client.Exchange("Dir", {{"ParentDir", ""}});
    EXPECT_EQ(dirs.Code, 0u);
    // The names are expected in alphabetical order, although "b" was created before "a".
    EXPECT_EQ(dirs.Items(), (TStrings{"a", "b"})) << "symbolic links are not listed";
    EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", "a"}}).Items(), TStrings{"inner"});
    EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", "b"}}).Items(), TStrings{});

    const TPacket files = client.Exchange("FileList", {{"DirName", ""}});
    EXPECT_EQ(files.Code, 0u);
    // An item is the name, a byte of value 1 and the size in decimal. The literals are split
    // because a hex escape takes in the hex digits that follow: "\x0110" in one piece would be
    // read as a single escape.
    EXPECT_EQ(files.Items(), (TStrings{"empty\x01"
                                       "0",
                                       "ten\x01"
                                       "10"}));
    // A trailing slash on a directory name is accepted and makes no difference to the listing.
    EXPECT_EQ(client.Exchange("FileList", {{"DirName", "a/"}}).Items(), TStrings{"deep.txt\x01"
                                                                                 "5"});

    EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", "missing"}}).Code, CIDIRNOTEXIST);
    // Naming a file where a directory is expected gives the same code as a missing one, while the
    // path through a symbolic link below is refused as a bad parameter.
    EXPECT_EQ(client.Exchange("FileList", {{"DirName", "ten"}}).Code, CIDIRNOTEXIST);
    EXPECT_EQ(client.Exchange("FileList", {{"DirName", "a/missing"}}).Code, CIDIRNOTEXIST);
    EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", "linkdir"}}).Code, CIPARAMETERERROR);
  }
}

// ---- Directory and file requests -----------------------------------------------------------

struct TStep {
  // The steps of one table share a connection and a directory tree, unlike the request cases
  // above, which each get their own connection.
  const char* Command;
  TLines Lines;
  uint32_t Code;
};

TEST_F(ServerSession, DirectoryAndFileRequestsAnswerWithTheirCodes) {
  WriteFile(Root() / "f1", "1");
  WriteFile(Root() / "f2", "2");
  WriteFile(Root() / "f3", "3");
  WriteFile(Root() / "kept", "k");
  // The order matters, as each step builds on the tree the earlier ones left. "new" must exist for
  // its second creation to fail, and must still hold "deeper" for its deletion to be refused.
  // "deepest" then goes before "deeper", since only empty directories can be deleted. The last row
  // shows that a DeleteFile without items succeeds and does nothing.
  const TStep steps[] = {
      {"CreateDir", {{"ParentDir", ""}, {"DirName", "new"}}, 0},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", "new"}}, CICREATEDIRERROR},
      {"CreateDir", {{"ParentDir", "new"}, {"DirName", "deeper"}}, 0},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", "new/deeper/deepest"}}, 0},
      {"CreateDir", {{"ParentDir", "missing"}, {"DirName", "x"}}, CIDIRNOTEXIST},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", "missing/x"}}, CIDIRNOTEXIST},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", "f1"}}, CICREATEDIRERROR},
      {"CreateDir", {{"ParentDir", ""}, {"DirName", ""}}, CIPARAMETERERROR},
      {"DeleteDir", {{"ParentDir", ""}, {"DirName", "new"}}, CIDELETEDIRERROR}, // not empty
      {"DeleteDir", {{"ParentDir", "new/deeper"}, {"DirName", "deepest"}}, 0},
      {"DeleteDir", {{"ParentDir", "new"}, {"DirName", "deeper"}}, 0},
      {"DeleteDir", {{"ParentDir", ""}, {"DirName", "gone"}}, CIDIRNOTEXIST},
      {"DeleteDir", {{"ParentDir", ""}, {"DirName", "f1"}}, CIDIRNOTEXIST},
      {"DeleteDir", {{"ParentDir", ""}, {"DirName", ""}}, CIPARAMETERERROR}, // the root
      {"DeleteFile", {{"DirName", ""}, {"Item", "f1"}, {"Item", "f2"}}, 0},
      {"DeleteFile", {{"DirName", ""}, {"Item", "nothere"}, {"Item", "f3"}}, CIFILENOTEXIST},
      {"DeleteFile", {{"DirName", ""}, {"Item", "new"}}, CIDELETEFILEFAILED},
      {"DeleteFile", {{"DirName", ""}, {"Item", "kept"}, {"Item", "../kept"}}, CIPARAMETERERROR},
      {"DeleteFile", {{"DirName", "missing"}, {"Item", "kept"}}, CIDIRNOTEXIST},
      {"DeleteFile", {{"DirName", ""}}, 0},
  };
  TRawClient client = Client();
  ASSERT_TRUE(client.Login());
  for (const TStep& step : steps) {
    // Names the step by its last line, for example "CreateDir DirName=new". Each row therefore
    // needs at least one line, as back() on an empty list is undefined.
    SCOPED_TRACE(std::string(step.Command) + " " + step.Lines.back().first + "=" +
                 step.Lines.back().second);
    const TPacket answer = client.Exchange(step.Command, step.Lines);
    EXPECT_EQ(answer.Code, step.Code);
    if (step.Code != 0) {
      EXPECT_NE(answer.Value("Message"), "(missing)");
    }
  }
  // "new" outlives both attempts on it: DeleteDir was refused while it was not empty, and
  // DeleteFile does not remove directories.
  EXPECT_TRUE(fs::is_directory(Root() / "new"));
  EXPECT_FALSE(fs::exists(Root() / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(Root() / "f1"));
  EXPECT_FALSE(fs::exists(Root() / "f2"));
  EXPECT_FALSE(fs::exists(Root() / "f3")) << "the other items go even when one is missing";
  // "kept" stands before "../kept" in that request, so it survives only if the names are checked
  // before the first deletion.
  EXPECT_TRUE(fs::exists(Root() / "kept")) << "a refused item name refuses the whole request";
}

// ---- Framing -------------------------------------------------------------------------------

std::string Words(uint32_t ATotal, uint32_t AHeaderLength) {
  // Builds just the two length words in front of a packet, so a test can announce sizes without
  // sending that many bytes. The total counts the second word, the header and the payload, but not
  // itself.
  std::string words(8, '\0');
  Packet::PutUInt32(words.data(), ATotal);
  Packet::PutUInt32(words.data() + 4, AHeaderLength);
  return words;
}

struct TFramingCase {
  const char* Name;
  std::string Bytes;
};

TEST_F(ServerSession, PacketsThatCannotBeTrustedCloseTheConnection) {
  const std::string dataHeader(Packet::CSDataHeader);
  // Each row breaks one rule by a small margin. With a total of 10 and a header of 7, the payload
  // would be 10 - 4 - 7 = -1 bytes. The 1 MiB and 16 MiB rows are one byte over, with the total
  // matching the parts. 27 is the length of the request header written out in the last row: 9 + 2
  // + 14 + 2.
  const TFramingCase cases[] = {
      {"total length below 4", Words(3, 0)},
      {"header longer than the packet", Words(10, 7) + "[Reques"},
      {"total length beyond 2^31", Words(0x80000000u, 27) + dataHeader},
      {"header above 1 MiB", Words(4 + (1u << 20) + 1, (1u << 20) + 1)},
      {"data payload above 16 MiB", Words(4 + 27 + (16u << 20) + 1, 27) + dataHeader},
      {"request payload above 16 MiB",
       Words(4 + 27 + (16u << 20) + 1, 27) + "[Request]\r\nCommand=Active\r\n"},
  };
  for (const TFramingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client = Client();
    ASSERT_TRUE(client.Login());
    // Only the start of the oversized packets is sent, so the server has to refuse them from their
    // length words rather than wait for the rest.
    ASSERT_TRUE(client.SendBytes(c.Bytes));
    EXPECT_TRUE(client.WaitClosed());
  }
  // The largest accepted sizes still pass: a 1 MiB header and a 16 MiB payload.
  TRawClient client = Client();
  ASSERT_TRUE(client.Login());
  std::string header = "[Request]\r\nCommand=Active\r\n";
  // Pads the header with filler to exactly 1 MiB. The command stands in the first lines, so the
  // request is still a valid "Active".
  header.resize(1u << 20, 'x');
  EXPECT_TRUE(client.SendBytes(Packet::BuildPacket(header, std::string(16u << 20, 'p'))));
  // When no packet came, value_or supplies an empty one whose Code is 0xFFFFFFFF, so the check
  // fails cleanly instead of reading an empty optional.
  EXPECT_EQ(client.ReadPacket().value_or(TPacket{}).Code, 0u);
}

// ---- Connections ---------------------------------------------------------------------------

TEST_F(ServerSession, IdleConnectionsAreClosedAfterTheTimeout) {
  TServerSettings settings = QuickSettings();
  // Short enough that both connections run into it while WaitClosed is still waiting: one has sent
  // nothing at all, the other is logged in and quiet.
  settings.Session.IdleTimeoutMS = 200;
  StartServer(settings);
  TRawClient silent = Client(-1); // not even a service flag
  TRawClient idle = Client();
  ASSERT_TRUE(idle.Login());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(FServer->WaitForLog("idle time-out"));
}

// Sends one byte of AData every AEveryMS until all are sent or the server closes; a peer
// that keeps its connection busy without ever finishing a packet.
void Trickle(TRawClient& AClient, std::string_view AData, int AEveryMS) {
  // A failed send is the expected way out, since the server closes the connection long before the
  // last byte.
  for (const char byte : AData) {
    if (!AClient.SendBytes(std::string_view(&byte, 1))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(AEveryMS));
  }
}

TEST_F(ServerSession, TricklingConnectionsDoNotStarveANormalClient) {
  TServerSettings settings = QuickSettings();
  settings.MaxConnections = 4; // at most 2 of them not logged in
  settings.Session.IdleTimeoutMS = 400;
  // Set far beyond the length of the test, so only the idle limit or a newcomer can end the
  // trickling connections.
  settings.Session.LoginTimeoutMS = 60000;
  settings.LogWindow = std::chrono::milliseconds(100);
  StartServer(settings);
  TRawClient user = Client();
  ASSERT_TRUE(user.Login());

  std::string login;
  // A complete login request without lines, used only for its bytes. At one byte every 50 ms,
  // about 8 go out in 400 ms, no more than the two length words take, so the server never sees a
  // finished packet.
  Packet::BuildRequest(login, "Login", nullptr, {});
  // Held by pointer because the threads keep references to the clients: growing the vector moves
  // the pointers but leaves the clients where they are.
  std::vector<std::unique_ptr<TRawClient>> tricklers;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    tricklers.push_back(std::make_unique<TRawClient>(FServer->Port(), sfUpload));
    // Answered: it holds a place.
    ASSERT_EQ(tricklers.back()->Exchange("Active").Code, 0u);
    // The thread gets its own copy of the login text and a reference to the client. From here on
    // this thread only reads from that socket while the other only writes to it.
    threads.emplace_back(Trickle, std::ref(*tricklers.back()), login, 50);
  }
  // Every place for a connection that has not logged in is taken: a newcomer takes the
  // place of the oldest of them, and gets in.
  TRawClient normal = Client();
  EXPECT_TRUE(normal.Login());
  EXPECT_TRUE(tricklers[0]->WaitClosed()) << "the oldest made room";
  // This session is under the 400 ms idle limit as well, so slow steps added between its login and
  // this request would get it closed.
  EXPECT_EQ(user.Exchange("Dir", {{"ParentDir", ""}}).Code, 0u) << "the logged-in user goes on";

  // A byte every 50 ms keeps no packet alive past 400 ms of its first byte.
  EXPECT_TRUE(tricklers[1]->WaitClosed());
  // Both connections are closed by now, so each loop ends at its next failed send. The joins must
  // come before the clients are destroyed.
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Neither brought the bytes of a line of its own: both are counted, each in the summary of
  // its window.
  EXPECT_TRUE(FServer->WaitForLog(
      ": 1 connection closed before login (1 made room for newer ones); most from 127.0.0.1"));
  // The semicolon right after "login" tells this summary from the one above, which goes on with
  // "(1 made room".
  EXPECT_TRUE(FServer->WaitForLog(": 1 connection closed before login; most from 127.0.0.1"))
      << testing::PrintToString(FServer->LogLines());
}

TEST_F(ServerSession, AConnectionMustLogInInTime) {
  TServerSettings settings = QuickSettings();
  // Applies to the whole time before a login, however many requests are answered in it.
  settings.Session.LoginTimeoutMS = 300;
  StartServer(settings);
  TRawClient busy = Client();
  // Busy, but never logged in: each request keeps it from being idle, not from the deadline.
  bool closed = false;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
  // The bound keeps the test from running forever if the server never closes the connection.
  while (!closed && std::chrono::steady_clock::now() < bound) {
    // The first send after the server closed may still succeed locally; the read that follows then
    // finds the end of the stream.
    closed = !busy.SendRequest("Active") || !busy.ReadPacket().has_value();
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(FServer->WaitForLog("no login within 300 ms"));
  TRawClient quick = Client();
  ASSERT_TRUE(quick.Login());
  EXPECT_EQ(quick.Exchange("Active").Code, 0u);
}

TEST_F(ServerSession, APeerThatNeverReadsItsAnswersStillMustLogInInTime) {
  TServerSettings settings = QuickSettings();
  settings.Session.LoginTimeoutMS = 300;
  StartServer(settings);
  TRawClient flood = Client();
  std::string active;
  Packet::BuildRequest(active, "Active", nullptr, {});
  std::string many;
  // Thousands of requests go into one buffer, so the unread answers soon fill the socket buffers
  // in both directions and the server's sends begin to block.
  for (int i = 0; i < 4096; ++i) {
    many += active;
  }
  // Requests until the server gives up on the connection; their answers are never read, so
  // the server's sends wait for a peer that takes nothing.
  std::thread sender([&] {
    // Runs on a thread of its own because SendBytes blocks too once the server stops reading. The
    // bound ends the loop if the server never gives up.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(CWaitMS);
    while (std::chrono::steady_clock::now() < bound && flood.SendBytes(many)) {
    }
  });
  // The log is the evidence here, since reading from the socket would drain the very answers that
  // have to pile up. It is checked before Close, which would give the server another reason to end
  // the connection.
  EXPECT_TRUE(FServer->WaitForLog("closed before login: no login within 300 ms"));
  // Shutting down the sending side makes a blocked or later send fail, so the join below does not
  // have to wait for the bound.
  flood.Close();
  sender.join();
}

TEST_F(ServerSession, ANewConnectionTakesThePlaceOfOneNotLoggedInButNeverOfASession) {
  TServerSettings settings = QuickSettings();
  settings.MaxConnections = 1;
  StartServer(settings);
  auto first = std::make_unique<TRawClient>(FServer->Port(), sfUpload);
  // The answer proves that the server has taken this connection in and that it holds the only
  // place before the second one arrives.
  EXPECT_EQ(first->Exchange("Active").Code, 0u);
  TRawClient second = Client();
  EXPECT_TRUE(second.Login()) << "it took the place of the first, which had not logged in";
  EXPECT_TRUE(first->WaitClosed());
  TRawClient third = Client();
  // The outcome of the send does not matter: the server may close this connection before or after
  // the bytes arrive.
  third.SendRequest("Active");
  EXPECT_FALSE(third.ReadPacket().has_value()) << "the only place is a session's";
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(second.Exchange("Active").Code, 0u);
}

TEST_F(ServerSession, AUserHasAtMostItsNumberOfSessions) {
  TServerSettings settings = QuickSettings();
  settings.MaxSessionsPerUser = 2;
  StartServer(settings);
  TRawClient one = Client();
  // Sessions are counted per user across services: this download session and the upload session
  // together reach the limit of 2.
  TRawClient two = Client(sfDownload);
  ASSERT_TRUE(one.Login());
  ASSERT_TRUE(two.Login());
  TRawClient three = Client();
  const TPacket refused =
      three.Exchange("Login", {{"UserName", CUser}, {"Password", CPasswordDigest}});
  // The password was right, so the answer is not the one for wrong credentials; the message gives
  // the reason.
  EXPECT_EQ(refused.Code, CIUNKNOWERROR);
  EXPECT_EQ(refused.Value("Message"),
            "\"alice\" has 2 sessions open, as many as one user may have; try again when one "
            "has ended");
  EXPECT_TRUE(three.WaitClosed());
  EXPECT_TRUE(FServer->WaitForLog(" 127.0.0.1 alice login refused: \"alice\" has 2 sessions"));
  TRawClient bob = Client();
  EXPECT_TRUE(bob.Login(COtherUser, COtherPassword)) << "other users are not held up";
  // A session that ends, or that logs in as another user, frees its place.
  EXPECT_TRUE(two.Login(COtherUser, COtherPassword));
  TRawClient four = Client();
  EXPECT_TRUE(four.Login());
  // And the guard counted none of it as a guess.
  for (int i = 0; i < 3; ++i) {
    TRawClient again = Client();
    EXPECT_FALSE(again.Login()) << "alice has her 2 again";
  }
  one.Close();
  // "one" was the first connection this server accepted, hence number 1. Without the wait, "five"
  // could log in before the server had noticed the end of that session, and be refused.
  ASSERT_TRUE(FServer->WaitForClosed(1));
  TRawClient five = Client();
  EXPECT_TRUE(five.Login());
}

TEST_F(ServerSession, TheDefaultsAdmitOneUsersThirtyTwoSessionsFromOneAddress) {
  // A client with 32 parallel sessions opens them at once: all of them are connections not
  // logged in at the same moment, none pushes another out, and their logins, sent at once,
  // cost one slow check: the others wait for it and are known logins then.
  std::vector<std::unique_ptr<TRawClient>> sessions;
  // Opens the connections in a loop of its own, before a single login is sent, so that they all
  // wait for one at the same time. The server runs with the settings of SetUp.
  for (int i = 0; i < 32; ++i) {
    sessions.push_back(
        std::make_unique<TRawClient>(FServer->Port(), i % 2 == 0 ? sfUpload : sfDownload));
  }
  // Sends without reading. Exchange would wait for each answer and so put the logins one after the
  // other, which would not show how simultaneous ones are handled.
  for (const auto& session : sessions) {
    ASSERT_TRUE(
        session->SendRequest("Login", {{"UserName", CUser}, {"Password", CPasswordDigest}}));
  }
  for (const auto& session : sessions) {
    EXPECT_EQ(session->ReadPacket().value_or(TPacket{}).Code, 0u);
  }
  for (const auto& session : sessions) {
    EXPECT_EQ(session->Exchange("Dir", {{"ParentDir", ""}}).Code, 0u);
  }
  int checked = 0;
  int known = 0;
  for (const std::string& line : FServer->LogLines()) {
    // Keeps only accepted logins, so the "Dir" lines are not counted. Each such line is then
    // sorted by how its password was verified.
    if (line.find(" Login -> 0 ") != std::string::npos) {
      checked += line.find(", password checked in ") != std::string::npos ? 1 : 0;
      known += line.find(", known login;") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(checked, 1);
  // 1 checked and 31 known add up to the 32 logins, so none was verified in some third way.
  EXPECT_EQ(known, 31);
  // An old md5 line is checked at once, and the log says it is one.
  TRawClient bob = Client();
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  EXPECT_TRUE(FServer->WaitForLog("127.0.0.1 bob Login -> 0 upload service, old md5 line;"));
}

// ---- Password guessing ---------------------------------------------------------------------

TEST_F(ServerSession, RefusedLoginsAreDelayedAndTheThirdEndsTheConnection) {
  TServerSettings settings = QuickSettings();
  // Replaces the zero delay of QuickSettings, which would leave nothing to measure.
  settings.Session.LoginFailDelayMS = 150;
  StartServer(settings);
  TRawClient client = Client();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto start = std::chrono::steady_clock::now();
    // Login fails the test if no answer comes, so the third attempt too must be answered before
    // the connection is closed.
    EXPECT_FALSE(client.Login(CUser, "guess " + std::to_string(attempt)));
    // Only the lower bound is checked, because a busy machine may add delay of its own.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(client.WaitClosed());
  int refusals = 0;
  for (const std::string& line : FServer->LogLines()) {
    // Compares the whole line. The "-" stands where a logged-in user's name would be, while the
    // refused name appears only as the quoted value.
    refusals += line == "#1 127.0.0.1 - login refused: UserName=\"alice\"" ? 1 : 0;
  }
  EXPECT_EQ(refusals, 3) << "each login brought the bytes of its line";
  // A refused login in between does not count against a later, right one.
  TRawClient other = Client();
  EXPECT_FALSE(other.Login(CUser, "wrong"));
  EXPECT_TRUE(other.Login());
}

TEST_F(ServerSession, AnAddressWithTooManyRefusalsIsLockedOut) {
  TServerSettings settings = QuickSettings();
  settings.Guard.RefusalLimit = 5;
  StartServer(settings);
  // Runs with refused at 0, 2 and 4, giving 2 + 2 + 1 = 5 refusals. No connection makes more than
  // two, as a third would get it closed.
  for (int refused = 0; refused < 5; refused += 2) {
    TRawClient client = Client();
    EXPECT_FALSE(client.Login(CUser, "guess"));
    if (refused + 1 < 5) {
      // Alternating between two users shows that refusals are added up for the address and not for
      // each name.
      EXPECT_FALSE(client.Login(COtherUser, "guess"));
    }
  }
  TRawClient locked = Client();
  const TPacket refusal =
      locked.Exchange("Login", {{"UserName", CUser}, {"Password", CPasswordDigest}});
  EXPECT_EQ(refusal.Code, CIUSERNOTEXISTORPASSWORDERROR) << "even the right password";
  EXPECT_NE(refusal.Value("Message").find("too many refused logins"), std::string::npos);
  // The lock covers the other account as well, again with its right password.
  EXPECT_FALSE(locked.Login(COtherUser, COtherPassword));
  int lockLines = 0;
  for (const std::string& line : FServer->LogLines()) {
    // Two more logins were refused after the limit was reached, and they must not add another such
    // line.
    lockLines +=
        line.find("address 127.0.0.1: 5 refused logins within 10 minutes") != std::string::npos ? 1
                                                                                                : 0;
  }
  EXPECT_EQ(lockLines, 1) << "the lock-out is logged once";
}

TEST_F(ServerSession, ASessionThatLogsInAgainLongAfterItsFirstLoginGetsItsTurn) {
  TServerSettings settings = QuickSettings();
  settings.Session.LoginTimeoutMS = 1000;
  // At 5 a second, a turn comes about every 200 ms, and a burst of 1 makes a single wrong password
  // enough to cause waiting. The wait fits well within the login time-out of 1000 ms.
  settings.Guard.RefusalsPerSecond = 5;
  settings.Guard.RefusalBurst = 1;
  StartServer(settings);
  TRawClient session = Client();
  ASSERT_TRUE(session.Login());
  // Busy past its login time-out, which no longer applies to it.
  const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  // Goes on for 1100 ms, just past the time-out. The requests also show that the session is still
  // served then.
  while (std::chrono::steady_clock::now() < past) {
    ASSERT_EQ(session.Exchange("Active").Code, 0u);
  }
  // Another connection's wrong password makes the address wait for its turns.
  TRawClient guess = Client();
  EXPECT_FALSE(guess.Login(CUser, "guess"));
  // The session's next login waits for its turn, and has the login time-out from now for it.
  EXPECT_TRUE(session.Login(COtherUser, COtherPassword));
  EXPECT_EQ(session.Exchange("Dir", {{"ParentDir", ""}}).Code, 0u);
}

// ---- Accounts ------------------------------------------------------------------------------

TEST_F(ServerSession, ARemovedOrChangedAccountEndsItsSessionsAtTheNextRequest) {
  TRawClient alice = Client();
  TRawClient bob = Client();
  ASSERT_TRUE(alice.Login());
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  // bob is removed, alice keeps her line (a reload of an unchanged account ends nothing).
  FServer->SetUsers(CUserLine + "\n");
  EXPECT_EQ(alice.Exchange("Dir", {{"ParentDir", ""}}).Code, 0u);
  // SendRequest is used rather than Exchange, because the server closes without having to answer,
  // and Exchange would report a missing answer as a failure.
  bob.SendRequest("Dir", {{"ParentDir", ""}});
  EXPECT_TRUE(bob.WaitClosed());
  EXPECT_TRUE(
      FServer->WaitForLog("the account \"bob\" was removed, or its password or home changed"));
  // A new line ends the sessions that logged in under the old one: a new password, and also
  // the same password again (the server keeps no digest to check it with).
  const std::string samePassword = "alice:" + TCredential::Make(CPasswordDigest, {16, 1, 1}).Text();
  // The scrypt cost is far below that of CUserLine, to keep hashing and logins quick.
  const std::string newPassword =
      "alice:" + TCredential::Make(MD5Hex("new secret"), {16, 1, 1}).Text();
  for (const std::string& line : {samePassword, newPassword}) {
    SCOPED_TRACE(line);
    TRawClient session = Client();
    ASSERT_TRUE(session.Login());
    FServer->SetUsers(line + "\n");
    session.SendRequest("Dir", {{"ParentDir", ""}});
    EXPECT_TRUE(session.WaitClosed());
    // Puts the original line back, since the next round starts with a login under it.
    FServer->SetUsers(CUserLine + "\n");
  }
  // So does a new home, and no home where there was one.
  for (const std::string& line : {CUserLine + ":home=a", CUserLine + ":home=b"}) {
    SCOPED_TRACE(line);
    FServer->SetUsers(line + "\n");
    TRawClient session = Client();
    ASSERT_TRUE(session.Login());
    // The first round moves the home from "a" to "b"; the second takes the home "b" away. The
    // password part stays the same, so only the home can end the session.
    FServer->SetUsers(CUserLine + (line.ends_with("a") ? ":home=b\n" : "\n"));
    session.SendRequest("Dir", {{"ParentDir", ""}});
    EXPECT_TRUE(session.WaitClosed());
  }
  FServer->SetUsers(newPassword + "\n");
  TRawClient again = Client();
  EXPECT_TRUE(again.Login(CUser, "new secret"));
  // The old password was accepted several times in this test, so this also shows that a remembered
  // login does not outlive the line it was checked against.
  TRawClient old = Client();
  EXPECT_FALSE(old.Login()) << "the old password is refused";
}

TEST_F(ServerSession, AnAccountWithAHomeSeesOnlyItAndItIsMadeAtItsFirstLogin) {
  FServer->SetUsers(CUserLine + ":home=homes/alice\n" + COtherUserLine + "\n");
  // The parent has to be there beforehand: a login creates only the last directory of the home's
  // path.
  fs::create_directory(Root() / "homes");
  WriteFile(Root() / "top.txt", "the root's");
  TRawClient alice = Client();
  ASSERT_TRUE(alice.Login());
  ASSERT_TRUE(fs::is_directory(Root() / "homes" / "alice"));
  // Only the owner may enter the new home; group and others get no rights.
  EXPECT_EQ(fs::status(Root() / "homes" / "alice").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(alice.Exchange("FileList", {{"DirName", ""}}).Items(), TStrings{});
  EXPECT_EQ(alice.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "made"}}).Code, 0u);
  // The name is looked up in the home, where there is no such file; the one of that name in the
  // root stays untouched.
  EXPECT_EQ(alice.Exchange("DeleteFile", {{"DirName", ""}, {"Item", "top.txt"}}).Code,
            CIFILENOTEXIST);
  EXPECT_TRUE(fs::is_directory(Root() / "homes" / "alice" / "made"));
  EXPECT_TRUE(fs::exists(Root() / "top.txt"));
  // An account without a home sees the whole root, the homes in it included.
  TRawClient bob = Client();
  ASSERT_TRUE(bob.Login(COtherUser, COtherPassword));
  EXPECT_EQ(bob.Exchange("Dir", {{"ParentDir", "homes/alice"}}).Items(), TStrings{"made"});
  // A login as another user on the same connection leaves the home behind.
  ASSERT_TRUE(alice.Login(COtherUser, COtherPassword));
  // Back at the root, "Dir" shows "homes" alone, because "top.txt" is a file.
  EXPECT_EQ(alice.Exchange("Dir", {{"ParentDir", ""}}).Items(), TStrings{"homes"});

  // With a home per user, an account without a home field gets the directory of its name.
  FServer->SetUsers(CUserLine + "\n" + COtherUserLine + ":home=homes/bob-elsewhere\n", true);
  TRawClient perUser = Client();
  ASSERT_TRUE(perUser.Login());
  // The directory is made directly in the root under the account's name, not under "homes", where
  // the earlier explicit home was.
  EXPECT_TRUE(fs::is_directory(Root() / "alice"));
  EXPECT_EQ(perUser.Exchange("CreateDir", {{"ParentDir", ""}, {"DirName", "mine"}}).Code, 0u);
  EXPECT_TRUE(fs::is_directory(Root() / "alice" / "mine"));
  TRawClient bobElsewhere = Client();
  ASSERT_TRUE(bobElsewhere.Login(COtherUser, COtherPassword));
  // An explicit home field takes precedence over the directory named after the user.
  EXPECT_TRUE(fs::is_directory(Root() / "homes" / "bob-elsewhere"));
}

struct TUnusableHome {
  const char* Name;
  // Puts the obstacle at the home's path. It may do nothing when the missing parent is the
  // obstacle.
  std::function<void(const fs::path& AHome)> Make;
};

TEST_F(ServerSession, AHomeThatCannotBeOpenedRefusesTheLoginWithoutCountingAGuess) {
  TTempDir outside;
  const TUnusableHome cases[] = {
      {"a symbolic link to a directory",
       [&](const fs::path& AHome) { fs::create_directory_symlink(outside.Path(), AHome); }},
      {"a file", [](const fs::path& AHome) { WriteFile(AHome, "not a directory"); }},
      {"below a directory that is missing", [](const fs::path&) {}},
  };
  FServer->SetUsers(CUserLine + ":home=h/alice\n" + COtherUserLine + "\n");
  for (const TUnusableHome& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears what the previous case left. A symbolic link is removed itself, without touching the
    // directory it points to.
    fs::remove_all(Root() / "h");
    // Recognizes the case by its text, so this string and the one in the table must be changed
    // together. The string_view makes it a comparison of characters rather than of pointers.
    if (std::string_view(c.Name) != "below a directory that is missing") {
      fs::create_directory(Root() / "h");
    }
    c.Make(Root() / "h" / "alice");
    TRawClient client = Client();
    const TPacket refused =
        client.Exchange("Login", {{"UserName", CUser}, {"Password", CPasswordDigest}});
    // The credentials are right, so the code differs from that of a wrong password.
    EXPECT_EQ(refused.Code, CIUNKNOWERROR);
    EXPECT_EQ(refused.Value("Message"),
              "the account's home cannot be opened; ask the server's administrator");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(fs::is_empty(outside.Path())) << "nothing was made where the link points";
  }
  // One line for each of the three cases. These carry the user's name, unlike the lines for wrong
  // passwords, which have "-" in its place.
  EXPECT_TRUE(FServer->WaitForLines(" 127.0.0.1 alice login refused: ", 3));
  // None of them was a wrong password: the address is no suspect, and others get in.
  TRawClient bob = Client();
  EXPECT_TRUE(bob.Login(COtherUser, COtherPassword));
  for (const std::string& line : FServer->LogLines()) {
    EXPECT_EQ(line.find("login refused: UserName="), std::string::npos) << line;
  }
}

TEST_F(ServerSession, StoppingEndsOpenConnections) {
  TRawClient client = Client();
  ASSERT_TRUE(client.Login());
  FServer.reset(); // stops and joins every connection thread
  // The end of the stream stays readable on the client's socket, so it does not matter that the
  // server is gone by the time this looks.
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ServerSession, LogHasALinePerRequestAndNeverThePasswordOrItsDigest) {
  {
    // The inner scope destroys the client, which ends the connection, so the wait below can be
    // sure of a closing line and the log is read only after it.
    TRawClient client = Client();
    ASSERT_TRUE(client.Login());
    EXPECT_EQ(client.Exchange("FileList", {{"DirName", ""}}).Code, 0u);
    // Another user's mistake or a mistyped password is a secret too: this refused digest is
    // searched for in the log just like the accepted one.
    EXPECT_EQ(client
                  .Exchange("Login",
                            {{"UserName", CUser}, {"Password", "0123456789abcdef0123456789abcdef"}})
                  .Code,
              CIUSERNOTEXISTORPASSWORDERROR);
    EXPECT_EQ(client.Exchange("Dir", {{"ParentDir", "nowhere"}}).Code, CINOTLOGIN);
  }
  ASSERT_TRUE(FServer->WaitForClosed(1));
  int requests = 0;
  for (const std::string& line : FServer->LogLines()) {
    EXPECT_EQ(line.find(CPasswordDigest), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    // The arrow marks the lines that report a request with its result code.
    requests += line.find(" -> ") != std::string::npos ? 1 : 0;
  }
  // What a peer asks before it logs in, or after its login was refused, is nobody's.
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(
      FServer->WaitForLog("#1 127.0.0.1 alice Login -> 0 upload service, password checked in "));
  EXPECT_TRUE(FServer->WaitForLog("#1 127.0.0.1 alice FileList -> 0; DirName=\"\""));
  EXPECT_TRUE(FServer->WaitForLog("#1 127.0.0.1 - login refused: UserName=\"alice\""));
}

TEST_F(ServerSession, WhatAPeerSendsBeforeLoginCannotFloodTheLog) {
  const std::string value(60000, 'v');
  {
    TRawClient client = Client();
    for (int i = 0; i < 200; ++i) {
      // Each request carries about 120 kB of text, some 24 MB over the 200 rounds, and one name
      // contains a line break.
      ASSERT_EQ(client.Exchange("Dir", {{"ParentDir", value}, {"Other\nline", value}}).Code,
                CINOTLOGIN);
    }
    // After a login the requests are logged again, each cut to its length.
    ASSERT_TRUE(client.Login());
    EXPECT_EQ(client.Exchange("FileList", {{"DirName", value}}).Code, CIPARAMETERERROR);
  }
  ASSERT_TRUE(FServer->WaitForClosed(1));
  const std::vector<std::string> lines = FServer->LogLines();
  for (const std::string& line : lines) {
    // Holds for the logged "FileList" too, whose 60000-character name has to be cut to fit.
    EXPECT_LE(line.size(), CMaxLogLineLength);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // The 200 refused requests have added no line at all, neither one each nor a summary.
  EXPECT_EQ(lines.size(), 3u) << "the login, the listing and the end";
  EXPECT_TRUE(FServer->WaitForLog("alice FileList -> 6"));
}

} // namespace
} // namespace ostrell::server::test
