#pragma once

// What the service-client tests share: request bytes, connecting to the fake server, and
// checking what reached it.

#include "net/Packet.h"
#include "ostrell/services/ServiceSocket.h"
#include "support/FakeServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrell::test {

// The exact bytes of a request packet without payload.
inline std::string Req(std::string_view ACommand, const TStrings& ALines = {}) {
  std::string packet;
  Packet::BuildRequest(packet, ACommand, &ALines, "");
  return packet;
}

inline bool ConnectTo(TServiceSocket& ASocket, const TFakeServer& AServer) {
  return ASocket.Connect("127.0.0.1", AServer.Port());
}

// A server that accepts "Active" and gives every other request the same answer.
inline TFakeServer::THandler AnswerAfterActive(const TFakeReply& AAnswer) {
  return [AAnswer](const TFakeRequest& ARequest) {
    return ARequest.Command == "Active" ? TFakeServer::Reply({"Code=0"}) : AAnswer;
  };
}

// Waits, within a bound, until bytes wait unread on the client's connection: an answer the
// server wrote has reached it.
inline bool AnswerArrived(TBaseClientSocket& ASocket) {
  for (int i = 0; i < 500 && ASocket.Client()->Clean(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ASocket.Client()->Clean();
}

// Waits until the server holds at least the expected connections and bytes, then compares.
inline void ExpectConnections(const TFakeServer& AServer,
                              const std::vector<std::string>& AExpected) {
  ASSERT_TRUE(AServer.WaitUntil([&] {
    if (AServer.ConnectionCount() < static_cast<int>(AExpected.size())) {
      return false;
    }
    for (size_t i = 0; i < AExpected.size(); ++i) {
      if (AServer.Received(static_cast<int>(i)).size() < AExpected[i].size()) {
        return false;
      }
    }
    return true;
  })) << "the server did not receive what was expected in time";
  EXPECT_EQ(AServer.ConnectionCount(), static_cast<int>(AExpected.size()));
  for (size_t i = 0; i < AExpected.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(AServer.Received(static_cast<int>(i)), AExpected[i]);
  }
}

} // namespace ostrell::test
