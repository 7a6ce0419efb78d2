#pragma once

#include "platform/Clock.h"
#include "platform/FileStream.h"
#include "platform/Thread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

class TOstrell;
class TDownloadSocket;
class TUploadSocket;

enum TTransStatus : uint32_t {
  tsWait = 0,
  tsTransporting = 1,
  tsCompleted = 2,
  tsRetransporting = 3,
  tsError = 4,
  tsCancel = 5
};

// One file transfer on its own thread: the retry loop around the one-attempt TransFile of a
// worker, with a countdown between attempts. Everything the job wants shown goes through
// the report hooks, which run on the main thread while the job waits; by default they hand
// the job's state to its facade.
class TWebSocketThread : public TThread {
public:
  explicit TWebSocketThread(TOstrell& AOstrell);
  ~TWebSocketThread() override;

  uint16_t AttemptCount() const { return FAttemptCount; }
  void SetAttemptCount(uint16_t AValue) { FAttemptCount = AValue; }
  uint16_t AttemptIntervalMS() const { return FAttemptIntervalMS; }
  void SetAttemptIntervalMS(uint16_t AValue) { FAttemptIntervalMS = AValue; }
  uint32_t PacketSize() const { return FPacketSize; }
  void SetPacketSize(uint32_t AValue) { FPacketSize = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string AValue) { FPassword = std::move(AValue); }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t AValue) { FPort = AValue; }
  const std::string& Server() const { return FServer; }
  void SetServer(std::string AValue) { FServer = std::move(AValue); }
  const std::string& SourceDir() const { return FSourceDir; }
  void SetSourceDir(std::string AValue) { FSourceDir = std::move(AValue); }
  const std::string& SourceFileName() const { return FSourceFileName; }
  void SetSourceFileName(std::string AValue) { FSourceFileName = std::move(AValue); }
  const std::string& TargetDir() const { return FTargetDir; }
  void SetTargetDir(std::string AValue) { FTargetDir = std::move(AValue); }
  const std::string& TargetFileName() const { return FTargetFileName; }
  void SetTargetFileName(std::string AValue) { FTargetFileName = std::move(AValue); }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string AValue) { FUserName = std::move(AValue); }

  // Read by the hooks on the main thread, or by anyone once the job has ended.
  TTransStatus TransStatus() const { return FTransStatus; }
  const std::string& Information() const { return FInformation; }
  int64_t TotalSize() const { return FTotalSize; }
  int64_t TransSize() const { return FTransSize; }
  uint32_t TransTimeMS() const { return FTransTimeMS; }
  // Bytes of the file that were in place before this attempt moved any.
  int64_t ResumedSize() const { return FResumedSize; }
  // Milliseconds since this attempt's first data packet.
  int64_t AttemptTimeMS() const;

  virtual std::string GetErrorMessage() = 0;
  // One attempt. True: the file was moved (or termination cut the data loop short).
  // False: the attempt failed and has been reported unless termination was asked for.
  virtual bool TransFile() = 0;
  // From another thread: stop the job, wait for it, and mark it cancelled.
  virtual void Cancel() = 0;

protected:
  void Execute() override;

  virtual void UpdateErrorInformation();
  virtual void UpdateInformation();
  virtual void UpdateProgress();
  virtual void UpdateSpeed();
  virtual void UpdateStatus();

  // Hands bytes and percent of the whole file to the facade.
  void PublishProgress();
  // Runs a report hook on the main thread and waits for it.
  void Report(void (TWebSocketThread::*AHook)());
  // Reports a failed step, unless termination was asked for; false, as the attempt ends.
  bool ReportFailure();
  // Marks the start of the data of an attempt.
  void BeginData(int64_t AResumedSize);
  // After each data packet: the elapsed time, and speed and progress about once a second.
  void AfterPacket(uint32_t& ALastReportMS);

  uint16_t FAttemptCount = 3;
  uint16_t FAttemptIntervalMS = 15000;
  std::optional<TClock::time_point> FBeginDT; // the first data of the job, kept over attempts
  std::unique_ptr<TFileStream> FFileStream;
  std::string FInformation;
  uint32_t FPacketSize = 0;
  std::string FPassword;
  int32_t FPort = 0;
  std::string FServer;
  std::string FSourceDir;
  std::string FSourceFileName;
  std::string FTargetDir;
  std::string FTargetFileName;
  int64_t FTotalSize = 0;
  int64_t FTransSize = 0;
  TTransStatus FTransStatus = tsTransporting;
  uint32_t FTransTimeMS = 0;
  std::string FUserName;
  TOstrell& FOstrell;

  int64_t FResumedSize = 0;
  TClock::time_point FAttemptBegin{};
  // The message of the last failure raised in an attempt.
  std::string FLastFailure;
};

