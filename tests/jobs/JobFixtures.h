#pragma once

#include "jobs/DownloadPartial.h"
#include "ostrell/jobs/filetransopera.h"
#include "ostrell/platform/MainThread.h"
#include "support/FakeServer.h"
#include "support/TestFiles.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace ostrell::test {

// Pumps the main thread until APredicate holds or AMilliseconds pass.
inline bool PumpUntil(const std::function<bool()>& APredicate, int AMilliseconds = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    MainThread::CheckSynchronize(10);
  }
  return true;
}

// Fills a job as the facade would, for one attempt with no pause after it.
inline void PrepareJob(TWebSocketThread& AJob, uint16_t APort, const std::string& ASource,
                       const std::string& ATarget, uint32_t APacketSize = 131072) {
  AJob.SetServer("127.0.0.1");
  AJob.SetPort(APort);
  AJob.SetUserName("abc");
  AJob.SetPassword("secret");
  AJob.SetPacketSize(APacketSize);
  AJob.SetSourceDir(ExtractFileDir(ASource));
  AJob.SetSourceFileName(ASource);
  AJob.SetTargetDir(ExtractFileDir(ATarget));
  AJob.SetTargetFileName(ATarget);
  AJob.SetAttemptCount(1);
  AJob.SetAttemptIntervalMS(0);
}

// Where a job filled by PrepareJob keeps its partial of ASource ("dir/name") for ATarget.
inline std::string PartialOf(uint16_t APort, const std::string& ASource,
                             const std::string& ATarget) {
  return PartialPath(ATarget, PartialFileName("127.0.0.1", APort, "abc", ASource));
}

// Puts AContent in place as that partial, as an interrupted download leaves it.
inline void WritePartial(uint16_t APort, const std::string& ASource, const std::string& ATarget,
                         const std::string& AContent) {
  const std::string path = PartialOf(APort, ASource, ATarget);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, AContent);
}

// A job clock whose pauses take no time: each Sleep moves its time on instead, unless the
// job was asked to stop. It counts what the job slept, so a test can check the pauses.
class TFakeJobClock final : public IJobClock {
public:
  TClock::time_point Now() override {
    std::lock_guard lock(FMutex);
    return FNow;
  }
  bool Sleep(int AMilliseconds, TEvent& AInterrupt) override {
    if (AInterrupt.WaitFor(0) == TWaitResult::wrSignaled) {
      return false;
    }
    std::lock_guard lock(FMutex);
    FNow += std::chrono::milliseconds(AMilliseconds);
    FSleptMS += AMilliseconds;
    return true;
  }
  void Advance(int AMilliseconds) {
    std::lock_guard lock(FMutex);
    FNow += std::chrono::milliseconds(AMilliseconds);
  }
  int64_t SleptMS() {
    std::lock_guard lock(FMutex);
    return FSleptMS;
  }

private:
  std::mutex FMutex;
  TClock::time_point FNow = TClock::now();
  int64_t FSleptMS = 0;
};

using ostrell::test::ClosedPort;
using ostrell::test::RandomBytes;
using ostrell::test::ReadFile;
using ostrell::test::TTempDir;
using ostrell::test::WriteFile;

// The upload service as far as a job uses it: every session request succeeds, "Upload"
// answers AFilePosition, data packets get no answer, "Eof" succeeds.
inline TFakeServer::THandler UploadService(int64_t AFilePosition) {
  return [AFilePosition](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Data") {
      return TFakeReply{};
    }
    if (ARequest.Command == "Upload") {
      return TFakeServer::Reply({"Code=0", "FileSize=" + std::to_string(AFilePosition)});
    }
    return TFakeServer::Reply({"Code=0"});
  };
}

// The download service: "Download" is answered twice, the second time announcing
// AAnnounced bytes, then APackets follow as data packets; ACloseAfter ends the connection.
inline TFakeServer::THandler DownloadService(int64_t AAnnounced, std::vector<std::string> APackets,
                                             bool ACloseAfter = false, bool AStall = false) {
  return [=](const TFakeRequest& ARequest) {
    if (ARequest.Command != "Download") {
      return TFakeServer::Reply({"Code=0"});
    }
    std::string bytes = TFakeServer::Response({"Code=0"}) +
                        TFakeServer::Response({"Code=0", "FileSize=" + std::to_string(AAnnounced)});
    for (const auto& p : APackets) {
      bytes += TFakeServer::Response({"Code=0"}, p);
    }
    return TFakeReply{bytes, ACloseAfter, AStall};
  };
}

// The payload sizes of the data packets the server received, in order.
inline std::vector<size_t> DataSizes(const TFakeServer& AServer) {
  std::vector<size_t> sizes;
  for (const auto& r : AServer.Requests()) {
    if (r.Command == "Data") {
      sizes.push_back(r.Payload.size());
    }
  }
  return sizes;
}

inline std::string DataBytes(const TFakeServer& AServer) {
  std::string bytes;
  for (const auto& r : AServer.Requests()) {
    if (r.Command == "Data") {
      bytes += r.Payload;
    }
  }
  return bytes;
}

inline const TFakeRequest* FindRequest(const std::vector<TFakeRequest>& ARequests,
                                       const std::string& ACommand) {
  for (const auto& r : ARequests) {
    if (r.Command == ACommand) {
      return &r;
    }
  }
  return nullptr;
}

inline std::string LineValue(const TFakeRequest& ARequest, const std::string& AName) {
  return std::string(FindValue(ARequest.Lines, AName).value_or("(missing)"));
}

} // namespace ostrell::test
