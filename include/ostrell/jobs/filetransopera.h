#pragma once

#include "ostrell/jobs/JobClock.h"
#include "ostrell/jobs/RateMeter.h"
#include "ostrell/jobs/TransferSettings.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Failure.h"
#include "ostrell/platform/FileStream.h"
#include "ostrell/platform/TcpClient.h"
#include "ostrell/platform/Thread.h"

#include <atomic>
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
class TDownloadWindow;

enum TTransStatus : uint32_t {
  tsWait = 0,
  tsTransporting = 1,
  tsCompleted = 2,
  tsRetransporting = 3,
  tsError = 4,
  tsCancel = 5
};

// How a job's report hooks reach the code that shows them. Blocking runs each hook on the main
// thread while the job waits for it, so a hook may read the job and write the facade without
// a lock; it costs the job a round trip through the main thread per report, and a busy main
// thread holds the job up. OnJobThread runs the hooks on the job's own thread: the job never
// waits for the main thread, and the hooks must be safe there (they hand what they read on
// under a lock of their own, as the transfer queue's do; the facade's are not).
enum class TReportHandOff : uint8_t { Blocking, OnJobThread };

// Logged-in sessions that a job may borrow instead of connecting and logging in itself, and
// hand back once a file has gone through on them. A queue keeps them between its items, so
// that one connection carries many files in turn. Called on job threads.
class ISessionKeeper {
public:
  virtual ~ISessionKeeper() = default;
  // An idle session to the job's server, logged in as the job's user; nullptr when none.
  virtual std::unique_ptr<TUploadSocket> TakeUploadSession() = 0;
  virtual std::unique_ptr<TDownloadSocket> TakeDownloadSession() = 0;
  // A session whose last transfer completed: nothing is left in flight on it.
  virtual void KeepSession(std::unique_ptr<TUploadSocket> ASession) = 0;
  virtual void KeepSession(std::unique_ptr<TDownloadSocket> ASession) = 0;

  // Sending ahead: an upload whose session will carry the next file anyway sends that file's
  // "Upload" right behind its own "Eof", so the two share a round trip. A keeper that knows
  // which file comes next reserves it for the job's session (its local source and server
  // target); the job then hands the session back with that request in flight (KeepAhead),
  // or, when the request did not go out or the session was lost, gives the file back to
  // the line (Unreserve). Without such a keeper nothing is sent ahead.
  struct TNextFile {
    uint64_t Ticket = 0;
    std::string Source;
    std::string Target;
  };
  virtual std::optional<TNextFile> ReserveNextUpload() { return std::nullopt; }
  virtual void Unreserve(uint64_t /*ATicket*/) {}
  virtual void KeepAhead(uint64_t /*ATicket*/, std::unique_ptr<TUploadSocket> /*ASession*/) {}

  // Windows of downloads (see TDownloadSocket::SendWindowed): a job whose session carries
  // its file reserves the downloads next in line too, opens their partials (so the position
  // each asks from is known and the partial is locked) and sends their requests behind its
  // own. Once its file is in, it hands the session with the requests still in flight back
  // (KeepAhead), and the keeper starts the job of the first of them next, on that session.
  // Whoever ends a window before its downloads were read gives them back to the line
  // (TDownloadWindow's destructor does). A keeper that knows no line sends nothing ahead.
  struct TNextDownload {
    uint64_t Ticket = 0;
    std::string Source;
    std::string Target;
    std::string TargetRoot;
    int64_t Size = -1; // as the listing said; -1 when not known
  };
  // The next download in line whose file holds at most AMaxSize bytes by the listing; none
  // when the next one holds more, or its size is not known.
  virtual std::optional<TNextDownload> ReserveNextDownload(int64_t /*AMaxSize*/) {
    return std::nullopt;
  }
  virtual void KeepAhead(std::unique_ptr<TDownloadWindow> AWindow);
  // A server's answers fell out of step with a window's requests: downloads go one request
  // at a time from now on.
  virtual void WindowFellBack() {}
};

