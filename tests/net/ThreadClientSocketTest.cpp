/*
 * Checks the calls that run an exchange away from the caller, or on the caller's own thread when
 * the socket is told to. Either way the bytes sent, the results and the error texts must be the
 * same. By default the progress and speed reports arrive on the main thread, so a caller on a
 * worker needs the main thread to pump its dispatcher meanwhile. A data request reads a first
 * response, a second one announcing FileSize, and then data packets until that many bytes have
 * arrived.
 */
#include "ostrell/net/ThreadClientSocket.h"

#include "net/Packet.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/protocol/DefineUnit.h"
#include "support/FakeServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

namespace ostrell {
namespace {

using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;

using TPairs = std::vector<std::pair<int64_t, int64_t>>;

bool ConnectTo(TBaseClientSocket& ASocket, const TFakeServer& AServer) {
  ASocket.SetHost("127.0.0.1");
  ASocket.SetPort(AServer.Port());
  return ASocket.Connect(sfDownload);
}

// Runs AFn on a worker thread while this (the main) thread pumps the built-in dispatcher,
// as the command-line tool does.
template <typename TFn> auto OnWorker(TFn AFn) {
  // The result is written before done is set and read only after the join, so it needs no lock.
  // Its type must have a default value.
  decltype(AFn()) result{};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = AFn();
    done = true;
    // Ends the dispatcher's current wait, so the loop sees done at once.
    MainThread::Wake();
  });
  for (int i = 0; i < 1000 && !done.load(); ++i) {
    MainThread::CheckSynchronize(10);
  }
  worker.join();
  return result;
}

TEST(ControlCommandThread, PutsTheSameBytesOnTheWireAsADirectExchange) {
  // Covers a line with CR, one without and one with an empty value, which must all pass through
  // the thread unchanged.
  const TStrings request = {"ParentDir=a\r", "Odd=no cr", "Empty=\r"};
  std::string direct;
  {
    TFakeServer server;
    TThreadClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.ControlCommand("Dir", &request, nullptr, ""));
    // No waiting is needed: the server has answered, so it has already received the whole request.
    direct = server.Received(0);
  }
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker ? "from a worker thread" : "from the main thread");
    TFakeServer server;
    TThreadClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    const auto call = [&] { return socket.ControlCommandThread("Dir", &request, nullptr, ""); };
    EXPECT_TRUE(fromWorker ? OnWorker(call) : call()) << socket.LastError();
    EXPECT_EQ(server.Received(0), direct);
  }
}

TEST(ControlCommandThread, ResponseListIsReplacedOnSuccessOnly) {
  // Unlike ControlCommand, which hands over the lines of a refused response, this call leaves the
  // caller's list alone unless the exchange succeeds. The "broken" answer is a single byte of a
  // length word followed by the close.
  const struct {
    const char* Name;
    std::string Answer;
    bool Result;
    TStrings Response;
    std::string LastError;
  } cases[] = {
      {"success",
       TFakeServer::Response({"Code=0", "Item=x"}),
       true,
       {"[Response]", "Code=0", "Item=x"},
       ""},
      {"refused",
       TFakeServer::Response({"Code=33554433", "Message=no dir"}),
       false,
       {"old"},
       "0x02000001: no dir"},
      {"broken", "\x05", false, {"old"}, "Connection Closed Gracefully."},
  };
  for (const auto& c : cases)
    for (bool onCaller : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (onCaller ? ", on the calling thread" : ""));
      TFakeServer server([&](const TFakeRequest&) { return TFakeReply{c.Answer, true}; });
      TThreadClientSocket socket;
      socket.SetExchangesOnCallingThread(onCaller);
      ASSERT_TRUE(ConnectTo(socket, server));
      TStrings response = {"old"};
      EXPECT_EQ(socket.ControlCommandThread("Dir", nullptr, &response, ""), c.Result);
      EXPECT_EQ(response, c.Response);
      EXPECT_EQ(socket.LastError(), c.LastError);
      // The flag byte, then a header of 11 + 13 = 24 (0x18) bytes and a total of 28 (0x1C).
      const std::string expected = "\x03" + std::string("\x1C\0\0\0\x18\0\0\0", 8) +
                                   "[Request]\r\nCommand=Dir\r\n"; // no parameter lines
      EXPECT_EQ(server.Received(0), expected);
    }
}

// A socket whose code look-up raises something that is not a std::exception: it escapes the
// exchange inside the background thread.
class TThrowingSocket : public TThreadClientSocket {
public:
  std::string GetErrorCodeString(uint32_t AErrorCode) override {
    if (AErrorCode == 99) {
      // An int is not caught by a handler for std::exception, so it gets past error handling of
      // that kind. Other codes take the normal path.
      throw 99;
    }
    return TThreadClientSocket::GetErrorCodeString(AErrorCode);
  }
};

