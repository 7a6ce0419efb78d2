#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "services/ServiceTestSupport.h"
#include "support/FakeServer.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ostrell {
namespace {

using test::AnswerAfterActive;
using test::ConnectTo;
using test::ExpectConnections;
using test::Req;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;

// MD5 of "secret", of "wrong" and of no bytes at all.
const std::string CSecretDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";
const std::string CWrongDigest = "2bda2998d9b0ee197da142a0447f6725";
const std::string CEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// Takes the digest rather than the password, because the digest is what Login puts on the wire.
// The trailing "\r" belongs to each expected line; the trace shows the same lines without it.
std::string LoginReq(const std::string& AUser, const std::string& ADigest) {
  return Req("Login", {"UserName=" + AUser + "\r", "Password=" + ADigest + "\r"});
}

// Returns the base type so that one table can run the same calls on both kinds of session. The two
// differ on the wire in the flag byte sent at connect, 3 for download and 2 for upload.
std::unique_ptr<TServiceSocket> MakeSocket(bool ADownload) {
  if (ADownload) {
    return std::make_unique<TDownloadSocket>();
  }
  return std::make_unique<TUploadSocket>();
}

// ---- The session on the wire ---------------------------------------------------------------

TEST(ServiceSessionWire, SequencesAreByteExact) {
  // Refuses the probe on the first connection only. The client must take that as a dead session,
  // open a second connection and send the login there straight away, without another Active.
  const TFakeServer::THandler refuseFirstActive = [](const TFakeRequest& ARequest) {
    if (ARequest.Connection == 0 && ARequest.Command == "Active") {
      return TFakeServer::Reply({"Code=8", "Message=not logged in"});
    }
    return TFakeServer::Reply({"Code=0"});
  };
  // The login is answered with success and the connection closed after it. Limiting this to
  // connection 0 lets the repaired session live; otherwise its own login would be followed by
  // another close.
  const TFakeServer::THandler dropAfterLogin = [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    reply.Close = ARequest.Connection == 0 && ARequest.Command == "Login";
    return reply;
  };
  // The inner lambda holds its own copy of the password, because the table calls it long after
  // connectAndLogin has returned.
  const auto connectAndLogin = [](std::string APassword) {
    return [APassword](TServiceSocket& s, const TFakeServer& server) {
      return ConnectTo(s, server) && s.Login("alice", APassword);
    };
  };

  // Connections holds one string per expected connection, in the order they are opened, and each
  // starts with that connection's flag byte. The sockets here keep their default probe policy,
  // which is why a request on an open connection is preceded by Active.
  const struct {
    const char* Name;
    bool Download;
    TFakeServer::THandler Handler; // empty: every request succeeds
    std::function<bool(TServiceSocket&, const TFakeServer&)> Action;
    std::vector<std::string> Connections;
  } cases[] = {
      {"download Connect sends the flag 3",
       true,
       {},
       [](TServiceSocket& s, const TFakeServer& server) { return ConnectTo(s, server); },
       {"\x03"}},
      {"upload Connect sends the flag 2",
       false,
       {},
       [](TServiceSocket& s, const TFakeServer& server) { return ConnectTo(s, server); },
       {"\x02"}},
      {"Login after Connect probes first",
       false,
       {},
       connectAndLogin("secret"),
       {"\x02" + Req("Active") + LoginReq("alice", CSecretDigest)}},
      {"download Login speaks the same words",
       true,
       {},
       connectAndLogin("secret"),
       {"\x03" + Req("Active") + LoginReq("alice", CSecretDigest)}},
      {"Login after a refused Active logs in on a new connection",
       false,
       refuseFirstActive,
       connectAndLogin("secret"),
       {"\x02" + Req("Active"), "\x02" + LoginReq("alice", CSecretDigest)}},
      {"Login with an empty password sends the digest of no bytes",
       false,
       {},
       connectAndLogin(""),
       {"\x02" + Req("Active") + LoginReq("alice", CEmptyDigest)}},
      {"Login without a connection connects and sends no Active",
       false,
       {},
       [](TServiceSocket& s, const TFakeServer& server) {
         // Only the address is set, so Login has to open the connection itself. A connection made
         // within Login is known to be fresh, and the expected bytes go from the flag straight to
         // the login.
         s.SetHost("127.0.0.1");
         s.SetPort(server.Port());
         return s.Login("alice", "secret");
       },
       {"\x02" + LoginReq("alice", CSecretDigest)}},
      {"ReconnectAndLogin on a live session only probes",
       false,
       {},
       [](TServiceSocket& s, const TFakeServer& server) {
         // The third call finds the session answering its probe, so it adds one Active and no
         // second Login.
         return ConnectTo(s, server) && s.Login("alice", "secret") && s.ReconnectAndLogin();
       },
       {"\x02" + Req("Active") + LoginReq("alice", CSecretDigest) + Req("Active")}},
      {"CreateDir on a dropped connection logs in again with the kept credentials",
       false,
       dropAfterLogin,
       [](TServiceSocket& s, const TFakeServer& server) {
         // Waiting for the close matters: without it CreateDir could run before the server had
         // dropped the connection, and the number of connections would depend on timing.
         if (!ConnectTo(s, server) || !s.Login("alice", "secret") || !server.WaitForClose(0)) {
           return false;
         }
         // CreateDir belongs to the upload socket and not to the base. The reference cast throws
         // std::bad_cast on any other type, so a row that uses it must have Download set to false.
         return dynamic_cast<TUploadSocket&>(s).CreateDir("root", "new");
       },
       {"\x02" + Req("Active") + LoginReq("alice", CSecretDigest),
        "\x02" + Req("Active") + LoginReq("alice", CSecretDigest) +
            Req("CreateDir", {"ParentDir=root\r", "DirName=new\r"})}},
      {"download FileList takes its name from the download table",
       true,
       {},
       [](TServiceSocket& s, const TFakeServer& server) {
         // No login comes first, so this also shows that a listing on a session without
         // credentials sends its probe and then the request, with no Login between them.
         TStrings files;
         return ConnectTo(s, server) && s.FileList("in", files);
       },
       {"\x03" + Req("Active") + Req("FileList", {"DirName=in\r"})}},
      {"upload Dir",
       false,
       {},
       [](TServiceSocket& s, const TFakeServer& server) {
         TStrings dirs;
         return ConnectTo(s, server) && s.Dir("/", dirs);
       },
       {"\x02" + Req("Active") + Req("Dir", {"ParentDir=/\r"})}},
  };
  // Each row gets its own server and socket, so connection numbers start again at 0 and no
  // credentials carry over. The server is declared before the socket and therefore outlives it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(c.Handler);
    const std::unique_ptr<TServiceSocket> socket = MakeSocket(c.Download);
    EXPECT_TRUE(c.Action(*socket, server)) << socket->LastError();
    ExpectConnections(server, c.Connections);
  }
}