// How many downloads a window has in flight at most, and how many bytes their files may
// hold in all: enough to keep a session busy over a long round trip, few enough that the
// last files of a run are not all held by one session.
inline constexpr size_t CIDownloadWindow = 8;
inline constexpr int64_t CIDownloadWindowBytes = 2 * 1024 * 1024;

// The bytes of a transfer as they move, for a display that looks on its own timer: updated
// per packet without a lock and without a hand-off to the main thread.
struct TLiveProgress {
  int64_t DoneBytes = 0;    // bytes of the file in place (resumed ones included)
  int64_t TotalBytes = -1;  // the file's size; -1 while not known
  int64_t ResumedBytes = 0; // bytes that were in place before the current attempt moved any
};

// Where a job stands in its work.
enum class TJobPhase : uint8_t {
  Waiting,    // created, not started yet
  Connecting, // connecting and logging in
  Requesting, // asking the server for the file
  Moving,     // the file's bytes on their way
  Closing,    // an upload's closing request
  Pausing,    // the countdown before the next attempt
  Ended       // done: Status says how
};

// A job as it is now, as values: what a front end makes its words from. The texts the job
// reports through its hooks (the countdown sentence, "File transmission finished.") are the
// library's own rendering of the same values; no front end needs to read them.
struct TJobState {
  TJobPhase Phase = TJobPhase::Waiting;
  TTransStatus Status = tsWait;
  int Attempt = 0;                         // attempts begun
  int AttemptCount = 0;                    // attempts allowed
  int CountdownSeconds = -1;               // while Pausing: seconds until the next attempt
  TFailure Failure;                        // the last failure (Kind None while none happened)
  TJobPhase FailedIn = TJobPhase::Waiting; // the phase that failure ended
  int FailedAttempt = 0;                   // and the attempt
  TLiveProgress Bytes;
  double Rate = -1.0; // bytes per second of late; negative while not known
  std::optional<int64_t> EtaSeconds;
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
  // Limits of the connect and of every wait to receive or send (60000 ms each by default).
  uint32_t ConnectTimeoutMS() const { return FConnectTimeoutMS; }
  void SetConnectTimeoutMS(uint32_t AValue) { FConnectTimeoutMS = AValue; }
  uint32_t ReadTimeoutMS() const { return FReadTimeoutMS; }
  void SetReadTimeoutMS(uint32_t AValue) { FReadTimeoutMS = AValue; }
  const TRetryPolicy& RetryPolicy() const { return FRetryPolicy; }
  void SetRetryPolicy(const TRetryPolicy& AValue) { FRetryPolicy = AValue; }
  // Every setting of ASettings at once: the server and the account, the connection's limits,
  // the packet size (0: CIFallbackPacketSize) and the retries.
  void SetSettings(const TTransferSettings& ASettings);
  // The clock and the pauses of the job; not owned, it must outlive the job.
  void SetClock(IJobClock& AClock) { FClock = &AClock; }
  // Blocking unless set otherwise; see TReportHandOff.
  TReportHandOff ReportHandOff() const { return FReportHandOff; }
  void SetReportHandOff(TReportHandOff AValue) { FReportHandOff = AValue; }
  // Where the job borrows its sessions from; not owned, it must outlive the job. Without one
  // every attempt connects and logs in afresh.
  void SetSessionKeeper(ISessionKeeper* AKeeper) { FSessionKeeper = AKeeper; }
  // A download into a tree: the local folder the user named, below which the download
  // follows no symbolic link it did not make (unless FollowTargetLinks). Empty for a
  // single file, whose path is followed as given.
  const std::string& TargetRoot() const { return FTargetRoot; }
  void SetTargetRoot(std::string AValue) { FTargetRoot = std::move(AValue); }
  bool FollowTargetLinks() const { return FFollowTargetLinks; }
  void SetFollowTargetLinks(bool AValue) { FFollowTargetLinks = AValue; }
  // How the waits of the job's connections are bounded (PerCall unless set otherwise).
  TDeadlinePolicy DeadlinePolicy() const { return FDeadlinePolicy; }
  void SetDeadlinePolicy(TDeadlinePolicy AValue) { FDeadlinePolicy = AValue; }
  TProbePolicy ProbePolicy() const { return FProbePolicy; }
  // TLS under the job's connections (none: plain TCP); see TTransferSettings::Tls.
  const std::shared_ptr<TTlsContext>& Tls() const { return FTls; }
  // The job's local side is this descriptor (a dup is kept), read or written in order,
  // instead of the file its source or target names, which then names it in texts only:
  // standard input or output. Before Start.
  void SetLocalDescriptor(int AFd);
  // What watches the job's requests; see TTransferSettings::Trace.
  const TTraceHook& Trace() const { return FTrace; }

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
  // The kind of the last failure (None while none happened). On the job's thread, or once
  // the job has ended; State() from anywhere else.
  TFailureKind FailureKind() const { return FFailure.Kind; }
  // The text of the last failure that was reported (empty while none was).
  const std::string& LastErrorText() const { return FFailure.Text; }
  // The last failure whole; as FailureKind.
  const TFailure& Failure() const { return FFailure; }
  // The seconds the countdown after a failed attempt has still to run; -1 outside of one.
  int CountdownSeconds() const { return FCountdownSeconds; }
  // Attempts begun so far; from any thread.
  int AttemptsMade() const { return FAttemptsMade.load(std::memory_order_relaxed); }
  // From any thread, at any time.
  TLiveProgress LiveProgress() const;
  // The whole state; from any thread, at any time.
  TJobState State() const;

