#pragma once

// The transfer queue and the tree helpers against the reference server, running in-process on
// an ephemeral port of 127.0.0.1 and serving a scratch directory.

#include "jobs/JobFixtures.h"
#include "ostrell/jobs/TransferQueue.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "server/ServerTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace ostrell::test {

// Every wait of these tests is bounded by this much.
inline constexpr int CQueueWaitMS = 20000;

// The server with its root and a local scratch directory, and queue settings that reach it.
class QueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(FRoot);
    std::filesystem::create_directories(FLocal);
    FServer = std::make_unique<server::test::TRunningServer>(FRoot);
  }

  TQueueSettings Settings() const {
    TQueueSettings settings;
    settings.Server = "127.0.0.1";
    settings.Port = FServer->Port();
    settings.UserName = server::test::CUser;
    settings.Password = server::test::CPassword;
    settings.PacketSize = 4096;
    settings.AttemptCount = 2;
    settings.AttemptIntervalMS = 1000;
    settings.RetryPolicy.RetryOnlyTransient = true;
    settings.RetryPolicy.NoCountdownAfterLastAttempt = true;
    settings.ReadTimeoutMS = 10000;
    settings.ConnectTimeoutMS = 10000;
    return settings;
  }

  // A logged-in client of the server.
  template <typename TSocket> std::unique_ptr<TSocket> Session() const {
    auto socket = std::make_unique<TSocket>();
    EXPECT_TRUE(socket->Connect("127.0.0.1", FServer->Port()) &&
                socket->Login(server::test::CUser, server::test::CPassword))
        << socket->LastError();
    return socket;
  }

  // Runs the queue until it is idle.
  static void Run(TTransferQueue& AQueue) {
    AQueue.Start();
    ASSERT_TRUE(AQueue.WaitUntilIdle(CQueueWaitMS));
  }

  // Connections the server has accepted so far: each of the queue's logs in, once.
  size_t Connections() const {
    size_t count = 0;
    for (const std::string& line : FServer->LogLines()) {
      if (line.find(" Login -> 0 ") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  TTempDir FDir;
  std::filesystem::path FRoot = FDir.Path() / "root";
  std::filesystem::path FLocal = FDir.Path() / "local";
  TFakeJobClock FClock;
  std::unique_ptr<server::test::TRunningServer> FServer;
};

} // namespace ostrell::test