// Our programs' policy: a session that answered a moment ago (or has just connected) is
// not asked whether it is alive; a listing that finds it dead before its answer began is
// sent once more on a new session, and one whose answer broke off is not.
TEST(ServiceSessionWire, WhenQuietAsksNoSessionThatHasJustAnswered) {
  const TFakeServer::THandler dropAfterLogin = [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    reply.Close = ARequest.Connection == 0 && ARequest.Command == "Login";
    return reply;
  };
  // The connection ends after the listing was received but before any answer byte. That is the one
  // failure here after which a listing may be repeated; connection 1 then answers normally.
  const TFakeServer::THandler dropTheFirstListing = [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    if (ARequest.Connection == 0 && ARequest.Command == "Dir") {
      reply = {};
      reply.Close = true; // not a byte of an answer
    }
    return reply;
  };
  // Six bytes do arrive, so the answer has begun and the listing must fail instead of being
  // repeated. The handler acts on every connection, so a wrong repeat would not be hidden by a
  // good answer.
  const TFakeServer::THandler breakOffTheListing = [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0", "Item=a"});
    if (ARequest.Command == "Dir") {
      reply.Send.resize(6); // the length words, cut short
      reply.Close = true;
    }
    return reply;
  };
  // Clearing the reply and stalling leaves the client with an open connection and nothing to read,
  // so only its own read time-out ends the wait. This is kept apart from a close, since a time-out
  // must not lead to a new connection.
  const TFakeServer::THandler silentOnTheListing = [](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    if (ARequest.Command == "Dir") {
      reply = {};
      reply.Stall = true;
    }
    return reply;
  };
  const std::string login = LoginReq("alice", CSecretDigest);
  const std::string dir = Req("Dir", {"ParentDir=/\r"});
  // Every row expects its login without an Active before it, which is the visible difference from
  // the default policy in the test above.
  const struct {
    const char* Name;
    TFakeServer::THandler Handler;
    bool ClosedBeforeTheListing; // the client may see the end before it sends
    bool Succeeds;
    std::vector<std::string> Connections;
  } cases[] = {
      {"connect, login and a listing: three requests, no probe",
       {},
       false,
       true,
       {"\x02" + login + dir}},
      {"a connection seen closed is replaced before the listing",
       dropAfterLogin,
       true,
       true,
       {"\x02" + login, "\x02" + login + dir}},
      {"a listing that found the connection dead goes once more on a new one",
       dropTheFirstListing,
       false,
       true,
       {"\x02" + login + dir, "\x02" + login + dir}},
      {"a listing whose answer broke off is not sent again",
       breakOffTheListing,
       false,
       false,
       {"\x02" + login + dir}},
      {"a silent server costs one time-out, not a second connection",
       silentOnTheListing,
       false,
       false,
       {"\x02" + login + dir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(c.Handler);
    TUploadSocket socket;
    // The policy has to be set before Login, because under the default one the login would already
    // send a probe and no expected string would match.
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    // Bounds the silent row to about a second of waiting; the other rows end by an answer or a
    // close.
    socket.SetReadTimeoutMS(1000);
    ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret")) << socket.LastError();
    // Only the row that drops after the login waits here. In the row that drops the first listing
    // the close is caused by the listing itself, so waiting before it would never be satisfied.
    if (c.ClosedBeforeTheListing) {
      ASSERT_TRUE(server.WaitForClose(0));
    }
    TStrings dirs;
    EXPECT_EQ(socket.Dir("/", dirs), c.Succeeds) << socket.LastError();
    ExpectConnections(server, c.Connections);
    // The count catches an extra connection even if nothing was sent on it, which matters most for
    // the two rows that must not reconnect.
    EXPECT_EQ(server.ConnectionCount(), static_cast<int>(c.Connections.size()));
  }
}

// The trace sees every request and what became of it, and never the password's digest.
TEST(ServiceSession, TheTraceSeesEachRequestAndItsAnswerButNoSecret) {
  // Gives each kind of outcome once: Login succeeds, Dir is refused and FileList gets no answer.
  // 33554433 is 0x02000001, the code whose text is "Directory Not Exist".
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return TFakeServer::Reply({"Code=33554433", "Message=no such directory"});
    }
    if (ARequest.Command == "FileList") {
      TFakeReply silent;
      silent.Stall = true;
      return silent;
    }
    return TFakeServer::Reply({"Code=0"});
  });
  std::vector<std::string> events;
  // Starts true and is and-ed with each answer's check, so one negative duration makes it false
  // for good.
  bool tookTime = true;
  TUploadSocket socket;
  socket.SetProbePolicy(TProbePolicy::WhenQuiet);
  socket.SetReadTimeoutMS(300);
  // The hook writes to locals by reference. They are declared before the socket, so they are still
  // alive whenever it calls the hook, its destruction included.
  socket.SetTraceHook([&](const TTraceEvent& AEvent) {
    std::string text;
    switch (AEvent.Kind) {
    case TTraceEvent::TKind::Request:
      text = "> " + std::string(AEvent.Command);
      for (const std::string& line : *AEvent.Lines) {
        text += " " + line;
      }
      break;
    case TTraceEvent::TKind::Answer:
      text = "< " + std::string(AEvent.Command) + " " + std::to_string(AEvent.Code);
      tookTime = tookTime && AEvent.Took >= TClock::duration::zero();
      break;
    case TTraceEvent::TKind::NoAnswer:
      text = "! " + std::string(AEvent.Command) + " " + std::string(AEvent.Reason);
      break;
    }
    events.push_back(text);
  });
  ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
  TStrings listing;
  EXPECT_FALSE(socket.Dir("gone", listing));
  EXPECT_FALSE(socket.FileList("slow", listing));
  // The order proves that each request is traced before its outcome, and the missing Active that
  // no probe was sent. The password line is masked as a whole value. LastError is read after the
  // final call, so it holds the text of the FileList failure.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "> Login UserName=alice Password=***",
                        "< Login 0",
                        "> Dir ParentDir=gone",
                        "< Dir 33554433",
                        "> FileList DirName=slow",
                        "! FileList " + socket.LastError(),
                    }));
  EXPECT_TRUE(tookTime);
  // Searches for the digest itself as well, so a leak through any other line or through a failure
  // reason is caught and not just a change in the masked text.
  for (const std::string& event : events) {
    EXPECT_EQ(event.find(CSecretDigest), std::string::npos) << event;
  }
}