  virtual std::string GetErrorMessage() = 0;
  // One attempt. True: the file was moved (or termination cut the data loop short).
  // False: the attempt failed and has been reported unless termination was asked for.
  virtual bool TransFile() = 0;
  // From another thread: stop the job, wait for it, and mark it cancelled.
  virtual void Cancel() = 0;
  // From any thread but the job's: stop the job without waiting for it to end. The base
  // raises the termination flag; the workers also end their connection for good, so that the
  // job ends promptly whatever it is doing, its attempt failing with the kind Cancelled.
  virtual void RequestCancel() { Terminate(); }

protected:
  // A job without a facade: for descendants that bring report hooks of their own.
  TWebSocketThread();

  void Execute() override;

  virtual void UpdateErrorInformation();
  virtual void UpdateInformation();
  virtual void UpdateProgress();
  virtual void UpdateSpeed();
  virtual void UpdateStatus();

  // Hands bytes and percent of the whole file to the facade.
  void PublishProgress();
  // The failure of the current attempt's client or local side, for ReportFailure.
  virtual TFailure AttemptFailure();
  void SetPhase(TJobPhase APhase);
  // FTransStatus, as State() shows it too.
  void SetStatus(TTransStatus AStatus);
  // Runs a report hook as ReportHandOff says.
  void Report(void (TWebSocketThread::*AHook)());
  // Ends an attempt that failed with AKind: reports it, unless termination was asked for
  // (the kind is Cancelled then); false, as the attempt ends.
  bool ReportFailure(TFailureKind AKind);
  // Marks the start of the data of an attempt: AResumedSize bytes are in place, ATotalSize
  // is the whole file's.
  void BeginData(int64_t AResumedSize, int64_t ATotalSize);
  // The whole file's size, once a source read in order has come to its end.
  void SetLiveTotal(int64_t ATotalSize) { FLiveTotal.store(ATotalSize, std::memory_order_relaxed); }
  // After each data packet: the elapsed time, the live byte count, and speed and progress
  // about once a second. Returns the time it read.
  TClock::time_point AfterPacket(uint32_t& ALastReportMS);
  // Whether a failed attempt (the AAttempt-th) is followed by a pause and another one. Under
  // RetryOnlyTransient a broken connection is, and a refused one once the server had been
  // reached.
  bool WorthAnotherAttempt(int32_t AAttempt) const;
  // "HOST:PORT", for texts about the server.
  std::string ServerLabel() const;