// The first call succeeds and the second raises. A result left over from the first must not be
// reported for the second, which has to return false with a text of its own and leave the response
// list untouched.
TEST(ControlCommandThread, AnEscapingExceptionFailsThisCallNotTheLastOne) {
  int call = 0;
  TFakeServer server([&](const TFakeRequest&) {
    return TFakeReply{TFakeServer::Response({++call == 1 ? "Code=0" : "Code=99"})};
  });
  for (bool onCaller : {false, true}) {
    SCOPED_TRACE(onCaller ? "on the calling thread" : "on a thread of its own");
    // One server serves both rounds, so the count starts again to make the first answer of each
    // round a success.
    call = 0;
    TThrowingSocket socket;
    socket.SetExchangesOnCallingThread(onCaller);
    ASSERT_TRUE(ConnectTo(socket, server));
    ASSERT_TRUE(socket.ControlCommandThread("Active", nullptr, nullptr, ""));
    TStrings response = {"old"};
    EXPECT_FALSE(socket.ControlCommandThread("Active", nullptr, &response, ""));
    EXPECT_EQ(socket.LastError(), "Unknown exception in a background exchange");
    EXPECT_EQ(response, TStrings{"old"});
  }
}

// ---- Data requests -----------------------------------------------------------------------

struct TDataCase {
  std::string Second; // the second response
  std::vector<std::string> Payloads;
};

TFakeServer::THandler Streaming(const TDataCase& ACase) {
  // Captures a copy, because callers pass a temporary that is gone by the time a request arrives.
  // The whole stream goes out as the answer to a single request.
  return [ACase](const TFakeRequest&) {
    std::string bytes = TFakeServer::Response({"Code=0"}) + ACase.Second;
    for (const auto& p : ACase.Payloads) {
      bytes += TFakeServer::Response({"Code=0"}, p);
    }
    return TFakeReply{bytes};
  };
}

// Collects the reports for later comparison. The callbacks keep a pointer to this object, so it
// must stay in place while the socket can still report.
struct TRecorder {
  TPairs Progress;
  TPairs Speed;
  void Attach(TThreadClientSocket& ASocket) {
    ASocket.SetOnProgress([this](int64_t ATotal, int64_t AReceived) {
      EXPECT_TRUE(MainThread::IsMainThread());
      Progress.emplace_back(ATotal, AReceived);
    });
    ASocket.SetOnSpeed([this](int64_t ABytes, int64_t AMs) {
      EXPECT_TRUE(MainThread::IsMainThread());
      Speed.emplace_back(ABytes, AMs);
    });
  }
};

// With a size of 0 the loop for data packets is not entered. The server sends none, so an attempt
// to read one would wait for bytes that do not come. One report of (0, 0) is still made.
TEST(RequestDataThread, AnnouncedZeroReadsNoDataPacket) {
  TFakeServer server(Streaming({TFakeServer::Response({"Code=0", "FileSize=0"}), {}}));
  TThreadClientSocket socket;
  ASSERT_TRUE(ConnectTo(socket, server));
  TRecorder recorder;
  recorder.Attach(socket);
  TMemoryStream stream;
  EXPECT_TRUE(socket.RequestDataThread("Download", nullptr, "", stream)) << socket.LastError();
  EXPECT_EQ(recorder.Progress, (TPairs{{0, 0}}));
  EXPECT_TRUE(recorder.Speed.empty());
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(RequestDataThread, WritesWholePacketsAndReportsEach) {
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker ? "from a worker thread" : "from the main thread");
    // After the first packet 200 of 300 bytes are in, so reading goes on; after the second it is
    // 400, which ends it.
    TFakeServer server(Streaming({TFakeServer::Response({"Code=0", "FileSize=300"}), {a, b}}));
    TThreadClientSocket socket;
    ASSERT_TRUE(ConnectTo(socket, server));
    TRecorder recorder;
    recorder.Attach(socket);
    TMemoryStream stream;
    const std::string before(1000, '-');
    stream.Write(before.data(), before.size()); // starts at byte 1000
    const auto call = [&] { return socket.RequestDataThread("Download", nullptr, "", stream); };
    EXPECT_TRUE(fromWorker ? OnWorker(call) : call()) << socket.LastError();
    EXPECT_EQ(stream.Data(), before + a + b); // the last packet goes past 300 and is kept whole
    // On success the stream is rewound to its very start, not to byte 1000 where writing began.
    EXPECT_EQ(stream.Position(), 0);
    // The counts cover received bytes only, without the 1000 already in the stream, and may exceed
    // the announced total.
    EXPECT_EQ(recorder.Progress, (TPairs{{300, 0}, {300, 200}, {300, 400}}));
    for (const auto& [bytes, ms] : recorder.Speed) { // only for packets at least 1 ms in
      EXPECT_TRUE(bytes == 200 || bytes == 400) << bytes;
      EXPECT_GE(ms, 1);
    }
  }
}