TEST(ServiceSession, OnlyASuccessfulLoginReplacesTheKeptCredentials) {
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Login" && FindValue(ARequest.Lines, "UserName") == "bob") {
      return TFakeServer::Reply({"Code=7", "Message=bad password"});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  TUploadSocket socket;

  // Nothing to connect to yet: the login fails at its connect and sends nothing.
  EXPECT_FALSE(socket.Login("alice", "secret"));
  EXPECT_EQ(socket.LastError(), "A Host is required");
  EXPECT_EQ(socket.User(), "");

  ASSERT_TRUE(ConnectTo(socket, server));
  ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
  // The login is tried on alice's open connection, after a probe. The error text is the text for
  // code 7, a colon and the server's message, while the kept user and password must stay alice's.
  EXPECT_FALSE(socket.Login("bob", "wrong"));
  EXPECT_EQ(socket.LastError(), "User or Password error: bad password");
  EXPECT_EQ(socket.LastErrorKind(), TFailureKind::LoginRefused);
  EXPECT_EQ(socket.User(), "alice");
  EXPECT_EQ(socket.Password(), "secret");

  // The kept pair, not the refused one, is what a repaired session logs in with.
  socket.Disconnect();
  // Spoils the current time-out on purpose. No read time-out was configured, so the repair must
  // put back the default of 60000 ms; were the 5 ms kept, a slow answer would fail the login.
  socket.SetTimeOutMS(5);
  ASSERT_TRUE(socket.ReconnectAndLogin()) << socket.LastError();
  EXPECT_EQ(socket.TimeOutMS(), 60000u);
  // The first connection carries both logins, the refused one included. The second carries alice's
  // alone, which shows that the pair used for the repair is the last one the server accepted.
  ExpectConnections(server, {"\x02" + Req("Active") + LoginReq("alice", CSecretDigest) +
                                 Req("Active") + LoginReq("bob", CWrongDigest),
                             "\x02" + Req("Active") + LoginReq("alice", CSecretDigest)});

  // An empty password is a valid one to keep: it replaces "secret" together with the user name and
  // is not taken to mean that no password was given.
  ASSERT_TRUE(socket.Login("carol", "")) << socket.LastError();
  EXPECT_EQ(socket.User(), "carol");
  EXPECT_EQ(socket.Password(), "");
}

TEST(ServiceSession, AConfiguredReadTimeOutOutlivesTheSessionRepairs) {
  // The session restores its read time-out before each probe; a configured one is what it
  // restores, so a silent server is given up on after it, not after a minute.
  TFakeServer server([](const TFakeRequest& ARequest) {
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    reply.Stall = ARequest.Command == "Dir";
    if (reply.Stall) {
      reply.Send.clear();
    }
    return reply;
  });
  TUploadSocket socket;
  socket.SetReadTimeoutMS(200);
  ASSERT_TRUE(ConnectTo(socket, server));
  ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
  // The login has already run a probe by now, so a value still at 200 shows that the restore used
  // the configured time-out and not the default.
  EXPECT_EQ(socket.TimeOutMS(), 200u);
  TStrings listing;
  // The limit of 10 seconds lies far above the 200 ms expected, to allow for a slow machine, and
  // far below the 60 seconds that the default would take. The steady clock keeps changes of the
  // system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(socket.Dir("", listing));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(socket.LastError(), "Read timed out.");
  EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Network);
}

// Runs every request twice, once with the repair and once without, and expects the two byte
// streams to differ by exactly one Active.
TEST(ServiceSession, RequestsProbeFirstUnlessTheCallerTurnedTheRepairOff) {
  using TRequest = std::function<bool(TUploadSocket&)>;
  const struct {
    const char* Name;
    TRequest Request;
    std::string Bytes;
  } requests[] = {
      {"Dir",
       [](TUploadSocket& s) {
         TStrings out;
         return s.Dir("a", out);
       },
       Req("Dir", {"ParentDir=a\r"})},
      {"FileList",
       [](TUploadSocket& s) {
         TStrings out;
         return s.FileList("a", out);
       },
       Req("FileList", {"DirName=a\r"})},
      {"CreateDir", [](TUploadSocket& s) { return s.CreateDir("a", "b"); },
       Req("CreateDir", {"ParentDir=a\r", "DirName=b\r"})},
      {"DeleteDir", [](TUploadSocket& s) { return s.DeleteDir("a", "b"); },
       Req("DeleteDir", {"ParentDir=a\r", "DirName=b\r"})},
      {"DeleteFile", [](TUploadSocket& s) { return s.DeleteFile("a", {"f"}); },
       Req("DeleteFile", {"DirName=a\r", "Item=f\r"})},
  };
  // The Active before the login is expected in both modes: the switch governs the requests that
  // follow and not Login, which probes by itself.
  const std::string login = "\x02" + Req("Active") + LoginReq("alice", CSecretDigest);
  for (const auto& r : requests) {
    for (const bool repair : {true, false}) {
      SCOPED_TRACE(std::string(r.Name) + (repair ? ", repair on" : ", repair off"));
      TFakeServer server;
      TUploadSocket socket;
      EXPECT_TRUE(socket.RepairBeforeRequests());
      socket.SetRepairBeforeRequests(repair);
      ASSERT_TRUE(ConnectTo(socket, server));
      ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
      EXPECT_TRUE(r.Request(socket)) << socket.LastError();
      ExpectConnections(server, {login + (repair ? Req("Active") : "") + r.Bytes});
    }
  }

  // Without the repair a dropped connection is the request's failure, not a silent reconnect.
  TFakeServer server([](const TFakeRequest& ARequest) {
    // Closes after a login on any connection. A hidden reconnect would therefore log in, be
    // dropped again and raise the connection count checked at the end.
    TFakeReply reply = TFakeServer::Reply({"Code=0"});
    reply.Close = ARequest.Command == "Login";
    return reply;
  });
  TUploadSocket socket;
  socket.SetRepairBeforeRequests(false);
  ASSERT_TRUE(ConnectTo(socket, server));
  ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
  // The close must have happened before CreateDir is sent, or the request could still reach the
  // server and the test would depend on timing.
  ASSERT_TRUE(server.WaitForClose(0));
  EXPECT_FALSE(socket.CreateDir("a", "b"));
  EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Network);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// ---- Listings ------------------------------------------------------------------------------