  uint16_t FAttemptCount = CIDefaultAttemptCount;
  uint16_t FAttemptIntervalMS = CIDefaultAttemptIntervalMS;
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
  TOstrell* FOstrell = nullptr; // not owned; none for a job that brings its own hooks

  int64_t FResumedSize = 0;
  TClock::time_point FAttemptBegin{};
  uint32_t FConnectTimeoutMS = CIDefaultConnectTimeoutMS;
  uint32_t FReadTimeoutMS = CIDefaultReadTimeoutMS;
  TRetryPolicy FRetryPolicy;
  IJobClock* FClock = &SystemJobClock();
  TReportHandOff FReportHandOff = TReportHandOff::Blocking;
  ISessionKeeper* FSessionKeeper = nullptr;
  std::string FTargetRoot;
  bool FFollowTargetLinks = false;
  TDeadlinePolicy FDeadlinePolicy = TDeadlinePolicy::PerCall;
  TProbePolicy FProbePolicy = TProbePolicy::BeforeEveryRequest;
  std::shared_ptr<TTlsContext> FTls;
  TTraceHook FTrace;
  // A local side read or written in order (a pipe, standard input or output), kept over the
  // attempts: what an attempt took from it or gave it is gone for the next, which goes on
  // from FStreamDone bytes.
  int FLocalFd = -1; // owned: closed with the job
  int64_t FStreamDone = 0;
  // An attempt of this job got as far as a logged-in session: a server that refuses the
  // connection after that was there a moment ago (a restart), which is worth another attempt.
  bool FReachedServer = false;

private:
  // The state's fields that other threads read (State()); written on the job's thread under
  // the lock, read there without it.
  void SetFailure(TFailure AFailure);
  void SetCountdown(int ASeconds);
  std::atomic<TTransStatus> FTransStatusShown{tsTransporting};
  mutable std::mutex FStateMutex;
  TJobPhase FPhase = TJobPhase::Waiting;
  TFailure FFailure;
  TJobPhase FFailedIn = TJobPhase::Waiting;
  int FFailedAttempt = 0;
  int FCountdownSeconds = -1;
  TRateMeter FMeter;
  int64_t FMeterSampleMS = 0; // the job's own thread only
  // The hook being run reports a failure that an attempt raised.
  bool FReportingRaised = false;

  std::atomic<int> FAttemptsMade{0};
  std::atomic<int64_t> FLiveDone{0};
  std::atomic<int64_t> FLiveTotal{-1};
  std::atomic<int64_t> FLiveResumed{0};
};

// Moves a file from the server into a local file. The bytes go into the download's partial
// file (see DownloadPartial.h: a hidden folder beside the target, one partial per remote
// file), which is locked while a job writes it; a download resumes from the partial's length
// alone and, once every announced byte is written, renames it over the target in one step.
// An existing target is never opened: it stays as it is until a download has completed,
// then it is replaced.
class TDownloadThread : public TWebSocketThread {
public:
  explicit TDownloadThread(TOstrell& AOstrell);
  ~TDownloadThread() override;

  // The path of this job's partial file.
  std::string PartialPath() const;

  std::string GetErrorMessage() override;
  bool TransFile() override;
  void Cancel() override;
  void RequestCancel() override;
  // A window whose first download is this job's file, its request out and its partial open
  // (see ISessionKeeper::ReserveNextDownload): the first attempt reads its answers there.
  // Before Start.
  void HandWindow(std::unique_ptr<TDownloadWindow> AWindow);
  // The window handed over and not used yet (the job never ran), for its keeper to end.
  std::unique_ptr<TDownloadWindow> TakeBackWindow();

protected:
  TDownloadThread();

protected:
  TFailure AttemptFailure() override;

private:
  bool ReceiveData(int64_t AFileSize, TFileStream& AFile);
  // The server's path of the file, as the partial is named after it.
  std::string RemotePath() const;