TEST(RequestDataThread, FailuresKeepWhatWasWrittenAndSayWhy) {
  // "12k" is refused as a whole rather than read as 12. In the last case 3 of 300 announced bytes
  // arrive and stay in the stream.
  const struct {
    const char* Name;
    TDataCase Case;
    std::string LastError;
    std::string Written;
  } cases[] = {
      {"no FileSize", {TFakeServer::Response({"Code=0"}), {}}, "\"\" is an invalid integer", ""},
      {"FileSize not a number",
       {TFakeServer::Response({"Code=0", "FileSize=12k"}), {}},
       "\"12k\" is an invalid integer",
       ""},
      {"second response refused",
       {TFakeServer::Response({"Code=33554436", "Message=gone"}), {}},
       "0x02000004: gone",
       ""},
      {"connection ends after one packet",
       {TFakeServer::Response({"Code=0", "FileSize=300"}), {"xyz"}},
       "Connection Closed Gracefully.",
       "xyz"},
  };
  for (const auto& c : cases)
    for (bool onCaller : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (onCaller ? ", on the calling thread" : ""));
      auto handler = Streaming(c.Case);
      TFakeServer server([&](const TFakeRequest& ARequest) {
        TFakeReply reply = handler(ARequest);
        // Closing after the reply makes missing data show up as a closed connection instead of a
        // long wait.
        reply.Close = true;
        return reply;
      });
      TThreadClientSocket socket;
      socket.SetExchangesOnCallingThread(onCaller);
      ASSERT_TRUE(ConnectTo(socket, server));
      TMemoryStream stream;
      EXPECT_FALSE(socket.RequestDataThread("Download", nullptr, "", stream));
      EXPECT_EQ(socket.LastError(), c.LastError);
      EXPECT_EQ(stream.Data(), c.Written);
      // After a failure the stream is not rewound; its position stays behind the last byte
      // written.
      EXPECT_EQ(stream.Position(), static_cast<int64_t>(c.Written.size()));
    }
}

// A caller that is a worker of its own runs the exchanges where it is: the requests, the data
// and the reports happen on its thread, and nothing waits for the main thread (which runs no
// dispatcher here at all).
TEST(ExchangesOnCallingThread, RunWhereTheCallerIsWithoutTheMainThread) {
  const std::string a(200, 'a');
  const std::string b(100, 'b');
  TFakeServer server([&](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Download") {
      // The streaming handler is built and called on the spot, so that one server can answer both
      // kinds of command.
      return Streaming({TFakeServer::Response({"Code=0", "FileSize=300"}), {a, b}})(ARequest);
    }
    return TFakeServer::Reply({"Code=0", "Item=x"});
  });
  TThreadClientSocket socket;
  socket.SetExchangesOnCallingThread(true);
  std::vector<std::thread::id> tracedOn;
  // Set before connecting, so an event raised by the connect on the main thread would be recorded
  // too and fail the thread check. The lists need no lock, as they are read only after the join.
  socket.SetTraceHook([&](const TTraceEvent&) { tracedOn.push_back(std::this_thread::get_id()); });
  TPairs progress;
  std::vector<std::thread::id> reportedOn;
  socket.SetOnProgress([&](int64_t ATotal, int64_t AReceived) {
    progress.emplace_back(ATotal, AReceived);
    reportedOn.push_back(std::this_thread::get_id());
  });
  ASSERT_TRUE(ConnectTo(socket, server));

  TStrings response;
  TMemoryStream stream;
  bool listed = false;
  bool downloaded = false;
  std::thread::id caller;
  std::thread worker([&] {
    caller = std::this_thread::get_id();
    listed = socket.ControlCommandThread("Dir", nullptr, &response, "");
    // Uses the same connection as the listing before it, so that answer must have been read to its
    // end.
    downloaded = socket.RequestDataThread("Download", nullptr, "", stream);
  });
  // The main thread is blocked here, so an exchange that handed work to it would never finish.
  worker.join();

  EXPECT_TRUE(listed) << socket.LastError();
  EXPECT_EQ(response, (TStrings{"[Response]", "Code=0", "Item=x"}));
  EXPECT_TRUE(downloaded) << socket.LastError();
  EXPECT_EQ(stream.Data(), a + b);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(progress, (TPairs{{300, 0}, {300, 200}, {300, 300}}));
  // Without this check an empty list would let the loop below pass with nothing compared.
  ASSERT_FALSE(tracedOn.empty());
  for (const auto& id : tracedOn) {
    EXPECT_EQ(id, caller);
  }
  for (const auto& id : reportedOn) {
    EXPECT_EQ(id, caller);
  }
}

} // namespace
} // namespace ostrell