TEST(ServiceSessionListing, ItemsAreTakenFromTheResponse) {
  // Only FileList turns the separator into "=", and only the first in an item: "a", 0x01, "b",
  // 0x01, "c" becomes "a=b", 0x01, "c". A name with its own "=" is left as it is, so "a=b.txt"
  // with size 5 gives "a=b.txt=5". An item without a separator gets no "=".
  const std::string sep = "\x01"; // the server's separator inside a file-list item
  const TStrings separated = {"Code=0", "Item=report.txt" + sep + "1024",
                              "Item=a" + sep + "b" + sep + "c", "Item=plain",
                              "Item=a=b.txt" + sep + "5"};
  const struct {
    const char* Name;
    bool FileList; // else Dir
    TStrings Answer;
    bool Result;
    TStrings Out; // the output list afterwards; it holds "stale" before the call
    std::string LastError;
  } cases[] = {
      {"Item in any letter case",
       true,
       {"Code=0", "Item=a", "ITEM=b", "item=c", "iTeM=d"},
       true,
       {"a", "b", "c", "d"},
       ""},
      {"a blank makes another name",
       true,
       {"Code=0", "Item =x", " Item=y", "Items=z", "Item=w"},
       true,
       {"w"},
       ""},
      {"lines without = have no name",
       false,
       {"Code=0", "Item", "Itemv", "Item=v"},
       true,
       {"v"},
       ""},
      {"values are untrimmed and may be empty",
       false,
       {"Code=0", "Item= sp ", "Item="},
       true,
       {" sp ", ""},
       ""},
      {"FileList joins at the first 0x01 only",
       true,
       separated,
       true,
       {"report.txt=1024", "a=b" + sep + "c", "plain", "a=b.txt=5"},
       ""},
      {"Dir keeps 0x01",
       false,
       separated,
       true,
       {"report.txt" + sep + "1024", "a" + sep + "b" + sep + "c", "plain", "a=b.txt" + sep + "5"},
       ""},
      {"no items empties the list", true, {"Code=0"}, true, {}, ""},
      {"a refused Dir leaves the list alone",
       false,
       {"Code=33554433", "Message=no such dir", "Item=x"},
       false,
       {"stale"},
       "Directory Not Exist: no such dir"},
      {"a refused FileList leaves the list alone",
       true,
       {"Code=33554433", "Message=no such dir", "Item=x"},
       false,
       {"stale"},
       "Directory Not Exist: no such dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The socket probes before the listing by default, so the row's answer has to be held back for
    // the request that follows the Active.
    TFakeServer server(AnswerAfterActive(TFakeServer::Reply(c.Answer)));
    TUploadSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    // The old entry tells three results apart: a successful listing replaces it, a successful
    // listing without items removes it, and a refused one leaves it in place even when the refusal
    // carries an Item line.
    TStrings out = {"stale"};
    EXPECT_EQ(c.FileList ? socket.FileList("in", out) : socket.Dir("in", out), c.Result);
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(socket.LastError(), c.LastError);
  }
}

// ---- Result code texts ---------------------------------------------------------------------

TEST(ServiceSessionErrorCodes, ServiceTextsLeaveLastErrorCodeAlone) {
  // These eight codes are the service's own. The table below holds the neighbours on both sides,
  // 0x02000000 and 0x02000009, which must fall through to the base lookup and come back as
  // hexadecimal text.
  const struct {
    uint32_t Code;
    const char* Text;
  } serviceCodes[] = {
      {0x02000001, "Directory Not Exist"},     {0x02000002, "Create Directory Failed"},
      {0x02000003, "Delete Directory Failed"}, {0x02000004, "File Not Exist"},
      {0x02000005, "File In Useing"},          {0x02000006, "Not Open File"},
      {0x02000007, "Delete File Failed"},      {0x02000008, "File Size Error"},
  };
  const struct {
    uint32_t Code;
    const char* Text;
  } baseCodes[] = {
      {0x02000009, "0x02000009"},
      {0x02000000, "0x02000000"},
      {7, "User or Password error"},
      {0, "0x00000000"},
  };
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::unique_ptr<TServiceSocket> socket = MakeSocket(download);
    // Looking up a base code also stores it as the last error code. This call plants the 3 that
    // the service lookups must leave unchanged, so they have to run before the base codes, each of
    // which overwrites it.
    ASSERT_EQ(socket->GetErrorCodeString(3), "Packet Format Error");
    for (const auto& c : serviceCodes) {
      SCOPED_TRACE(c.Code);
      EXPECT_EQ(socket->GetErrorCodeString(c.Code), c.Text);
      EXPECT_EQ(socket->LastErrorCode(), 3u);
    }
    for (const auto& c : baseCodes) {
      SCOPED_TRACE(c.Code);
      EXPECT_EQ(socket->GetErrorCodeString(c.Code), c.Text);
      EXPECT_EQ(socket->LastErrorCode(), c.Code);
    }
  }
}