  std::mutex FSocketLock; // keeps Cancel and the release of the client apart
  std::unique_ptr<TDownloadSocket> FDownloadSocket;
  std::unique_ptr<TDownloadWindow> FHandedWindow;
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
  void RequestCancel() override;
  // A logged-in session whose "Upload" for this job's file was sent ahead: the first attempt
  // reads its answer there. Before Start.
  void HandSession(std::unique_ptr<TUploadSocket> ASession);

protected:
  TUploadThread();

protected:
  TFailure AttemptFailure() override;

private:
  bool SendFile(int64_t AFilePosition);
  // The bytes of a source read in order, up to its end.
  bool SendStream();

  std::mutex FSocketLock;
  std::unique_ptr<TUploadSocket> FUploadSocket;
  std::unique_ptr<TUploadSocket> FHanded;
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
  // the file's size, bytes and milliseconds of the current attempt, the last failure and
  // its kind, and the attempts begun so far.
  int64_t DoneBytes() const { return FDoneBytes; }
  int64_t TotalBytes() const { return FTotalBytes; }
  int64_t AttemptBytes() const { return FAttemptBytes; }
  int64_t AttemptMS() const { return FAttemptMS; }
  const std::string& LastError() const { return FLastError; }
  TFailureKind LastErrorKind() const { return FLastErrorKind; }
  int Attempts() const { return FAttempts; }
  // The bytes of the newest job as they move, read without waiting for a report.
  TLiveProgress LiveProgress() const;
  // The newest job's state as values, read without waiting for a report.
  TJobState State() const;
  // Called on the main thread after every report that reached this facade.
  void SetOnChange(std::function<void()> AOnChange) { FOnChange = std::move(AOnChange); }

  // Settings for the jobs started from now on: the whole record (its server, account and
  // packet size are TransportFile's to give), or one at a time.
  void SetSettings(const TTransferSettings& AValue) { FSettings = AValue; }
  const TTransferSettings& Settings() const { return FSettings; }
  void SetAttemptCount(uint16_t AValue) { FSettings.AttemptCount = AValue; }
  void SetAttemptIntervalMS(uint16_t AValue) { FSettings.AttemptIntervalMS = AValue; }
  void SetRetryPolicy(const TRetryPolicy& AValue) { FSettings.RetryPolicy = AValue; }
  void SetConnectTimeoutMS(uint32_t AValue) { FSettings.ConnectTimeoutMS = AValue; }
  void SetReadTimeoutMS(uint32_t AValue) { FSettings.ReadTimeoutMS = AValue; }
  // Not owned; it must outlive the jobs.
  void SetClock(IJobClock& AClock) { FClock = &AClock; }
  // The local side of the next transfer started is this descriptor instead of the file
  // ASourceFile or ATargetFile names (see TWebSocketThread::SetLocalDescriptor).
  void SetLocalDescriptor(int AFd) { FLocalDescriptor = AFd; }
  // Logged-in sessions the jobs started from now on may borrow (see ISessionKeeper); null:
  // each job connects on its own. Not owned; it must outlive the jobs.
  void SetSessionKeeper(ISessionKeeper* AKeeper) { FSessionKeeper = AKeeper; }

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
  TFailureKind FLastErrorKind = TFailureKind::None;
  int FAttempts = 0;
  std::function<void()> FOnChange;
  TTransferSettings FSettings;
  IJobClock* FClock = &SystemJobClock();
  ISessionKeeper* FSessionKeeper = nullptr;
  int FLocalDescriptor = -1;
  TLiveProgress FLastLive; // of the newest job once it has been released
  TJobState FLastState;
  std::vector<std::unique_ptr<TWebSocketThread>> FJobs;
};

} // namespace ostrell
