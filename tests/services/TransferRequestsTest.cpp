/*
 * Drives the download and upload sockets against a fake server and compares the request bytes it
 * receives, and the results the callers get, with expected values. Most tests are tables: for each
 * row a loop starts a new server, connects a new socket, makes the call, then compares the return
 * value, the out-parameter and the error state. The server's handler picks its answer from the
 * command or the connection number, so the order of requests on the wire decides what the client
 * reads. Out-parameters that are compared start at a value no answer announces, so one left
 * untouched can be told from one that was written.
 */
#include "ostrell/platform/Exception.h"
#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "services/ServiceTestSupport.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ostrell {
namespace {

using test::AnswerAfterActive;
using test::ClosedPort;
using test::ConnectTo;
using test::ExpectConnections;
using test::Req;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;

// Looks only at what the server has recorded so far and does not wait, so ask after the client
// call that might have sent the command has returned.
bool Sent(const TFakeServer& AServer, std::string_view ACommand) {
  // The list is taken once into a local because both iterators below must come from the same
  // container.
  const std::vector<TFakeRequest> requests = AServer.Requests();
  return std::any_of(requests.begin(), requests.end(),
                     [&](const TFakeRequest& ARequest) { return ARequest.Command == ACommand; });
}

// ---- Download, Upload and Eof on the wire -------------------------------------------------

TEST(TransferRequestsWire, RequestsAreByteExactAndLeaveTheSessionAlone) {
  // One handler serves all rows. A download is answered by two responses in a single reply,
  // acceptance first and size second; Upload and Eof get one response.
  const auto handler = [](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Download") {
      return TFakeReply{TFakeServer::Response({"Code=0"}) +
                        TFakeServer::Response({"Code=0", "FileSize=10"})};
    }
    // Upload needs the FileSize line, since converting a missing one throws. Eof succeeds with the
    // same answer, so it needs no branch of its own.
    return TFakeServer::Reply({"Code=0", "FileSize=0"});
  };
  // Calls take the base class so that both socket types fit in one table. The Download flag must
  // agree with the cast inside Call: a dynamic_cast of a reference to the wrong type throws
  // std::bad_cast.
  const struct {
    const char* Name;
    bool Download;
    std::function<bool(TServiceSocket&)> Call;
    std::string Request;
  } cases[] = {
      {"Download from 0 in packets of 131072", true,
       [](TServiceSocket& s) {
         // The size is not compared in this test, only the return value and the bytes sent.
         int64_t size = -1;
         return dynamic_cast<TDownloadSocket&>(s).Download("dir", "f.bin", 0, 131072, size);
       },
       Req("Download",
           {"DirName=dir\r", "FileName=f.bin\r", "FileSize=0\r", "PacketSize=131072\r"})},
      {"Download past 4 GiB with the largest packet size", true,
       [](TServiceSocket& s) {
         int64_t size = -1;
         // Both numbers sit at 32-bit edges. An offset cut to 32 bits would go out as 705032704
         // (5000000000 - 4294967296), and a packet size printed as signed would go out as -1.
         return dynamic_cast<TDownloadSocket&>(s).Download("d", "f", 5000000000, 4294967295u, size);
       },
       Req("Download",
           {"DirName=d\r", "FileName=f\r", "FileSize=5000000000\r", "PacketSize=4294967295\r"})},
      {"Upload passes names as they stand", false,
       [](TServiceSocket& s) {
         int64_t position = -1;
         // The name holds an equals sign itself, so the line has two of them, and the name is
         // neither quoted nor escaped.
         return dynamic_cast<TUploadSocket&>(s).Upload("a dir", "x=y.txt", position);
       },
       Req("Upload", {"DirName=a dir\r", "FileName=x=y.txt\r"})},
      {"Eof of 0", false, [](TServiceSocket& s) { return dynamic_cast<TUploadSocket&>(s).Eof(0); },
       Req("Eof", {"FileSize=0\r"})},
      {"Eof of a negative size keeps its sign", false,
       [](TServiceSocket& s) { return dynamic_cast<TUploadSocket&>(s).Eof(-42); },
       Req("Eof", {"FileSize=-42\r"})},
      {"Eof of the largest size", false,
       [](TServiceSocket& s) {
         // This is 2^63 - 1. A detour through double would round it up to 9223372036854775808, so
         // the digits show that the size stays an integer all the way.
         return dynamic_cast<TUploadSocket&>(s).Eof(std::numeric_limits<int64_t>::max());
       },
       Req("Eof", {"FileSize=9223372036854775807\r"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(handler);
    std::unique_ptr<TServiceSocket> socket;
    // The socket type also decides the first byte on the connection, 3 for a download socket and 2
    // for an upload socket. The expected bytes are built from the same flag.
    if (c.Download) {
      socket = std::make_unique<TDownloadSocket>();
    } else {
      socket = std::make_unique<TUploadSocket>();
    }
    ASSERT_TRUE(ConnectTo(*socket, server));
    EXPECT_TRUE(c.Call(*socket)) << socket->LastError();
    // No probe and no login go first: these requests must stay on the caller's connection.
    ExpectConnections(server, {(c.Download ? "\x03" : "\x02") + c.Request});
  }
}

// ---- Answers to Download and Upload --------------------------------------------------------

TEST(TransferRequestsAnswer, DownloadTakesTheSizeFromTheSecondResponse) {
  const std::string ok = TFakeServer::Response({"Code=0"});
  const struct {
    const char* Name;
    // The second value in a reply's braces, where given, makes the server close the connection
    // after writing the bytes.
    TFakeReply Reply;
    // Compared only in rows that expect no exception; in the others the false is a filler.
    bool Result;
    // Stays 42 after a refusal, a lost connection or a failed conversion: the caller's variable is
    // written only once a valid size has been read.
    int64_t FileSize; // 42 before the call
    std::string LastError;
    std::string Raised; // message of the EConvertError, when one is expected
  } cases[] = {
      {"size announced", {ok + TFakeServer::Response({"Code=0", "FileSize=10"})}, true, 10, "", ""},
      {"nothing to come", {ok + TFakeServer::Response({"Code=0", "FileSize=0"})}, true, 0, "", ""},
      {"a size in the first response is not the one",
       {TFakeServer::Response({"Code=0", "FileSize=77"}) +
        TFakeServer::Response({"Code=0", "FileSize=10"})},
       true,
       10,
       "",
       ""},
      // The server closes after its one answer: a client that went on to read a second
      // response would end with the closed connection's text instead.
      {"first response refused",
       {TFakeServer::Response({"Code=33554436", "Message=gone"}), true},
       false,
       42,
       "File Not Exist: gone",
       ""},
      {"second response refused",
       {ok + TFakeServer::Response({"Code=33554438", "Message=cannot open"})},
       false,
       42,
       "Not Open File: cannot open",
       ""},
      {"closed before the second response",
       {ok, true},
       false,
       42,
       "Connection Closed Gracefully.",
       ""},
      {"no FileSize", {ok + ok}, false, 42, "", "\"\" is an invalid integer"},
      {"FileSize not a number",
       {ok + TFakeServer::Response({"Code=0", "FileSize=12.5"})},
       false,
       42,
       "",
       "\"12.5\" is an invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest&) { return c.Reply; });
    TDownloadSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    int64_t size = 42;
    bool result = false;
    std::string raised;
    // Only the conversion error is caught, so an exception of another type still fails the test.
    try {
      result = socket.Download("dir", "f.bin", 0, 8192, size);
    } catch (const EConvertError& e) {
      raised = e.what();
    }
    // An empty text stands for no exception, so this one comparison finds both a missing throw and
    // an unexpected one.
    EXPECT_EQ(raised, c.Raised);
    if (c.Raised.empty()) {
      EXPECT_EQ(result, c.Result);
    }
    EXPECT_EQ(size, c.FileSize);
    EXPECT_EQ(socket.LastError(), c.LastError);
    // Exactly one request: no probe goes ahead of the download, and a refusal or a closed
    // connection does not make the client send it again.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// A windowed download's answers are read in their exact forms: one that has the other's form,
// a payload, or a refusal where a grant belongs, shows the stream out of step, and the
// session is closed; a refusal of the request itself is its answer, with the mark behind it.
TEST(TransferRequestsAnswer, AWindowedDownloadTakesOnlyAnswersInTheirForms) {
  const std::string ok = TFakeServer::Response({"Code=0"});
  // The announced 3 matches the length of the "abc" payload that the granted rows send after it.
  const std::string announce = TFakeServer::Response({"Code=0", "FileSize=3"});
  const std::string refused = TFakeServer::Response({"Code=33554436", "Message=gone"});
  const struct {
    const char* Name;
    std::string Answers; // to the "Download"; the mark is answered as the case says
    std::string Mark;
    bool Answered;
    TFailureKind Kind; // of the failure, when not answered
    // False also in the last row, where the download itself goes through and only the mark has the
    // wrong form.
    bool MarkStands;   // after the data (or the refusal)
  } cases[] = {
      {"in step", ok + announce + TFakeServer::Response({"Code=0"}, "abc"), ok, true,
       TFailureKind::None, true},
      {"refused, the mark behind it", refused, ok, false, TFailureKind::Refused, true},
      {"the acceptance announces", announce + announce, ok, false, TFailureKind::Protocol, false},
      {"the acceptance carries a payload", TFakeServer::Response({"Code=0"}, "x") + announce, ok,
       false, TFailureKind::Protocol, false},
      {"no announcement", ok + ok, ok, false, TFailureKind::Protocol, false},
      {"a refusal where the announcement belongs", ok + refused, ok, false, TFailureKind::Protocol,
       false},
      {"the mark announces", ok + announce + TFakeServer::Response({"Code=0"}, "abc"), announce,
       true, TFailureKind::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The mark reaches the server as a request other than "Download", so the handler can tell the
    // two apart by command and give each its own answer.
    TFakeServer server([&](const TFakeRequest& ARequest) {
      return TFakeReply{ARequest.Command == "Download" ? c.Answers : c.Mark};
    });
    TDownloadSocket socket;
    std::vector<std::string> trace;
    // Keeps only the answer events, as command and code, for example "Download 33554436" for the
    // refused row.
    socket.SetTraceHook([&](const TTraceEvent& AEvent) {
      if (AEvent.Kind == TTraceEvent::TKind::Answer) {
        trace.push_back(std::string(AEvent.Command) + " " + std::to_string(AEvent.Code));
      }
    });
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.SendWindowed("dir", "f.bin", 0, 8192));
    int64_t size = -1;
    // Takes the acceptance and then the announcement. With a refusal there is no second answer to
    // take, and the next thing in the stream is the mark's answer.
    const bool answered = socket.ReadDownloadAnswers(size);
    EXPECT_EQ(answered, c.Answered);
    if (!answered) {
      EXPECT_EQ(socket.LastErrorKind(), c.Kind) << socket.LastError();
    }
    // After an answer out of form the connection is closed, so there is neither data nor a mark
    // left to read and the row ends here.
    if (c.Kind == TFailureKind::Protocol) {
      EXPECT_FALSE(socket.GetConnected());
      continue;
    }
    if (answered) {
      EXPECT_EQ(size, 3);
      // Answers arrive in the order of the stream, so the data has to be taken before the mark.
      // Skipping this would make ReadMark meet the "abc" packet instead. A refused download has no
      // data to take.
      int32_t length = 0;
      ASSERT_TRUE(socket.RecvData(length));
      EXPECT_EQ(length, 3);
    }
    EXPECT_EQ(socket.ReadMark(), c.MarkStands);
    if (c.MarkStands) {
      // The trace pairs both answers of a granted download with it, and the mark's with
      // "Active"; the refusal stays what LastFailure tells.
      const std::vector<std::string> expected =
          answered ? std::vector<std::string>{"Download 0", "Download 0", "Active 0"}
                   : std::vector<std::string>{"Download 33554436", "Active 0"};
      EXPECT_EQ(trace, expected);
      EXPECT_EQ(socket.LastErrorKind(), c.Kind);
    } else {
      // The mark was answered with a FileSize line where a bare acceptance belongs, so a session
      // that was fine up to here now reports a protocol failure.
      EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Protocol);
    }
  }
}

// Unlike a download, an upload gets its code and its position in one response.
TEST(TransferRequestsAnswer, UploadTakesThePositionFromTheResponse) {
  const struct {
    const char* Name;
    // The refused row carries FileSize=700 and still leaves the position at 123: the code is
    // judged before the position is used. A number must fill the whole value, so "7x" is rejected
    // rather than read as 7.
    TStrings Answer;
    bool Result;
    int64_t Position; // 123 before the call
    std::string LastError;
    std::string Raised; // message of the EConvertError, when one is expected
  } cases[] = {
      {"whole file", {"Code=0", "FileSize=0"}, true, 0, "", ""},
      {"continue at 700", {"Code=0", "FileSize=700"}, true, 700, "", ""},
      {"key in another letter case", {"Code=0", "fileSIZE=700"}, true, 700, "", ""},
      {"past 4 GiB", {"Code=0", "FileSize=5000000000"}, true, 5000000000, "", ""},
      {"refused",
       {"Code=33554437", "Message=busy", "FileSize=700"},
       false,
       123,
       "File In Useing: busy",
       ""},
      {"no FileSize", {"Code=0"}, false, 123, "", "\"\" is an invalid integer"},
      {"FileSize not a number",
       {"Code=0", "FileSize=7x"},
       false,
       123,
       "",
       "\"7x\" is an invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest&) { return TFakeServer::Reply(c.Answer); });
    TUploadSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    int64_t position = 123;
    bool result = false;
    std::string raised;
    try {
      result = socket.Upload("dir", "f.bin", position);
    } catch (const EConvertError& e) {
      raised = e.what();
    }
    // Checked before the result, because after a throw the result is still the false it started
    // with and says nothing about the call.
    EXPECT_EQ(raised, c.Raised);
    if (c.Raised.empty()) {
      EXPECT_EQ(result, c.Result);
    }
    EXPECT_EQ(position, c.Position);
    EXPECT_EQ(socket.LastError(), c.LastError);
  }
}

// ---- Directory and file management -----------------------------------------------------------

TEST(TransferRequestsManagement, RequestsFollowAProbeOnTheSameConnection) {
  const struct {
    const char* Name;
    std::function<bool(TUploadSocket&)> Call;
    // Holds the request alone; the flag byte and the probe before it are added when the bytes are
    // compared.
    std::string Request;
    TStrings Answer;
    bool Result;
    std::string LastError;
  } cases[] = {
      {"CreateDir",
       [](TUploadSocket& s) { return s.CreateDir("root", "new"); },
       Req("CreateDir", {"ParentDir=root\r", "DirName=new\r"}),
       {"Code=0"},
       true,
       ""},
      {"DeleteDir",
       [](TUploadSocket& s) { return s.DeleteDir("root", "old"); },
       Req("DeleteDir", {"ParentDir=root\r", "DirName=old\r"}),
       {"Code=0"},
       true,
       ""},
      {"DeleteFile of no files",
       [](TUploadSocket& s) { return s.DeleteFile("in", {}); },
       Req("DeleteFile", {"DirName=in\r"}),
       {"Code=0"},
       true,
       ""},
      {"DeleteFile of two files in order",
       [](TUploadSocket& s) {
         // Each file becomes an Item line of its own, in list order, after the directory. An empty
         // list therefore sends just the DirName line.
         return s.DeleteFile("in", {"a.txt", "b.txt"});
       },
       Req("DeleteFile", {"DirName=in\r", "Item=a.txt\r", "Item=b.txt\r"}),
       {"Code=0"},
       true,
       ""},
      {"DeleteFile sends an entry with = unchanged",
       [](TUploadSocket& s) { return s.DeleteFile("in", {"x=y"}); },
       Req("DeleteFile", {"DirName=in\r", "Item=x=y\r"}),
       {"Code=0"},
       true,
       ""},
      {"refused DeleteFile",
       [](TUploadSocket& s) { return s.DeleteFile("in", {"a.txt"}); },
       Req("DeleteFile", {"DirName=in\r", "Item=a.txt\r"}),
       {"Code=33554439", "Message=locked"},
       false,
       "Delete File Failed: locked"},
      {"refused CreateDir",
       [](TUploadSocket& s) { return s.CreateDir("root", "new"); },
       Req("CreateDir", {"ParentDir=root\r", "DirName=new\r"}),
       {"Code=33554434", "Message=exists"},
       false,
       "Create Directory Failed: exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The probe is accepted in every row, the refused ones included, so a refusal can come only
    // from the request itself.
    TFakeServer server(AnswerAfterActive(TFakeServer::Reply(c.Answer)));
    TUploadSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    EXPECT_EQ(c.Call(socket), c.Result);
    EXPECT_EQ(socket.LastError(), c.LastError);
    // The single entry also demands a single connection: an answered probe must not lead to a
    // reconnect.
    ExpectConnections(server, {"\x02" + Req("Active") + c.Request});
  }
}

// The server accepts the first login and then drops the connection, so CreateDir has to repair the
// session before it may send anything. Each row breaks one step of that repair, the reconnect or
// the login after it, and CreateDir must then report that step's error.
TEST(TransferRequestsManagement, AFailedRepairSendsNoCreateDir) {
  const struct {
    const char* Name;
    bool RefuseSecondLogin; // else the reconnect itself fails
    std::string LastError;
    // A refused reconnect never reaches this server, which leaves 1; a refused login needs an
    // established second connection, which makes 2.
    int Connections;
  } cases[] = {
      {"reconnect refused", false, "Socket Error # 111\r\nConnection refused.", 1},
      {"login refused after the reconnect", true, "User or Password error: no more", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server([&](const TFakeRequest& ARequest) {
      // Everything but a login succeeds here, so a CreateDir that slipped through would return
      // true and fail the test.
      if (ARequest.Command != "Login") {
        return TFakeServer::Reply({"Code=0"});
      }
      // Connections count from 0, so this is the original session and any later login belongs to
      // the repair.
      if (ARequest.Connection == 0) {
        TFakeReply drop = TFakeServer::Reply({"Code=0"});
        drop.Close = true;
        return drop;
      }
      return TFakeServer::Reply({"Code=7", "Message=no more"});
    });
    TUploadSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.Login("alice", "secret")) << socket.LastError();
    // Without this wait CreateDir could start while the old connection is still open, and the
    // outcome would depend on timing.
    ASSERT_TRUE(server.WaitForClose(0));
    if (!c.RefuseSecondLogin) {
      // The first connection is already gone, so the new port matters only to the reconnect, which
      // then finds no listener.
      socket.SetPort(ClosedPort());
    }
    EXPECT_FALSE(socket.CreateDir("root", "new"));
    EXPECT_EQ(socket.LastError(), c.LastError);
    EXPECT_EQ(server.ConnectionCount(), c.Connections);
    EXPECT_FALSE(Sent(server, "CreateDir"));
  }
}

// A line break inside a value would end its line early, and the rest would pass for a line
// of the sender's choosing: "x" CR "Item=y" deletes y as well. No such request leaves.
TEST(TransferRequestsWire, ALineBreakInAValueNeverLeaves) {
  const struct {
    const char* Name;
    std::function<bool(TServiceSocket&)> Call;
  } cases[] = {
      {"an item with CR",
       [](TServiceSocket& s) {
         return dynamic_cast<TUploadSocket&>(s).DeleteFile("sub", {"x\rItem=y"});
       }},
      {"an item with LF",
       [](TServiceSocket& s) {
         return dynamic_cast<TUploadSocket&>(s).DeleteFile("", {"nosuch\nItem=victim"});
       }},
      {"a directory with LF",
       [](TServiceSocket& s) {
         // Let through, this value would put a second FileName line into the request, ahead of the
         // real one.
         int64_t position = 0;
         return dynamic_cast<TUploadSocket&>(s).Upload("sub\nFileName=keep2", "name", position);
       }},
      {"a name with CR LF",
       [](TServiceSocket& s) {
         return dynamic_cast<TUploadSocket&>(s).CreateDir("", "bad\r\nname");
       }},
      {"a listing with NUL",
       [](TServiceSocket& s) {
         // The length is given because a string built from the bare literal would end at the NUL
         // and hold just "a".
         TStrings out;
         return s.Dir(std::string("a\0b", 3), out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server;
    TUploadSocket socket;
    // With the repair on, a probe would go out first and the server would hold more than the flag
    // byte.
    socket.SetRepairBeforeRequests(false);
    ASSERT_TRUE(ConnectTo(socket, server));
    EXPECT_FALSE(c.Call(socket));
    // The failure is the client's own, found before sending, and not an answer from the server.
    EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Local);
    EXPECT_TRUE(socket.LastError().starts_with("Invalid request: the value of \""))
        << socket.LastError();
    // The flag byte, and nothing after it.
    ExpectConnections(server, {"\x02"});
    EXPECT_TRUE(socket.Clean());
  }
}

// A listing carries every name in its answer's header: one beyond the limit of other answers
// comes through; any other answer that long is a broken packet.
TEST(TransferRequestsWire, AListingMayBeLongerThanAnyOtherAnswer) {
  // Serves only to measure: it adds up the lengths of the Item lines so the loop knows when to
  // stop.
  std::string items;
  TStrings lines = {"Code=0"};
  const std::string name(250, 'n');
  // 17 MiB is 17825792 bytes, above the limit of 16777216 that the last check names. The count
  // leaves out the line separators, so the real answer is longer still.
  while (items.size() < 17u * 1024 * 1024) {
    // The running number keeps the names distinct. The control character is added as a separate
    // literal because "\x011" would be read as one hex escape that takes in the digit.
    lines.push_back("Item=" + name + std::to_string(lines.size()) + "\x01" + "1");
    items += lines.back();
  }
  const std::string answer = TFakeServer::Response(lines);
  // The listing and the upload get the very same bytes, so the difference in outcome comes from
  // the client's limit for each kind of answer.
  TFakeServer server([&](const TFakeRequest& ARequest) {
    return ARequest.Command == "Active" ? TFakeServer::Reply({"Code=0"}) : TFakeReply{answer};
  });
  TUploadSocket socket;
  socket.SetRepairBeforeRequests(false);
  ASSERT_TRUE(ConnectTo(socket, server));
  TStrings files;
  ASSERT_TRUE(socket.FileList("", files)) << socket.LastError();
  // One less than the lines sent, as Code=0 is the status and not an entry.
  EXPECT_EQ(files.size(), lines.size() - 1);
  int64_t position = 0;
  EXPECT_FALSE(socket.Upload("", "x", position));
  EXPECT_EQ(socket.LastErrorKind(), TFailureKind::Protocol);
  EXPECT_TRUE(socket.LastError().ends_with("is above the limit of 16777216")) << socket.LastError();
}

} // namespace
} // namespace ostrell