// ---- Batches: many requests in flight on one session ---------------------------------------

namespace batch {

// Lists each directory by its own name: "Dir" gives "<dir>.d", "FileList" "<dir>.f" of 7
// bytes; a directory named "gone" is refused.
TFakeReply ListByName(const TFakeRequest& ARequest) {
  // Login and any probe simply succeed, so the same handler serves a whole session and not just
  // its listings.
  if (ARequest.Command != "Dir" && ARequest.Command != "FileList") {
    return TFakeServer::Reply({"Code=0"});
  }
  // The two commands name the directory under different keys. A request without the key counts as
  // an empty name and is still answered.
  std::string dir(
      FindValue(ARequest.Lines, ARequest.Command == "Dir" ? "ParentDir" : "DirName").value_or(""));
  // A carriage return at the end of the value is dropped, or "gone" would not match and the item
  // names would contain it.
  if (!dir.empty() && dir.back() == '\r') {
    dir.pop_back();
  }
  if (dir == "gone") {
    return TFakeServer::Reply({"Code=33554433", "Message=no such directory"});
  }
  // The literal is split before the 7 because a hex escape takes every hex digit that follows:
  // "\x017" would be the single byte 0x17 and not 0x01 and "7". The client turns the separator
  // into "=", so "/a" is listed as "/a.f=7".
  return TFakeServer::Reply({"Code=0", ARequest.Command == "Dir" ? "Item=" + dir + ".d"
                                                                 : "Item=" + dir +
                                                                       ".f\x01"
                                                                       "7"});
}

// Puts the two listings of directory i at 2*i for Dir and 2*i+1 for FileList, and the tests index
// by that rule. Each starts with Ok false and no entries, so a success seen later was set by the
// batch.
std::vector<TListing> BothListingsOf(const std::vector<std::string>& ADirs) {
  std::vector<TListing> listings;
  for (const std::string& dir : ADirs) {
    listings.push_back({TListing::TKind::Dirs, dir, false, {}, {}});
    listings.push_back({TListing::TKind::Files, dir, false, {}, {}});
  }
  return listings;
}

// Must keep the order of BothListingsOf, as the tests compare the bytes of the whole connection
// against this string.
std::string BothRequestsOf(const std::vector<std::string>& ADirs) {
  std::string packets;
  for (const std::string& dir : ADirs) {
    packets += Req("Dir", {"ParentDir=" + dir + "\r"});
    packets += Req("FileList", {"DirName=" + dir + "\r"});
  }
  return packets;
}

// Requests sent ("> ") and answers read ("< "), in the order the client saw them.
struct TTraceLog {
  std::vector<std::string> Events;
  // The hook holds a pointer to this log, so the log must not be moved and must outlive the last
  // request made on the socket. The tests attach it after the login, which keeps the login out of
  // the counts.
  void Attach(TBaseClientSocket& ASocket) {
    ASocket.SetTraceHook([this](const TTraceEvent& AEvent) {
      // Every event but a request is marked as an answer, NoAnswer included, so a request that
      // failed also stops counting as in flight.
      const char* mark = AEvent.Kind == TTraceEvent::TKind::Request ? "> " : "< ";
      Events.push_back(mark + std::string(AEvent.Command));
    });
  }
  // The most requests that were out without an answer at one time.
  size_t MostInFlight() const {
    // Requests add one and answers take one away: "> > < >" gives 1, 2, 1, 2 and a result of 2.
    // The count is unsigned, so an answer whose request was not logged would wrap it to a huge
    // value; the log must be attached while nothing is in flight.
    size_t inFlight = 0;
    size_t most = 0;
    for (const std::string& event : Events) {
      inFlight = event[0] == '>' ? inFlight + 1 : inFlight - 1;
      most = std::max(most, inFlight);
    }
    return most;
  }
};

} // namespace batch

// Every listing of a batch leaves before the first answer is read; the packets are exactly
// those of the listings sent one by one, in the same order, and each answer lands on its own
// listing, a refused one in the middle included.
TEST(ServiceSessionBatch, ListingsGoOutTogetherAndEachAnswerLandsOnItsOwn) {
  TFakeServer server(batch::ListByName);
  TUploadSocket socket;
  socket.SetProbePolicy(TProbePolicy::WhenQuiet);
  ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
  batch::TTraceLog trace;
  trace.Attach(socket);
  // The refused directory stands in the middle, so an answer shifted by one place would show up in
  // the listings after it. ListAll still returns true: a refusal is the result of its own listing
  // and not a failure of the batch.
  const std::vector<std::string> dirs = {"/a", "gone", "/c"};
  std::vector<TListing> listings = batch::BothListingsOf(dirs);
  ASSERT_TRUE(socket.ListAll(listings)) << socket.LastError();

  // Seven requests are due: the login and two listings for each of three directories.
  ASSERT_TRUE(server.WaitForRequests(1 + 2 * dirs.size()));
  ExpectConnections(server,
                    {"\x02" + LoginReq("alice", CSecretDigest) + batch::BothRequestsOf(dirs)});
  EXPECT_EQ(trace.Events, (std::vector<std::string>{"> Dir", "> FileList", "> Dir", "> FileList",
                                                    "> Dir", "> FileList", "< Dir", "< FileList",
                                                    "< Dir", "< FileList", "< Dir", "< FileList"}));
  const struct {
    bool Ok;
    TStrings Entries;
  } expected[] = {{true, {"/a.d"}}, {true, {"/a.f=7"}}, {false, {}},
                  {false, {}},      {true, {"/c.d"}},   {true, {"/c.f=7"}}};
  for (size_t i = 0; i < listings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listings[i].Ok, expected[i].Ok);
    EXPECT_EQ(listings[i].Entries, expected[i].Entries);
    EXPECT_EQ(listings[i].Failure.Kind,
              expected[i].Ok ? TFailureKind::None : TFailureKind::Refused);
  }
  // Index 2 is the Dir listing of "gone". The server's own message has to reach the listing, not
  // just the kind of failure.
  EXPECT_NE(listings[2].Failure.Text.find("no such directory"), std::string::npos);
  EXPECT_FALSE(socket.PipelineFellBack());
}

