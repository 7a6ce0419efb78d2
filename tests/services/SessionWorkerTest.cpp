#include "ostrell/services/SessionWorker.h"

#include "ostrell/services/UploadSocket.h"
#include "services/ServiceTestSupport.h"
#include "support/FakeServer.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ostrell {
namespace {

using test::Req;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using namespace std::chrono_literals;

using TWorker = TSessionWorker<TUploadSocket>;

std::unique_ptr<TUploadSocket> SocketWithTrace(std::vector<std::thread::id>& ATracedOn) {
  auto socket = std::make_unique<TUploadSocket>();
  socket->SetProbePolicy(TProbePolicy::WhenQuiet);
  socket->SetReadTimeoutMS(30000);
  socket->SetTraceHook(
      [&ATracedOn](const TTraceEvent&) { ATracedOn.push_back(std::this_thread::get_id()); });
  return socket;
}

// Work runs in the order it was given, on the worker's one thread, every exchange there
// too; results and what a piece of work throws come back through its future.
TEST(SessionWorker, RunsTheWorkInOrderOnItsOwnThread) {
  TFakeServer server([](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return TFakeServer::Reply(
          {"Code=0", "Item=" + std::string(FindValue(ARequest.Lines, "ParentDir").value_or(""))});
    }
    return TFakeServer::Reply({"Code=0"});
  });
  std::vector<std::thread::id> tracedOn;
  TWorker worker(SocketWithTrace(tracedOn));

  auto login = worker.Submit([&](TUploadSocket& ASocket, std::stop_token) {
    return ASocket.Connect("127.0.0.1", server.Port()) && ASocket.Login("alice", "pw");
  });
  std::vector<std::future<TStrings>> listings;
  for (const char* dir : {"a", "b", "c"}) {
    listings.push_back(worker.Submit([dir](TUploadSocket& ASocket, std::stop_token) {
      TStrings entries;
      EXPECT_TRUE(ASocket.Dir(dir, entries)) << ASocket.LastError();
      return entries;
    }));
  }
  auto made = worker.Submit(
      [](TUploadSocket& ASocket, std::stop_token) { return ASocket.CreateDir("a", "new"); });
  auto thrown = worker.Submit([](TUploadSocket&, std::stop_token) -> int {
    throw std::runtime_error("the work's own failure");
  });
  auto workerId =
      worker.Submit([](TUploadSocket&, std::stop_token) { return std::this_thread::get_id(); });

  EXPECT_TRUE(login.get());
  EXPECT_EQ(listings[0].get(), TStrings{"a"});
  EXPECT_EQ(listings[1].get(), TStrings{"b"});
  EXPECT_EQ(listings[2].get(), TStrings{"c"});
  EXPECT_TRUE(made.get());
  EXPECT_THROW(thrown.get(), std::runtime_error);
  const std::thread::id id = workerId.get();
  EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_FALSE(tracedOn.empty());
  for (const auto& traced : tracedOn) {
    EXPECT_EQ(traced, id); // no thread per request
  }
  // One connection, the requests in the order given, no probe on a session that just answered.
  ASSERT_EQ(server.ConnectionCount(), 1);
  std::vector<std::string> commands;
  for (const TFakeRequest& request : server.Requests()) {
    commands.push_back(request.Command);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"Login", "Dir", "Dir", "Dir", "CreateDir"}));
}

// One stop, from the worker's owner or from the token the worker was made with, wakes a
// request blocked on a server that never answers at once, although the read time-out is
// long; the work that waited behind it ends without going to the server, and so does work
// given after the stop.
TEST(SessionWorker, OneStopWakesTheBlockedRequestAndEndsTheRest) {
  for (bool byCallersToken : {false, true}) {
    SCOPED_TRACE(byCallersToken ? "the caller's token" : "RequestStop");
    TFakeServer server([](const TFakeRequest& ARequest) {
      TFakeReply reply = TFakeServer::Reply({"Code=0"});
      if (ARequest.Command == "Dir") {
        reply = {}; // never answered
        reply.Stall = true;
      }
      return reply;
    });
    std::vector<std::thread::id> tracedOn;
    std::stop_source caller;
    TWorker worker(SocketWithTrace(tracedOn), caller.get_token());
    const auto list = [](TUploadSocket& ASocket, std::stop_token) {
      TStrings entries;
      const bool ok = ASocket.Dir("x", entries);
      return std::make_pair(ok, ASocket.LastErrorKind());
    };
    auto login = worker.Submit([&](TUploadSocket& ASocket, std::stop_token) {
      return ASocket.Connect("127.0.0.1", server.Port()) && ASocket.Login("alice", "pw");
    });
    auto blocked = worker.Submit(list);
    auto waiting = worker.Submit(list);
    ASSERT_TRUE(login.get());
    ASSERT_TRUE(server.WaitForRequests(2)); // the login and the first listing
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    const auto stopped = std::chrono::steady_clock::now();
    if (byCallersToken) {
      caller.request_stop();
    } else {
      worker.RequestStop();
    }
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(blocked.get(), std::make_pair(false, TFailureKind::Cancelled));
    EXPECT_EQ(waiting.get(), std::make_pair(false, TFailureKind::Cancelled));
    EXPECT_TRUE(worker.StopRequested());

    auto after = worker.Submit([&](TUploadSocket& ASocket, std::stop_token AToken) {
      EXPECT_TRUE(AToken.stop_requested());
      return ASocket.Connect("127.0.0.1", server.Port());
    });
    EXPECT_FALSE(after.get());
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

} // namespace
} // namespace ostrell