// Moves a file from the server into a local file, continuing after what the file holds.
class TDownloadThread : public TWebSocketThread {
public:
  explicit TDownloadThread(TOstrell& AOstrell);
  ~TDownloadThread() override;

  std::string GetErrorMessage() override;
  bool TransFile() override;
  void Cancel() override;

private:
  bool ReceiveData(int64_t AFileSize);

  std::mutex FSocketLock; // keeps Cancel and the release of the client apart
  std::unique_ptr<TDownloadSocket> FDownloadSocket;
  std::string FLocalError; // a failure of the local side of this attempt
};

// Moves a local file to the server, continuing where the server says.
class TUploadThread : public TWebSocketThread {
public:
  explicit TUploadThread(TOstrell& AOstrell);
  ~TUploadThread() override;

  std::string GetErrorMessage() override;
  bool TransFile() override;
  void Cancel() override;

private:
  bool SendFile(int64_t AFilePosition);

  std::mutex FSocketLock;
  std::unique_ptr<TUploadSocket> FUploadSocket;
  std::string FLocalError;
};

enum class EnumTransDirection : int32_t { Download = 0, Upload = 1 };

enum class EnumTransStatus : int32_t {
  Wait = 0,
  Transporting = 1,
  Completed = 2,
  Retransporting = 3,
  Error = 4,
  Cancel = 5
};

// The entry point for an application: TransportFile starts one transfer job and returns at
// once. The facade owns the jobs it starts; it releases ended ones as it goes and, when it
// is destroyed, cancels and joins those still running. Its properties show the state of its
// jobs as their reports arrive on the main thread.
class TOstrell {
public:
  static constexpr int32_t CIUnexpected = static_cast<int32_t>(0x8000FFFF);

  TOstrell();
  ~TOstrell();
  TOstrell(const TOstrell&) = delete;
  TOstrell& operator=(const TOstrell&) = delete;

  // 0 when the job was started, CIUnexpected when it could not be.
  int32_t TransportFile(const std::string& AServer, int32_t APort, const std::string& AUserName,
                        const std::string& APassword, EnumTransDirection ADirection,
                        int32_t APacketSize, const std::string& ASourceFile,
                        const std::string& ATargetFile);

  const std::string& Msg() const { return FMsg; }
  void SetMsg(const std::string& AValue);
  int32_t Progress() const { return FProgress; }
  void SetProgress(int32_t AValue);
  double Speed() const { return FSpeed; }
  void SetSpeed(double AValue);
  EnumTransStatus Status() const { return FStatus; }
  void SetStatus(EnumTransStatus AValue);

  // More of the latest report, for fronts that show bytes: bytes of the file in place and
  // the file's size, bytes and milliseconds of the current attempt, the last failure.
  int64_t DoneBytes() const { return FDoneBytes; }
  int64_t TotalBytes() const { return FTotalBytes; }
  int64_t AttemptBytes() const { return FAttemptBytes; }
  int64_t AttemptMS() const { return FAttemptMS; }
  const std::string& LastError() const { return FLastError; }
  // Called on the main thread after every report that reached this facade.
  void SetOnChange(std::function<void()> AOnChange) { FOnChange = std::move(AOnChange); }

  // Retry settings for the jobs started from now on.
  void SetAttemptCount(uint16_t AValue) { FAttemptCount = AValue; }
  void SetAttemptIntervalMS(uint16_t AValue) { FAttemptIntervalMS = AValue; }

  // True while a job started here is still running; ended jobs are released.
  bool Busy();
  // Cancels every running job and waits for each; the status then reads Cancel.
  void CancelAll();

private:
  friend class TWebSocketThread;
  void Changed();
  void ReleaseEnded();

  std::string FMsg;
  int32_t FProgress = 0;
  double FSpeed = 0.0;
  EnumTransStatus FStatus = EnumTransStatus::Wait;

  int64_t FDoneBytes = 0;
  int64_t FTotalBytes = 0;
  int64_t FAttemptBytes = 0;
  int64_t FAttemptMS = 0;
  std::string FLastError;
  std::function<void()> FOnChange;
  uint16_t FAttemptCount = 3;
  uint16_t FAttemptIntervalMS = 15000;
  std::vector<std::unique_ptr<TWebSocketThread>> FJobs;
};

} // namespace ostrell