// A long batch never has more requests out than the window allows, and its answers still
// arrive whole and in order.
TEST(ServiceSessionBatch, ALongBatchKeepsToTheWindow) {
  TFakeServer server(batch::ListByName);
  TDownloadSocket socket;
  socket.SetProbePolicy(TProbePolicy::WhenQuiet);
  ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
  batch::TTraceLog trace;
  trace.Attach(socket);
  std::vector<std::string> dirs;
  // Fifty directories make 100 requests, enough to fill the window and make the client read
  // answers before it can send more.
  for (int i = 0; i < 50; ++i) {
    dirs.push_back("/d" + std::to_string(i));
  }
  std::vector<TListing> listings = batch::BothListingsOf(dirs);
  socket.SetRepairBeforeRequests(false);
  ASSERT_TRUE(socket.ListAll(listings));
  // Equality checks both sides: the limit is never passed, and the window is really filled, which
  // a client sending one request at a time would not do.
  EXPECT_EQ(trace.MostInFlight(), CIRequestWindow);
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_EQ(listings[2 * i + 1].Entries, TStrings{dirs[i] + ".f=7"});
  }
  ExpectConnections(server,
                    {"\x03" + LoginReq("alice", CSecretDigest) + batch::BothRequestsOf(dirs)});
}

// A server that closes after answering the first of several listings: the rest go again on
// a new session, one at a time from then on, and the one that was answered does not.
// Requests that change the server never go twice.
TEST(ServiceSessionBatch, APeerThatClosesMidBatchGetsTheRestOnceOnANewSession) {
  // Any command but Login closes connection 0, and a probe would count as one. The tests below
  // therefore use WhenQuiet, so that the first command after the login is the first of the batch.
  const TFakeServer::THandler closeAfterTheFirst = [](const TFakeRequest& ARequest) {
    TFakeReply reply = batch::ListByName(ARequest);
    reply.Close = ARequest.Connection == 0 && ARequest.Command != "Login";
    return reply;
  };
  const std::string login = "\x02" + LoginReq("alice", CSecretDigest);
  {
    SCOPED_TRACE("listings");
    TFakeServer server(closeAfterTheFirst);
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
    std::vector<TListing> listings = batch::BothListingsOf({"/a", "/b"});
    ASSERT_TRUE(socket.ListAll(listings)) << socket.LastError();
    for (const TListing& listing : listings) {
      EXPECT_TRUE(listing.Ok) << listing.Failure.Text;
    }
    EXPECT_EQ(listings[3].Entries, TStrings{"/b.f=7"});
    // Stops the test here if there was no second connection, since the bytes of connection 1 are
    // read next.
    ASSERT_EQ(server.ConnectionCount(), 2);
    // The second connection carries exactly the listings left unanswered: the last three,
    // or all four when the server's close (with requests unread, a reset) cost the client
    // the first answer too.
    const std::string all = batch::BothRequestsOf({"/a", "/b"});
    // For "/a" and "/b" the batch is Dir /a, FileList /a, Dir /b, FileList /b. Without the
    // answered first one, these three are left, in their old order.
    const std::string rest = Req("FileList", {"DirName=/a\r"}) + batch::BothRequestsOf({"/b"});
    const std::string second = server.Received(1);
    EXPECT_TRUE(second == login + rest || second == login + all) << second;
    // A session that answered and then closed is taken one request at a time from then on;
    // one that closed before it answered anything may only have idled too long.
    EXPECT_EQ(socket.PipelineFellBack(), second == login + rest);
  }
  {
    SCOPED_TRACE("directories to make");
    TFakeServer server(closeAfterTheFirst);
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
    std::vector<TBatchRequest> made;
    // Each directory is the parent of the next, so the order matters. The call fails as a whole,
    // yet it must still fill one entry per directory so that the caller can tell which ones are in
    // doubt.
    EXPECT_FALSE(socket.CreateDirs({{"/", "a"}, {"/a", "b"}, {"/a/b", "c"}}, made));
    ASSERT_EQ(made.size(), 3u);
    // The first was made; whether its answer outran the reset is up to the network.
    EXPECT_EQ(made[0].Failure.Kind, made[0].Answered ? TFailureKind::None : TFailureKind::Network);
    // The server closed after the first request, so these cannot have been answered, and they must
    // be reported as network failures and not as refusals.
    for (size_t i = 1; i < made.size(); ++i) {
      EXPECT_FALSE(made[i].Answered);
      EXPECT_EQ(made[i].Failure.Kind, TFailureKind::Network);
    }
    // A single connection proves that nothing was repeated. Unlike a listing, a directory request
    // may have taken effect although its answer was lost.
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

// The answers of a batch hold no more than the batch allows: one that would take more is
// read past unkept (TooLong), the connection stays in step, and the next request after the
// batch gets its own answer.
TEST(ServiceSessionBatch, AnswersBeyondWhatTheBatchHoldsAreReadPastInStep) {
  const std::string filler(300, 'x');
  // Dir and FileList get different items on purpose: if an unread Dir answer were left on the
  // connection, the FileList at the end would receive the filler instead of "small".
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return TFakeServer::Reply({"Code=0", "Item=" + filler});
    }
    return TFakeServer::Reply({"Code=0", "Item=small"});
  });
  TUploadSocket socket;
  socket.SetProbePolicy(TProbePolicy::WhenQuiet);
  ASSERT_TRUE(ConnectTo(socket, server) && socket.Login("alice", "secret"));
  std::vector<TBatchRequest> batch(4);
  for (TBatchRequest& request : batch) {
    request.Command = "Dir";
    request.Lines = {"ParentDir=/"};
  }
  // Room for two answers of some 330 header bytes, not three.
  ASSERT_TRUE(socket.SendBatch(batch, true, 800));
  // Two answers take about 660 bytes and fit into 800, while a third would bring the total to
  // about 990. An answer over the limit counts as TooLong and not as Answered, and its response
  // stays empty. The batch itself still succeeds.
  const bool expectedHeld[] = {true, true, false, false};
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch[i].Answered, expectedHeld[i]);
    EXPECT_EQ(batch[i].TooLong, !expectedHeld[i]);
    EXPECT_EQ(batch[i].Response.empty(), !expectedHeld[i]);
  }
  TStrings files;
  // Runs on the same connection right after the skipped answers. Getting "small" with the
  // connection count still at 1 shows that they were read to their exact end and that no reconnect
  // covered up a lost position.
  ASSERT_TRUE(socket.FileList("/", files)) << socket.LastError();
  EXPECT_EQ(files, TStrings{"small"});
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// ---- A login sent ahead of the first request ---------------------------------------------

namespace ahead {

// The answer to "Dir" names what it answers; every other request is granted.
TFakeReply ListingAnswer(const TFakeRequest& ARequest) {
  return ARequest.Command == "Dir" ? TFakeServer::Reply({"Code=0", "Item=a", "Item=b"})
                                   : TFakeServer::Reply({"Code=0"});
}

// A server that answers the login with ALogin, but only once the client's next bytes are in
// (or 5 s passed): whether the next request left before that answer is in the record.
TFakeServer::THandler HoldingTheLogin(TFakeReply ALogin) {
  ALogin.WaitForNextMS = 5000;
  return [ALogin](const TFakeRequest& ARequest) {
    return ARequest.Command == "Login" ? ALogin : ListingAnswer(ARequest);
  };
}

// Each request as it left ("> Dir"), each answer with the request it was paired with, its
// code and its lines ("< Dir 0 Item=a"), and a request that got none ("! Dir").
struct TPairs {
  std::vector<std::string> Events;
  void Attach(TBaseClientSocket& ASocket) {
    ASocket.SetTraceHook([this](const TTraceEvent& AEvent) {
      std::string text(AEvent.Command);
      switch (AEvent.Kind) {
      case TTraceEvent::TKind::Request:
        text = "> " + text;
        break;
      case TTraceEvent::TKind::Answer:
        text = "< " + text + " " + std::to_string(AEvent.Code);
        for (const std::string& line : *AEvent.Lines) {
          if (!line.starts_with("Code=") && !line.starts_with("[")) {
            text += " " + line;
          }
        }
        break;
      case TTraceEvent::TKind::NoAnswer:
        text = "! " + text;
        break;
      }
      Events.push_back(text);
    });
  }
};

} // namespace ahead

// The login and the first request leave together; the request's read takes the login's
// answer first. Whatever becomes of the login is that read's failure, told apart from one of
// the request by FailedAtGate, and only a granted login lets the request's own answer count.
TEST(ServiceSessionAhead, TheFirstRequestRidesOnTheLoginsRoundTrip) {
  const std::string login = LoginReq("alice", CSecretDigest);
  const std::string dir = Req("Dir", {"ParentDir=/\r"});
  TFakeReply closed;
  closed.Close = true;
  TFakeReply silent;
  silent.Stall = true;
  // Length words that contradict each other: no packet of the rules.
  const TFakeReply broken{std::string("\x04\x00\x00\x00\x10\x00\x00\x00", 8)};
  const struct {
    const char* Name;
    TFakeReply Login;
    uint32_t ReadTimeoutMS;
    bool Listed;
    TFailureKind Kind;
    std::string Error; // the start of LastError
    std::vector<std::string> Trace;
    // The server reads on after the login's answer (it saw the listing arrive either way).
    bool ReadsOn = true;
  } cases[] = {
      {"granted: the listing gets its own answer",
       TFakeServer::Reply({"Code=0", "Message=welcome"}),
       10000,
       true,
       TFailureKind::None,
       "",
       {"> Login", "> Dir", "< Login 0 Message=welcome", "< Dir 0 Item=a Item=b"}},
      {"refused: the listing fails as the login, its answer unread",
       TFakeServer::Reply({"Code=7", "Message=bad password"}),
       10000,
       false,
       TFailureKind::LoginRefused,
       "User or Password error: bad password",
       {"> Login", "> Dir", "< Login 7 Message=bad password"}},
      {"closed before the login's answer",
       closed,
       10000,
       false,
       TFailureKind::Network,
       "",
       {"> Login", "> Dir", "! Login"},
       false},
      {"silent after the login",
       silent,
       300,
       false,
       TFailureKind::Network,
       "",
       {"> Login", "> Dir", "! Login"},
       false},
      {"a login answer that breaks the packet rules",
       broken,
       10000,
       false,
       TFailureKind::Protocol,
       "",
       {"> Login", "> Dir", "! Login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(ahead::HoldingTheLogin(c.Login));
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    socket.SetReadTimeoutMS(c.ReadTimeoutMS);
    ahead::TPairs trace;
    trace.Attach(socket);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.LoginAhead("alice", "secret")) << socket.LastError();
    EXPECT_TRUE(socket.GatePending());
    TStrings dirs = {"stale"};
    EXPECT_EQ(socket.Dir("/", dirs), c.Listed) << socket.LastError();

    // Both packets on one connection, the listing before any answer went out.
    ExpectConnections(server, {"\x02" + login + (c.ReadsOn ? dir : "")});
    const std::vector<TFakeRequest> requests = server.Requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].Command, "Login");
    EXPECT_TRUE(requests[0].NextBeforeAnswer) << "the listing waited for the login's answer";
    EXPECT_EQ(trace.Events, c.Trace);
    EXPECT_FALSE(socket.GatePending());
    if (c.Listed) {
      EXPECT_EQ(dirs, (TStrings{"a", "b"}));
      EXPECT_FALSE(socket.FailedAtGate());
      EXPECT_TRUE(socket.Clean()) << "the session stays in step for its next request";
    } else {
      EXPECT_EQ(dirs, TStrings{"stale"});
      EXPECT_TRUE(socket.FailedAtGate());
      EXPECT_EQ(socket.LastErrorKind(), c.Kind) << socket.LastError();
      EXPECT_TRUE(socket.LastError().starts_with(c.Error)) << socket.LastError();
      // Whatever the server says after a failed login answers nothing that was asked.
      EXPECT_FALSE(socket.GetConnected());
      EXPECT_FALSE(socket.Clean());
    }
    EXPECT_EQ(socket.User(), "alice");
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

// Clean reads a login answer that has come, so that a session kept for later is only taken
// when that answer granted it; one still to come leaves the session clean, its answer for the
// first request's read.
TEST(ServiceSessionAhead, CleanReadsALoginAnswerThatHasCome) {
  TFakeReply unanswered; // nothing written, the connection left open
  const struct {
    const char* Name;
    TFakeReply Login;
    bool Arrives;
    bool Clean;
    bool Pending;
    TFailureKind Kind;
  } cases[] = {
      {"granted", TFakeServer::Reply({"Code=0"}), true, true, false, TFailureKind::None},
      {"refused", TFakeServer::Reply({"Code=7", "Message=bad password"}), true, false, false,
       TFailureKind::LoginRefused},
      {"not answered yet", unanswered, false, true, true, TFailureKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest& ARequest) {
      return ARequest.Command == "Login" ? c.Login : ahead::ListingAnswer(ARequest);
    });
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.LoginAhead("alice", "secret")) << socket.LastError();
    ASSERT_TRUE(server.WaitForRequests(1));
    if (c.Arrives) {
      ASSERT_TRUE(test::AnswerArrived(socket));
    }
    EXPECT_EQ(socket.Clean(), c.Clean);
    EXPECT_EQ(socket.GatePending(), c.Pending);
    EXPECT_EQ(socket.FailedAtGate(), c.Kind != TFailureKind::None);
    EXPECT_EQ(socket.LastErrorKind(), c.Kind) << socket.LastError();
    EXPECT_EQ(socket.GetConnected(), c.Clean);
    if (c.Clean && !c.Pending) {
      // The answer read was the login's: the listing's own comes next.
      TStrings dirs;
      EXPECT_TRUE(socket.Dir("/", dirs)) << socket.LastError();
      EXPECT_EQ(dirs, (TStrings{"a", "b"}));
      EXPECT_TRUE(socket.Clean());
    }
  }
}

// One login ahead at a time, and only on the connection it went out on.
TEST(ServiceSessionAhead, ALoginAheadBelongsToItsConnection) {
  // A new connection owes no answer to the old one's login: the listing reads its own.
  {
    SCOPED_TRACE("connected again");
    TFakeServer server(ahead::ListingAnswer);
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    socket.SetReadTimeoutMS(2000);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.LoginAhead("alice", "secret"));
    ASSERT_TRUE(ConnectTo(socket, server));
    EXPECT_FALSE(socket.GatePending());
    TStrings dirs;
    EXPECT_TRUE(socket.Dir("/", dirs)) << socket.LastError();
    EXPECT_EQ(dirs, (TStrings{"a", "b"}));
    ExpectConnections(server, {"\x02" + LoginReq("alice", CSecretDigest),
                               "\x02" + Req("Dir", {"ParentDir=/\r"})});
  }
  // A second login while the first one's answer is to come would leave two answers for one
  // read: it is refused before it leaves, and the first one's user stays.
  {
    SCOPED_TRACE("a second login ahead");
    TFakeServer server;
    TUploadSocket socket;
    socket.SetProbePolicy(TProbePolicy::WhenQuiet);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.LoginAhead("alice", "secret"));
    EXPECT_FALSE(socket.LoginAhead("bob", "wrong"));
    EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Local);
    EXPECT_EQ(socket.User(), "alice");
    EXPECT_TRUE(socket.GatePending());
    EXPECT_TRUE(socket.PassGate()) << socket.LastError();
    EXPECT_FALSE(socket.GatePending());
    ExpectConnections(server, {"\x02" + LoginReq("alice", CSecretDigest)});
  }
}

// A refused login sent ahead is refused once: neither the probe that read its answer nor a
// later request's repair sends the same user and password again, whatever the probe policy.
// A login of the caller's own lifts that.
TEST(ServiceSessionAhead, ARefusedLoginIsNotSentAgain) {
  const std::string active = Req("Active");
  const std::string dir = Req("Dir", {"ParentDir=/\r"});
  const std::string bob = LoginReq("bob", CWrongDigest);
  const struct {
    const char* Name;
    TProbePolicy Policy;
    bool Refused;
    std::string Wire; // of the first connection
  } cases[] = {
      {"probing before every request, granted", TProbePolicy::BeforeEveryRequest, false,
       "\x02" + active + bob + active + dir},
      {"probing before every request, refused", TProbePolicy::BeforeEveryRequest, true,
       "\x02" + active + bob + active},
      {"probing when quiet, granted", TProbePolicy::WhenQuiet, false, "\x02" + bob + dir},
      {"probing when quiet, refused", TProbePolicy::WhenQuiet, true, "\x02" + bob + dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest& ARequest) {
      if (ARequest.Command == "Login" && c.Refused &&
          FindValue(ARequest.Lines, "UserName") == "bob") {
        return TFakeServer::Reply({"Code=7", "Message=bad password"});
      }
      return ahead::ListingAnswer(ARequest);
    });
    TUploadSocket socket;
    socket.SetProbePolicy(c.Policy);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.LoginAhead("bob", "wrong")) << socket.LastError();
    TStrings dirs;
    EXPECT_EQ(socket.Dir("/", dirs), !c.Refused) << socket.LastError();
    EXPECT_EQ(socket.FailedAtGate(), c.Refused);
    if (!c.Refused) {
      ExpectConnections(server, {c.Wire});
      continue;
    }
    EXPECT_EQ(socket.LastErrorKind(), TFailureKind::LoginRefused) << socket.LastError();
    // The next request finds the session closed; its repair would log in as bob again.
    EXPECT_FALSE(socket.CreateDir("/", "new"));
    EXPECT_EQ(socket.LastErrorKind(), TFailureKind::LoginRefused) << socket.LastError();
    ExpectConnections(server, {c.Wire});

    ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
    EXPECT_TRUE(socket.Dir("/", dirs)) << socket.LastError();
    EXPECT_EQ(dirs, (TStrings{"a", "b"}));
    EXPECT_EQ(server.ConnectionCount(), 2);
  }
}

} // namespace
} // namespace ostrell
