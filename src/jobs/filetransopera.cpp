#include "ostrell/jobs/filetransopera.h"

#include "jobs/DownloadPartial.h"
#include "jobs/DownloadWindow.h"
#include "net/Packet.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace ostrell {

namespace {

const char* const CSStartText = "Start file transmission....";
const char* const CSCountdownText = " Seconds And Try To Send, Have Tried ";
const char* const CSTimesText = " Times";
const char* const CSAbortText = "File transmission abort.";
const char* const CSUnknowExceptionText = "Unknow Exception: ";
const char* const CSFinishedText = "File transmission finished.";

constexpr int CSecondMS = 1000;
// How often the job's rate meter takes a sample while data moves, and how far back it looks.
constexpr int64_t CMeterSampleMS = 100;
constexpr int64_t CMeterWindowMS = 5000;

// Whole milliseconds from AFrom to ATo, never negative, as the job keeps them.
uint32_t ElapsedMS(TClock::time_point AFrom, TClock::time_point ATo) {
  return static_cast<uint32_t>(std::max<int64_t>(0, MilliSecondsBetween(AFrom, ATo)));
}

// "60", "0.5": seconds for a text, without trailing zeros.
std::string SecondsText(uint32_t AMilliseconds) {
  if (AMilliseconds % 1000 == 0) {
    return std::to_string(AMilliseconds / 1000);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", AMilliseconds / 1000.0);
  return text;
}

size_t WholeRecordsPayload(size_t APacketSize) {
  // A stream that cannot take the file's pages is most likely TLS, whose records hold 16 KiB
  // at most: a packet that fills whole records spares a short record, and its system call, per
  // packet. Smaller packets stay as they are.
  constexpr size_t CRecord = 16 * 1024;
  if (APacketSize < 2 * CRecord) {
    return APacketSize;
  }
  return APacketSize / CRecord * CRecord - Packet::CDataPacketPrefixSize;
}

class TSystemJobClock final : public IJobClock {
public:
  TClock::time_point Now() override { return TClock::now(); }
  bool Sleep(int AMilliseconds, TEvent& AInterrupt) override {
    return AInterrupt.WaitFor(AMilliseconds) == TWaitResult::wrTimeout;
  }
};

} // namespace

// ---- TWebSocketThread --------------------------------------------------------------------

IJobClock& SystemJobClock() {
  static TSystemJobClock clock;
  return clock;
}

TWebSocketThread::TWebSocketThread(TOstrell& AOstrell)
    : FOstrell(&AOstrell), FMeter(CMeterWindowMS) {}

TWebSocketThread::TWebSocketThread() : FMeter(CMeterWindowMS) {}

TWebSocketThread::~TWebSocketThread() {
  if (FLocalFd >= 0) {
    ::close(FLocalFd);
  }
}

void TWebSocketThread::SetLocalDescriptor(int AFd) {
  if (FLocalFd >= 0) {
    ::close(FLocalFd);
  }
  FLocalFd = ::fcntl(AFd, F_DUPFD_CLOEXEC, 0);
}

int64_t TWebSocketThread::AttemptTimeMS() const {
  return ElapsedMS(FAttemptBegin, FClock->Now());
}

TLiveProgress TWebSocketThread::LiveProgress() const {
  TLiveProgress live;
  live.DoneBytes = FLiveDone.load(std::memory_order_relaxed);
  live.TotalBytes = FLiveTotal.load(std::memory_order_relaxed);
  live.ResumedBytes = FLiveResumed.load(std::memory_order_relaxed);
  return live;
}

std::string TWebSocketThread::ServerLabel() const {
  // An IPv6 address keeps its colons readable in brackets.
  if (FServer.find(':') != std::string::npos) {
    return "[" + FServer + "]:" + std::to_string(FPort);
  }
  return FServer + ":" + std::to_string(FPort);
}

void TWebSocketThread::Report(void (TWebSocketThread::*AHook)()) {
  if (FReportHandOff == TReportHandOff::OnJobThread) {
    (this->*AHook)();
    return;
  }
  Synchronize([this, AHook] { (this->*AHook)(); });
}

void TWebSocketThread::SetSettings(const TTransferSettings& ASettings) {
  FServer = ASettings.Server;
  FPort = ASettings.Port;
  FUserName = ASettings.UserName;
  FPassword = ASettings.Password;
  FConnectTimeoutMS = ASettings.ConnectTimeoutMS;
  FReadTimeoutMS = ASettings.ReadTimeoutMS;
  FDeadlinePolicy = ASettings.DeadlinePolicy;
  FProbePolicy = ASettings.ProbePolicy;
  FPacketSize = ASettings.PacketSize == 0 ? CIFallbackPacketSize : ASettings.PacketSize;
  FAttemptCount = ASettings.AttemptCount;
  FAttemptIntervalMS = ASettings.AttemptIntervalMS;
  FRetryPolicy = ASettings.RetryPolicy;
  FFollowTargetLinks = ASettings.FollowTargetLinks;
  FTls = ASettings.Tls;
  FTrace = ASettings.Trace;
}

TJobState TWebSocketThread::State() const {
  TJobState state;
  {
    std::lock_guard lock(FStateMutex);
    state.Phase = FPhase;
    state.Failure = FFailure;
    state.FailedIn = FFailedIn;
    state.FailedAttempt = FFailedAttempt;
    state.Rate = FMeter.BytesPerSecond();
    state.CountdownSeconds = FCountdownSeconds;
  }
  state.Status = FTransStatusShown.load(std::memory_order_relaxed);
  state.Attempt = AttemptsMade();
  state.AttemptCount = FAttemptCount;
  state.Bytes = LiveProgress();
  if (state.Rate > 0 && state.Bytes.TotalBytes >= 0) {
    std::lock_guard lock(FStateMutex);
    state.EtaSeconds = FMeter.EtaSeconds(state.Bytes.TotalBytes - state.Bytes.DoneBytes);
  }
  return state;
}

void TWebSocketThread::SetPhase(TJobPhase APhase) {
  std::lock_guard lock(FStateMutex);
  FPhase = APhase;
}

void TWebSocketThread::SetFailure(TFailure AFailure) {
  std::lock_guard lock(FStateMutex);
  FFailedIn = FPhase;
  FFailedAttempt = AttemptsMade();
  FFailure = std::move(AFailure);
}

void TWebSocketThread::SetCountdown(int ASeconds) {
  std::lock_guard lock(FStateMutex);
  FCountdownSeconds = ASeconds;
  FPhase = ASeconds >= 0 ? TJobPhase::Pausing : FPhase;
}

TFailure TWebSocketThread::AttemptFailure() {
  return {TFailureKind::None, GetErrorMessage(), 0, 0};
}

bool TWebSocketThread::WorthAnotherAttempt(int32_t AAttempt) const {
  const bool transient =
      IsTransient(FFailure.Kind) || (FReachedServer && FFailure.Kind == TFailureKind::Unreachable);
  if (FRetryPolicy.RetryOnlyTransient && !transient) {
    return false;
  }
  if (FRetryPolicy.NoCountdownAfterLastAttempt && AAttempt >= FAttemptCount) {
    return false;
  }
  return true;
}

void TWebSocketThread::Execute() {
  // A file sent straight from the page cache (sendfile) has no MSG_NOSIGNAL: a peer that has
  // gone must give this thread EPIPE, not end the process. Nothing else on the job's thread
  // wants the signal, and the mask ends with the thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int32_t attempt = 1;
  FInformation = CSStartText;
  Report(&TWebSocketThread::UpdateInformation);
  // However the body ends (a stop during a pause returns at once), the state says it ended.
  struct TEnded {
    TWebSocketThread& Job;
    ~TEnded() { Job.SetPhase(TJobPhase::Ended); }
  } ended{*this};
  while (!Terminated() && attempt <= FAttemptCount) {
    try {
      SetStatus(tsTransporting);
      SetCountdown(-1);
      SetPhase(TJobPhase::Connecting);
      FAttemptsMade.store(attempt, std::memory_order_relaxed);
      Report(&TWebSocketThread::UpdateStatus);
      SetStatus(TransFile() ? tsCompleted : tsError);
      if (FTransStatus == tsError && !Terminated() && WorthAnotherAttempt(attempt)) {
        const int seconds = FAttemptIntervalMS / CSecondMS;
        for (int j = 0; j <= seconds; ++j) {
          if (!FClock->Sleep(CSecondMS, TerminateEvent())) {
            return; // asked to stop during the pause: no further report of any kind
          }
          SetCountdown(seconds - j);
          FInformation =
              std::to_string(seconds - j) + CSCountdownText + std::to_string(attempt) + CSTimesText;
          Report(&TWebSocketThread::UpdateInformation);
        }
        ++attempt;
        SetCountdown(-1);
        SetStatus(tsRetransporting);
        Report(&TWebSocketThread::UpdateStatus);
        FInformation = CSAbortText;
        Report(&TWebSocketThread::UpdateInformation);
      } else {
        // Done, stopped, or a failure that the policy does not try again.
        Report(&TWebSocketThread::UpdateStatus);
        break;
      }
    } catch (const std::exception& e) {
      SetStatus(tsError);
      TFailure failure = FailureOf(e);
      if (Terminated()) {
        failure.Kind = TFailureKind::Cancelled;
      }
      SetFailure(std::move(failure));
      Report(&TWebSocketThread::UpdateStatus);
      FInformation = CSUnknowExceptionText + FFailure.Text;
      FReportingRaised = true;
      Report(&TWebSocketThread::UpdateInformation);
      FReportingRaised = false;
      // The next attempt follows at once, where the policy allows one.
      if (FRetryPolicy.RetryOnlyTransient && !IsTransient(FFailure.Kind)) {
        break;
      }
      ++attempt;
    }
  }
  // Ended before the last report, so that whoever reads the state during it knows that
  // nothing more will come.
  SetPhase(TJobPhase::Ended);
  FInformation = CSFinishedText;
  Report(&TWebSocketThread::UpdateInformation);
}

void TWebSocketThread::SetStatus(TTransStatus AStatus) {
  FTransStatus = AStatus;
  FTransStatusShown.store(AStatus, std::memory_order_relaxed);
}

bool TWebSocketThread::ReportFailure(TFailureKind AKind) {
  if (Terminated()) {
    TFailure cancelled = FFailure;
    cancelled.Kind = TFailureKind::Cancelled;
    SetFailure(std::move(cancelled));
  } else {
    TFailure failure = AttemptFailure();
    failure.Kind = AKind;
    SetFailure(std::move(failure));
    Report(&TWebSocketThread::UpdateErrorInformation);
  }
  return false;
}

void TWebSocketThread::BeginData(int64_t AResumedSize, int64_t ATotalSize) {
  SetPhase(TJobPhase::Moving);
  FMeterSampleMS = -CMeterSampleMS;
  const auto now = FClock->Now();
  if (!FBeginDT) {
    FBeginDT = now;
  }
  FAttemptBegin = now;
  FResumedSize = AResumedSize;
  FTransSize = 0;
  FLiveResumed.store(AResumedSize, std::memory_order_relaxed);
  FLiveDone.store(AResumedSize, std::memory_order_relaxed);
  FLiveTotal.store(ATotalSize, std::memory_order_relaxed);
}

TClock::time_point TWebSocketThread::AfterPacket(uint32_t& ALastReportMS) {
  FLiveDone.store(FResumedSize + FTransSize, std::memory_order_relaxed);
  const auto now = FClock->Now();
  FTransTimeMS = ElapsedMS(*FBeginDT, now);
  if (ALastReportMS == 0) {
    ALastReportMS = FTransTimeMS;
  }
  // The meter gets a sample now and then, not one per packet: its window is seconds long.
  if (static_cast<int64_t>(FTransTimeMS) - FMeterSampleMS >= CMeterSampleMS) {
    FMeterSampleMS = FTransTimeMS;
    std::lock_guard lock(FStateMutex);
    FMeter.Add(FTransTimeMS, FResumedSize + FTransSize);
  }
  if (static_cast<int64_t>(FTransTimeMS) - static_cast<int64_t>(ALastReportMS) >= CSecondMS) {
    Report(&TWebSocketThread::UpdateSpeed);
    Report(&TWebSocketThread::UpdateProgress);
    ALastReportMS = FTransTimeMS;
  }
  return now;
}

// The hooks run on the main thread while the job waits, so they read the job's fields and
// write the facade without a lock.

void TWebSocketThread::UpdateErrorInformation() {
  if (FOstrell == nullptr) {
    return;
  }
  FOstrell->FLastError = GetErrorMessage();
  FOstrell->FLastErrorKind = FFailure.Kind;
  FOstrell->SetMsg(FOstrell->FLastError);
  FOstrell->Changed();
}

void TWebSocketThread::UpdateInformation() {
  if (FOstrell == nullptr) {
    return;
  }
  if (FReportingRaised) {
    FOstrell->FLastError = FFailure.Text;
    FOstrell->FLastErrorKind = FFailure.Kind;
  }
  FOstrell->SetMsg(FInformation);
  FOstrell->Changed();
}

void TWebSocketThread::UpdateProgress() {
  if (FOstrell == nullptr) {
    return;
  }
  PublishProgress();
  FOstrell->Changed();
}

void TWebSocketThread::PublishProgress() {
  const int64_t done = FResumedSize + FTransSize;
  FOstrell->FDoneBytes = done;
  FOstrell->FTotalBytes = FTotalSize;
  const int64_t percent = FTotalSize > 0 ? std::min<int64_t>(100, done * 100 / FTotalSize) : 100;
  FOstrell->SetProgress(static_cast<int32_t>(percent));
}

void TWebSocketThread::UpdateSpeed() {
  if (FOstrell == nullptr) {
    return;
  }
  const int64_t ms = AttemptTimeMS();
  FOstrell->FAttemptBytes = FTransSize;
  FOstrell->FAttemptMS = ms;
  FOstrell->SetSpeed(ms > 0 ? static_cast<double>(FTransSize) * 1000.0 / static_cast<double>(ms)
                            : 0.0);
  FOstrell->Changed();
}

void TWebSocketThread::UpdateStatus() {
  if (FOstrell == nullptr) {
    return;
  }
  if (FTransStatus == tsCompleted) {
    // The job reports progress at most once a second, so a short transfer ends with none:
    // the facade still shows the finished file.
    PublishProgress();
  }
  if (FTransStatus == tsTransporting) {
    FOstrell->FAttempts = AttemptsMade();
  }
  if (FTransStatus == tsError && FFailure.Kind != TFailureKind::None) {
    FOstrell->FLastErrorKind = FFailure.Kind;
  }
  FOstrell->SetStatus(static_cast<EnumTransStatus>(FTransStatus));
  FOstrell->Changed();
}

// ---- The workers ---------------------------------------------------------------------------

namespace {

std::unique_ptr<TUploadSocket> TakeSession(ISessionKeeper& AKeeper, TUploadSocket*) {
  return AKeeper.TakeUploadSession();
}

std::unique_ptr<TDownloadSocket> TakeSession(ISessionKeeper& AKeeper, TDownloadSocket*) {
  return AKeeper.TakeDownloadSession();
}

// Creates the client of one attempt under the worker's lock, or borrows a logged-in one from
// the job's session keeper, and releases it (after the local file) however the attempt ends:
// back to the keeper when the attempt kept it, closed otherwise. A job that was cancelled
// before its client existed gets a client that is cancelled from the start, so it never
// connects.
template <typename TSocket> class TAttemptClient {
public:
  TAttemptClient(TWebSocketThread& AJob, ISessionKeeper* AKeeper, std::mutex& ALock,
                 std::unique_ptr<TSocket>& ASocket, std::unique_ptr<TFileStream>& AFile,
                 std::unique_ptr<TSocket> AHanded = nullptr)
      : FKeeper(AKeeper), FLock(ALock), FSocket(ASocket), FFile(AFile) {
    // A session handed over with this file's request in flight serves the first attempt
    // only; its answer is next on it, so it is not looked at for stray bytes.
    std::unique_ptr<TSocket> socket = std::move(AHanded);
    if (!socket && FKeeper != nullptr) {
      // Only a session with nothing unread in it: a stray byte would pass for the answer to
      // this job's request. One that is not clean is closed.
      do {
        socket = TakeSession(*FKeeper, static_cast<TSocket*>(nullptr));
      } while (socket && !socket->Clean());
    }
    FReused = socket != nullptr;
    if (!socket) {
      socket = std::make_unique<TSocket>();
    }
    socket->SetConnectTimeoutMS(AJob.ConnectTimeoutMS());
    socket->SetReadTimeoutMS(AJob.ReadTimeoutMS());
    socket->SetTimeOutMS(AJob.ReadTimeoutMS());
    socket->SetDeadlinePolicy(AJob.DeadlinePolicy());
    socket->SetProbePolicy(AJob.ProbePolicy());
    if (AJob.Tls()) {
      socket->SetStreamFactory(TlsStreams(AJob.Tls(), AJob.Server()));
    }
    if (AJob.Trace()) {
      socket->SetTraceHook(AJob.Trace());
    }
    std::lock_guard lock(FLock);
    FSocket = std::move(socket);
    // Cancel raises the flag before it takes the lock: either it finds this client there,
    // or the flag is seen here.
    if (AJob.Terminated()) {
      FSocket->Cancel();
    }
  }
  ~TAttemptClient() {
    FFile.reset();
    std::unique_ptr<TSocket> socket;
    {
      std::lock_guard lock(FLock);
      socket = std::move(FSocket);
    }
    if constexpr (std::is_same_v<TSocket, TDownloadSocket>) {
      if (FWindow && !FWindow->InFlight.empty()) {
        // Downloads of a window are out on this session: it goes to the first one's job.
        // Lost, the downloads go back in line (the window's end gives them back).
        if (FKeep && !socket->Cancelled() && socket->GetConnected()) {
          FWindow->Session = std::move(socket);
          FKeeper->KeepAhead(std::move(FWindow));
        }
        return;
      }
    }
    if constexpr (std::is_same_v<TSocket, TUploadSocket>) {
      if (FAheadTicket) {
        // The next file's request is out on this session: the session goes to that file's
        // job, or, lost or never sent, the file goes back in line.
        if (FKeep && !socket->Cancelled() && socket->HasAhead() && socket->GetConnected()) {
          FKeeper->KeepAhead(*FAheadTicket, std::move(socket));
        } else {
          FKeeper->Unreserve(*FAheadTicket);
        }
        return;
      }
    }
    // A cancelled client refuses to connect for good; one the server has closed is no use,
    // and neither is one with bytes in it that nobody asked for.
    if (FKeep && FKeeper != nullptr && !socket->Cancelled() && socket->Clean()) {
      try {
        FKeeper->KeepSession(std::move(socket));
      } catch (const std::exception&) {
        // Not kept (no memory for it): the session is closed like any other.
      }
    }
  }
  TAttemptClient(const TAttemptClient&) = delete;
  TAttemptClient& operator=(const TAttemptClient&) = delete;

  TSocket& operator*() const { return *FSocket; }
  TSocket* operator->() const { return FSocket.get(); }
  // A session borrowed from the keeper, logged in already.
  bool Reused() const { return FReused; }
  // The attempt left the session clean: it may carry the next file.
  void Keep() { FKeep = true; }
  // The next upload as the keeper reserved it for this session, its request to be sent
  // ahead.
  std::optional<ISessionKeeper::TNextFile> ReserveNextUpload() {
    if (FKeeper == nullptr || FSocket->Cancelled()) {
      return std::nullopt;
    }
    std::optional<ISessionKeeper::TNextFile> next = FKeeper->ReserveNextUpload();
    if (next) {
      FAheadTicket = next->Ticket;
    }
    return next;
  }

  // A window of downloads (TSocket is TDownloadSocket) -----------------------------------

  // A window handed over with the job's own download taken out of it: the rest of its
  // downloads are on the wire behind the job's.
  void AdoptWindow(std::unique_ptr<TDownloadWindow> AWindow) {
    FWindow = std::move(AWindow);
    FOnWire = FWindow->InFlight.size();
    FWindowAnswered = true;
  }
  // Reserves the downloads next in line behind the job's own, up to the window's limits, and
  // opens their partials. Nothing is sent yet.
  void TopUp(const TWebSocketThread& AJob) {
    if (FKeeper == nullptr || FSocket->Cancelled()) {
      return;
    }
    if (!FWindow) {
      FWindow = std::make_unique<TDownloadWindow>(FKeeper);
    }
    int64_t bytes = 0;
    for (const auto& ahead : FWindow->InFlight) {
      bytes += ahead->Size;
    }
    while (1 + FWindow->InFlight.size() < CIDownloadWindow) {
      const auto next = FKeeper->ReserveNextDownload(CIDownloadWindowBytes - bytes);
      if (!next) {
        break;
      }
      std::unique_ptr<TAheadDownload> ahead;
      try {
        ahead = OpenAheadDownload(
            {next->Target,
             PartialFileName(AJob.Server(), AJob.Port(), AJob.UserName(),
                             RemotePathOf(ExtractFileDir(next->Source), next->Source)),
             next->TargetRoot, AJob.FollowTargetLinks()},
            ExtractFileDir(next->Source), ExtractFileName(next->Source));
      } catch (const std::exception&) {
        ahead.reset(); // its own job will meet the same and say why
      }
      // A device or a pipe takes bytes as they come, in no window.
      if (!ahead || ahead->Partial->Direct()) {
        ahead.reset();
        FKeeper->Unreserve(next->Ticket);
        break;
      }
      ahead->Ticket = next->Ticket;
      ahead->Size = next->Size;
      bytes += next->Size;
      FWindow->InFlight.push_back(std::move(ahead));
    }
  }
  bool HasFollowers() const { return FWindow && !FWindow->InFlight.empty(); }
  // Whether the window's session has answered a windowed request already.
  bool WindowAnswered() const { return FWindowAnswered; }
  void SetWindowAnswered() { FWindowAnswered = true; }
  // Sends the requests of the window not sent on this connection yet.
  bool SendFollowers(uint32_t APacketSize) {
    for (; FWindow && FOnWire < FWindow->InFlight.size(); ++FOnWire) {
      const TAheadDownload& ahead = *FWindow->InFlight[FOnWire];
      if (!FSocket->SendWindowed(ahead.Dir, ahead.Name, ahead.Position, APacketSize)) {
        return false;
      }
    }
    return true;
  }
  // The connection was replaced: none of the window's requests is on it.
  void OffWire() {
    FOnWire = 0;
    FWindowAnswered = false;
  }
  // The window ends here: its downloads go back in line, and the keeper sends no more
  // windows.
  void FallBack() {
    FWindow.reset();
    FOnWire = 0;
    if (FKeeper != nullptr) {
      FKeeper->WindowFellBack();
    }
  }

private:
  ISessionKeeper* FKeeper;
  std::mutex& FLock;
  std::unique_ptr<TSocket>& FSocket;
  std::unique_ptr<TFileStream>& FFile;
  bool FReused = false;
  bool FKeep = false;
  std::optional<uint64_t> FAheadTicket;
  std::unique_ptr<TDownloadWindow> FWindow;
  size_t FOnWire = 0; // of FWindow's downloads, those whose requests are on this connection
  bool FWindowAnswered = false;
};

// Raises the flag and ends the connection for good, so that a blocked step ends and no later
// step can connect again.
template <typename TSocket>
void StopJob(TThread& AJob, std::mutex& ALock, std::unique_ptr<TSocket>& ASocket) {
  AJob.Terminate();
  std::lock_guard lock(ALock);
  if (ASocket) {
    ASocket->Cancel();
  }
}

// Cancel: stop, then wait.
template <typename TSocket>
void CancelJob(TThread& AJob, std::mutex& ALock, std::unique_ptr<TSocket>& ASocket) {
  StopJob(AJob, ALock, ASocket);
  AJob.WaitFor();
}

// The failure of an attempt: the local side's, or the client's with its numbers.
template <typename TSocket>
TFailure FailureOfAttempt(std::mutex& ALock, const std::unique_ptr<TSocket>& ASocket,
                          const std::string& ALocalError) {
  if (!ALocalError.empty()) {
    return {TFailureKind::Local, ALocalError, 0, 0};
  }
  std::lock_guard lock(ALock);
  return ASocket ? ASocket->LastFailure() : TFailure{};
}

// Connects and logs in; false with the client's failure when either fails.
template <typename TSocket>
bool OpenSession(TSocket& AClient, const std::string& AServer, int32_t APort,
                 const std::string& AUser, const std::string& APassword) {
  return AClient.Connect(AServer, APort) && AClient.Login(AUser, APassword);
}

// The first request of an attempt, ARequest, on a session that AClient either opens now or
// borrowed. A borrowed session may have been closed by the server while it was kept (an
// idle time-out), or hold a stray byte that arrived after it was looked at: when the request
// fails on the connection or its answer is malformed, it goes once more on a fresh session,
// within the same attempt. False with the client's failure otherwise.
template <typename TSocket, typename TRequest>
bool OpenAndRequest(const TAttemptClient<TSocket>& AClient, const TWebSocketThread& AJob,
                    const TRequest& ARequest) {
  if (!AClient.Reused()) {
    return OpenSession(*AClient, AJob.Server(), AJob.Port(), AJob.UserName(), AJob.Password()) &&
           !AJob.Terminated() && ARequest();
  }
  // On a kept session an answer that does not fit the request (a number that is none, a
  // broken packet) means the stream was out of step: the request goes once more on a fresh
  // session, as it does when the kept session turns out closed.
  bool answered = false;
  bool outOfStep = false;
  try {
    answered = ARequest();
  } catch (const EConvertError&) {
    if (AJob.Terminated()) {
      throw;
    }
    outOfStep = true;
  }
  if (answered) {
    return true;
  }
  const TFailureKind kind = outOfStep ? TFailureKind::Protocol : AClient->LastErrorKind();
  if (AJob.Terminated() || (kind != TFailureKind::Network && kind != TFailureKind::Protocol)) {
    return false;
  }
  AClient->Disconnect();
  return OpenSession(*AClient, AJob.Server(), AJob.Port(), AJob.UserName(), AJob.Password()) &&
         !AJob.Terminated() && ARequest();
}

// A server that refuses the file (a missing directory, a refused name) has answered in full:
// the session is clean and may carry the next file, which matters in a tree with many such.
template <typename TSocket> void KeepAfterRefusal(TAttemptClient<TSocket>& AClient) {
  if (AClient->LastErrorKind() == TFailureKind::Refused) {
    AClient.Keep();
  }
}

} // namespace

TDownloadThread::TDownloadThread(TOstrell& AOstrell) : TWebSocketThread(AOstrell) {}

TDownloadThread::TDownloadThread() = default;

TDownloadThread::~TDownloadThread() {
  WaitFor();
}

std::string TDownloadThread::GetErrorMessage() {
  return AttemptFailure().Text;
}

TFailure TDownloadThread::AttemptFailure() {
  return FailureOfAttempt(FSocketLock, FDownloadSocket, FLocalError);
}

void TDownloadThread::Cancel() {
  CancelJob(*this, FSocketLock, FDownloadSocket);
  SetStatus(tsCancel);
}

void TDownloadThread::RequestCancel() {
  StopJob(*this, FSocketLock, FDownloadSocket);
}

std::string RemotePathOf(std::string ADir, const std::string& AFile) {
  while (!ADir.empty() && (ADir.back() == '/' || ADir.back() == '\\')) {
    ADir.pop_back();
  }
  const std::string name = ExtractFileName(AFile);
  return ADir.empty() ? name : ADir + "/" + name;
}

std::unique_ptr<TAheadDownload> OpenAheadDownload(TPartialPlace APlace, std::string ADir,
                                                  std::string AName) {
  auto ahead = std::make_unique<TAheadDownload>();
  ahead->Dir = std::move(ADir);
  ahead->Name = std::move(AName);
  ahead->Place = std::move(APlace);
  ahead->Partial.emplace(ahead->Place, ahead->File);
  ahead->Position = ahead->File->Seek(0, TSeekOrigin::soEnd);
  return ahead;
}

TDownloadWindow::~TDownloadWindow() {
  for (std::unique_ptr<TAheadDownload>& ahead : InFlight) {
    const uint64_t ticket = ahead->Ticket;
    // Its partial is let go first, so the job that takes the file up finds it free.
    ahead.reset();
    if (ticket != 0 && Keeper != nullptr) {
      Keeper->Unreserve(ticket);
    }
  }
}

void TDownloadWindow::Disown() {
  for (std::unique_ptr<TAheadDownload>& ahead : InFlight) {
    ahead->Ticket = 0;
  }
}

void ISessionKeeper::KeepAhead(std::unique_ptr<TDownloadWindow> /*AWindow*/) {
  // A keeper without a line to hand the window on to: it ends, its downloads go back.
}

void TDownloadThread::HandWindow(std::unique_ptr<TDownloadWindow> AWindow) {
  FHandedWindow = std::move(AWindow);
}

std::unique_ptr<TDownloadWindow> TDownloadThread::TakeBackWindow() {
  return std::move(FHandedWindow);
}

std::string TDownloadThread::RemotePath() const {
  return RemotePathOf(FSourceDir, FSourceFileName);
}

std::string TDownloadThread::PartialPath() const {
  return ostrell::PartialPath(FTargetFileName,
                              PartialFileName(FServer, FPort, FUserName, RemotePath()));
}

bool TDownloadThread::TransFile() {
  FLocalError.clear();
  // A window handed over serves the first attempt only: its first download is this job's,
  // with its request out on the window's session and its partial open.
  std::unique_ptr<TDownloadWindow> handed = std::move(FHandedWindow);
  std::unique_ptr<TDownloadSocket> handedSession;
  std::unique_ptr<TAheadDownload> handedOwn;
  if (handed && !handed->InFlight.empty()) {
    handedSession = std::move(handed->Session);
    handedOwn = std::move(handed->InFlight.front());
    handed->InFlight.pop_front();
  }
  TAttemptClient<TDownloadSocket> client(*this, FSessionKeeper, FSocketLock, FDownloadSocket,
                                         FFileStream, std::move(handedSession));
  const bool wasHanded = handedOwn != nullptr;
  if (wasHanded) {
    client.AdoptWindow(std::move(handed));
  }
  // The local side first: a target that cannot be written fails before the server is asked.
  // Declared after the client, so the file is let go before the session is.
  const std::string name = ExtractFileName(FSourceFileName);
  std::unique_ptr<TAheadDownload> own;
  if (wasHanded) {
    own = std::move(handedOwn);
  } else if (FLocalFd >= 0) {
    // A descriptor handed over (standard output) takes the bytes as they come: no partial.
    own = std::make_unique<TAheadDownload>();
    own->Dir = FSourceDir;
    own->Name = name;
    own->File =
        std::make_unique<TFileStream>(::fcntl(FLocalFd, F_DUPFD_CLOEXEC, 0), FTargetFileName);
  } else {
    own = OpenAheadDownload({FTargetFileName,
                             PartialFileName(FServer, FPort, FUserName, RemotePath()), FTargetRoot,
                             FFollowTargetLinks},
                            FSourceDir, name);
  }
  TAheadDownload& file = *own;
  // A pipe has no length to resume from: the next attempt goes on after what the ones before
  // wrote into it.
  if (file.File->Sequential()) {
    file.Position = file.File->Seek(FStreamDone, TSeekOrigin::soBeginning);
    file.File->SetStopCheck([this] { return Terminated(); });
  }
  const bool direct = !file.Partial || file.Partial->Direct();
  // With downloads reserved behind it, this file's request goes as the first of a window; a
  // window handed over stays as full as the line allows.
  if (wasHanded || !direct) {
    client.TopUp(*this);
  }
  bool windowed = wasHanded || client.HasFollowers();

  int64_t fileSize = 0;
  bool ownOnWire = wasHanded;
  int tries = 0;
  bool fellBack = false; // in the last try
  const auto request = [&] {
    SetPhase(TJobPhase::Requesting);
    fellBack = false;
    if (tries++ > 0) {
      // A fresh connection: nothing of the window is on it.
      ownOnWire = false;
      client.OffWire();
    }
    if (!windowed) {
      return client->Download(FSourceDir, name, file.Position, FPacketSize, fileSize);
    }
    if (!ownOnWire) {
      if (!client->SendWindowed(FSourceDir, name, file.Position, FPacketSize)) {
        return false;
      }
      ownOnWire = true;
    }
    if (client.SendFollowers(FPacketSize) && client->ReadDownloadAnswers(fileSize)) {
      client.SetWindowAnswered();
      return true;
    }
    // Out of step, or a session that ended after it had answered part of the window (a
    // server that does not take requests in a row): the rest goes one request at a time.
    const TFailureKind kind = client->LastErrorKind();
    if (kind == TFailureKind::Protocol ||
        (kind == TFailureKind::Network && client.WindowAnswered())) {
      client.FallBack();
      windowed = false;
      fellBack = true;
    }
    return false;
  };
  bool answered = OpenAndRequest(client, *this, request);
  if (!answered && windowed && client->LastErrorKind() == TFailureKind::Refused) {
    // A refusal is this file's answer only when the mark behind it stands in its place.
    if (client->ReadMark()) {
      client.Keep();
      return ReportFailure(TFailureKind::Refused);
    }
    if (client->LastErrorKind() == TFailureKind::Protocol) {
      client.FallBack();
      windowed = false;
      fellBack = true;
    }
  } else if (!answered && !windowed) {
    KeepAfterRefusal(client);
  }
  // A window that fell out of step on a connection of this attempt: the file goes once more,
  // alone, on a fresh one (OpenAndRequest did so already for a kept session).
  if (!answered && fellBack && !Terminated()) {
    client->Disconnect();
    answered =
        OpenSession(*client, FServer, FPort, FUserName, FPassword) && !Terminated() && request();
    if (!answered) {
      KeepAfterRefusal(client);
    }
  }
  if (!answered) {
    return ReportFailure(Terminated() ? TFailureKind::Cancelled : client->LastErrorKind());
  }
  // A size the server announces is a claim like any other from the wire.
  const int64_t offset = file.Position;
  if (fileSize < 0 || fileSize > std::numeric_limits<int64_t>::max() - offset) {
    FLocalError = "Protocol error: the server announced " + std::to_string(fileSize) +
                  " bytes from offset " + std::to_string(offset) + ", which no file can hold";
    return ReportFailure(TFailureKind::Protocol);
  }
  FReachedServer = true;
  FTotalSize = offset + fileSize;
  const bool received = ReceiveData(fileSize, *file.File);
  if (file.File->Sequential()) {
    FStreamDone = file.File->Position();
  }
  if (!received) {
    return false;
  }
  // Every announced byte has been read: the session is free for the next file, or, in a
  // window, for the next file's answers once the mark has come in its place.
  if (!windowed || client->ReadMark()) {
    client.Keep();
  } else if (client->LastErrorKind() == TFailureKind::Protocol) {
    client.FallBack(); // this file was read in step; what follows it is not
  }
  FLocalError = file.Partial ? file.Partial->Complete() : std::string();
  return FLocalError.empty() || ReportFailure(TFailureKind::Local);
}

bool TDownloadThread::ReceiveData(int64_t AFileSize, TFileStream& AFile) {
  TDownloadSocket& client = *FDownloadSocket;
  BeginData(AFile.Position(), FTotalSize);
  uint32_t lastRecvMS = 0;
  // Empty packets keep a connection busy without moving the file on: the read time-out
  // counts from the last byte of the file, not from the last packet.
  auto lastPayload = FClock->Now();
  while (FTransSize < AFileSize) {
    if (Terminated()) {
      return ReportFailure(TFailureKind::Cancelled);
    }
    int32_t length = 0;
    // Never more than announced into the file: what goes past it is not part of the file.
    const int64_t wanted = AFileSize - FTransSize;
    try {
      if (!client.RecvData(length, AFile,
                           static_cast<size_t>(std::min<int64_t>(wanted, CIMaxPayload)))) {
        return ReportFailure(client.LastErrorKind());
      }
    } catch (const EWriteError& e) {
      FLocalError = e.what();
      return ReportFailure(TFailureKind::Local);
    }
    const int64_t take = std::min<int64_t>(length, wanted);
    FTransSize += take;
    const auto now = AfterPacket(lastRecvMS);
    if (length > wanted) {
      FLocalError = "Protocol error: the server sent " + std::to_string(length - wanted) +
                    " bytes more than the " + std::to_string(AFileSize) + " it announced";
      return ReportFailure(TFailureKind::Protocol);
    }
    if (take > 0) {
      lastPayload = now;
    } else if (MilliSecondsBetween(lastPayload, now) >= static_cast<int64_t>(FReadTimeoutMS)) {
      FLocalError = "no data for " + SecondsText(FReadTimeoutMS) + " s from " + ServerLabel();
      return ReportFailure(TFailureKind::Network);
    }
  }
  return true;
}

TUploadThread::TUploadThread(TOstrell& AOstrell) : TWebSocketThread(AOstrell) {}

TUploadThread::TUploadThread() = default;

TUploadThread::~TUploadThread() {
  WaitFor();
}

std::string TUploadThread::GetErrorMessage() {
  return AttemptFailure().Text;
}

TFailure TUploadThread::AttemptFailure() {
  return FailureOfAttempt(FSocketLock, FUploadSocket, FLocalError);
}

void TUploadThread::Cancel() {
  CancelJob(*this, FSocketLock, FUploadSocket);
  SetStatus(tsCancel);
}

void TUploadThread::HandSession(std::unique_ptr<TUploadSocket> ASession) {
  FHanded = std::move(ASession);
}

void TUploadThread::RequestCancel() {
  StopJob(*this, FSocketLock, FUploadSocket);
}

bool TUploadThread::TransFile() {
  FLocalError.clear();
  if (FTargetFileName.empty()) {
    FTargetFileName = FSourceFileName;
  }
  // The source first: a file that cannot be read must not open an upload on the server, nor
  // take a kept session from another file.
  auto source =
      FLocalFd >= 0
          ? std::make_unique<TFileStream>(::fcntl(FLocalFd, F_DUPFD_CLOEXEC, 0), FSourceFileName)
          : std::make_unique<TFileStream>(FSourceFileName, TFileMode::fmOpenRead);
  bool stream = source->Sequential();
  if (!stream && source->Size() == 0) {
    // A file that says it is empty may still give bytes (those of /proc): it is read as it
    // comes, never taken for an empty one.
    char probe = 0;
    stream = source->ReadSome(&probe, 1) > 0;
  }
  if (source->Sequential() && FLocalFd < 0) {
    // A pipe named by its path: the same pipe for every attempt.
    FLocalFd = ::fcntl(source->Handle(), F_DUPFD_CLOEXEC, 0);
  }
  source->Seek(stream ? FStreamDone : 0, TSeekOrigin::soBeginning);
  TAttemptClient<TUploadSocket> client(*this, FSessionKeeper, FSocketLock, FUploadSocket,
                                       FFileStream, std::move(FHanded));
  FFileStream = std::move(source);
  int64_t filePosition = 0;
  const std::string name = ExtractFileName(FTargetFileName);
  if (!OpenAndRequest(client, *this, [&] {
        SetPhase(TJobPhase::Requesting);
        return client->Upload(FTargetDir, name, filePosition);
      })) {
    KeepAfterRefusal(client);
    return ReportFailure(Terminated() ? TFailureKind::Cancelled : client->LastErrorKind());
  }
  FReachedServer = true;
  if (stream) {
    // What was read from a pipe cannot be read again: only a server that holds exactly the
    // bytes the attempts before sent lets the stream go on.
    if (filePosition != FStreamDone) {
      FLocalError =
          FStreamDone == 0
              ? "the server holds " + std::to_string(filePosition) + " bytes of " +
                    FTargetFileName +
                    " from an earlier upload, and a stream cannot continue after them; delete "
                    "them with \"ostrell-cli rm " +
                    FTargetFileName + "\" to start over"
              : "the server kept " + std::to_string(filePosition) + " of the " +
                    std::to_string(FStreamDone) + " bytes sent from " + FSourceFileName +
                    ", and what was read from it cannot be read again; send the whole input "
                    "once more";
      return ReportFailure(TFailureKind::Local);
    }
    if (!SendStream()) {
      return false;
    }
  } else {
    FTotalSize = FFileStream->Size();
  }
  // A position past the end would send nothing and still close the upload as whole.
  if (!stream && (filePosition < 0 || filePosition > FTotalSize)) {
    FLocalError = "Protocol error: the server asked for the file from position " +
                  std::to_string(filePosition) + ", but it holds " + std::to_string(FTotalSize) +
                  " bytes";
    return ReportFailure(TFailureKind::Protocol);
  }
  if (!stream) {
    FFileStream->SetPosition(filePosition);
    if (!SendFile(filePosition)) {
      return false;
    }
  }
  // What the file held when it was read to its end; a file that changed meanwhile would
  // pass for one it never was.
  const int64_t end = FFileStream->Position();
  if (!stream && FFileStream->Size() != end) {
    FLocalError = FSourceFileName + " changed while it was read: " + std::to_string(end) +
                  " bytes were sent, and it holds " + std::to_string(FFileStream->Size()) +
                  " now; run the upload again";
    return ReportFailure(TFailureKind::Local);
  }
  // A stopped job sends nothing more: an "Eof" now would close an upload that is not whole.
  if (Terminated()) {
    return ReportFailure(TFailureKind::Cancelled);
  }
  SetPhase(TJobPhase::Closing);
  // The next file's "Upload" goes right behind this one's "Eof": one round trip for both.
  bool closed = false;
  if (const auto next = client.ReserveNextUpload()) {
    bool nextSent = false;
    closed = client->EofThenUpload(end, ExtractFileDir(next->Target), ExtractFileName(next->Target),
                                   nextSent);
  } else {
    closed = client->Eof(end);
  }
  if (!closed) {
    return ReportFailure(client->LastErrorKind());
  }
  client.Keep();
  return true;
}

bool TUploadThread::SendFile(int64_t AFilePosition) {
  TUploadSocket& client = *FUploadSocket;
  BeginData(std::min(AFilePosition, FTotalSize), FTotalSize);
  uint32_t lastSendMS = 0;
  // One buffer for the whole attempt, for files that cannot be sent from the page cache.
  size_t packetSize = FPacketSize != 0 ? FPacketSize : CIFallbackPacketSize;
  std::unique_ptr<char[]> buffer;
  bool readInstead = false;
  // The size is looked at again whenever the position reaches it or a read comes up short,
  // so a file that grows meanwhile is sent to its new end without a stat per packet.
  int64_t size = FTotalSize;
  int64_t position = FFileStream->Position();
  for (;;) {
    if (position >= size) {
      size = FFileStream->Size();
    }
    if (position >= size) {
      return true;
    }
    if (Terminated()) {
      return ReportFailure(TFailureKind::Cancelled);
    }
    // The file's bytes go from the page cache to the socket without a copy through this
    // process, where the file allows it.
    if (!readInstead) {
      const auto count = static_cast<int32_t>(std::min<int64_t>(packetSize, size - position));
      bool sent = false;
      if (!client.SendDataFromFile(FFileStream->Handle(), position, count, sent)) {
        return ReportFailure(client.LastErrorKind());
      }
      if (sent) {
        position += count;
        FFileStream->SetPosition(position);
        FTransSize += count;
        AfterPacket(lastSendMS);
        continue;
      }
      readInstead = true;
      packetSize = WholeRecordsPayload(packetSize);
    }
    if (!buffer) {
      buffer = std::make_unique<char[]>(packetSize);
    }
    const size_t count = FFileStream->Read(buffer.get(), packetSize);
    if (count == 0) {
      size = FFileStream->Size();
      if (position < size) {
        FLocalError = "Read error on " + FSourceFileName + ": no data at position " +
                      std::to_string(position) + " of " + std::to_string(size);
        return ReportFailure(TFailureKind::Local);
      }
      continue;
    }
    if (!client.SendData(buffer.get(), static_cast<int32_t>(count))) {
      return ReportFailure(client.LastErrorKind());
    }
    position += static_cast<int64_t>(count);
    FTransSize += static_cast<int64_t>(count);
    AfterPacket(lastSendMS);
  }
}

bool TUploadThread::SendStream() {
  TUploadSocket& client = *FUploadSocket;
  BeginData(FStreamDone, -1);
  uint32_t lastSendMS = 0;
  size_t packetSize = FPacketSize != 0 ? FPacketSize : CIFallbackPacketSize;
  const auto buffer = std::make_unique<char[]>(packetSize);
  for (;;) {
    // A source that brings nothing for a while must not hold a cancel up.
    pollfd ready{FFileStream->Handle(), POLLIN, 0};
    while (!Terminated() && ::poll(&ready, 1, 100) == 0) {
    }
    if (Terminated()) {
      return ReportFailure(TFailureKind::Cancelled);
    }
    size_t count = 0;
    try {
      count = FFileStream->ReadSome(buffer.get(), packetSize);
    } catch (const std::exception& e) {
      FLocalError = e.what();
      return ReportFailure(TFailureKind::Local);
    }
    if (count == 0) {
      FTotalSize = FStreamDone;
      SetLiveTotal(FTotalSize);
      return true;
    }
    if (!client.SendData(buffer.get(), static_cast<int32_t>(count))) {
      return ReportFailure(client.LastErrorKind());
    }
    // Sent: the server holds these bytes unless the connection broke under them, which the
    // next attempt's position tells.
    FStreamDone += static_cast<int64_t>(count);
    FTransSize += static_cast<int64_t>(count);
    AfterPacket(lastSendMS);
  }
}

// ---- TOstrell ------------------------------------------------------------------------------

TOstrell::TOstrell() = default;

TOstrell::~TOstrell() {
  CancelAll();
}

int32_t TOstrell::TransportFile(const std::string& AServer, int32_t APort,
                                const std::string& AUserName, const std::string& APassword,
                                EnumTransDirection ADirection, int32_t APacketSize,
                                const std::string& ASourceFile, const std::string& ATargetFile) {
  try {
    ReleaseEnded();
    if (APacketSize < 0) {
      return CIUnexpected;
    }
    std::unique_ptr<TWebSocketThread> job;
    switch (ADirection) {
    case EnumTransDirection::Download:
      job = std::make_unique<TDownloadThread>(*this);
      break;
    case EnumTransDirection::Upload:
      job = std::make_unique<TUploadThread>(*this);
      break;
    default:
      return CIUnexpected;
    }
    TTransferSettings settings = FSettings;
    settings.Server = AServer;
    settings.Port = APort;
    settings.UserName = AUserName;
    settings.Password = APassword;
    settings.PacketSize = static_cast<uint32_t>(APacketSize);
    job->SetSettings(settings);
    job->SetClock(*FClock);
    job->SetSessionKeeper(FSessionKeeper);
    job->SetSourceDir(ExtractFileDir(ASourceFile));
    job->SetSourceFileName(ASourceFile);
    job->SetTargetDir(ExtractFileDir(ATargetFile));
    job->SetTargetFileName(ATargetFile);
    if (FLocalDescriptor >= 0) {
      job->SetLocalDescriptor(std::exchange(FLocalDescriptor, -1));
    }
    FJobs.reserve(FJobs.size() + 1); // so that keeping the started job cannot fail
    job->Start();
    FJobs.push_back(std::move(job));
    return 0;
  } catch (...) {
    return CIUnexpected;
  }
}

void TOstrell::SetMsg(const std::string& AValue) {
  FMsg = AValue;
}

void TOstrell::SetProgress(int32_t AValue) {
  if (AValue != FProgress) {
    FProgress = AValue;
  }
}

void TOstrell::SetSpeed(double AValue) {
  const double difference = std::fabs(FSpeed - AValue);
  if (std::isnan(difference) || difference >= 0.01) {
    FSpeed = AValue;
  }
}

void TOstrell::SetStatus(EnumTransStatus AValue) {
  if (AValue != FStatus) {
    FStatus = AValue;
  }
}

void TOstrell::Changed() {
  if (FOnChange) {
    FOnChange();
  }
}

void TOstrell::ReleaseEnded() {
  // A job may end between two looks at it: the one look that lets it go keeps its last state
  // too, or the facade would read as if the job had never run.
  const TWebSocketThread* const last = FJobs.empty() ? nullptr : FJobs.back().get();
  std::erase_if(FJobs, [&](const std::unique_ptr<TWebSocketThread>& AJob) {
    if (!AJob->Finished()) {
      return false;
    }
    if (AJob.get() == last) {
      FLastLive = AJob->LiveProgress();
      FLastState = AJob->State();
    }
    return true;
  });
}

TLiveProgress TOstrell::LiveProgress() const {
  return FJobs.empty() ? FLastLive : FJobs.back()->LiveProgress();
}

TJobState TOstrell::State() const {
  return FJobs.empty() ? FLastState : FJobs.back()->State();
}

bool TOstrell::Busy() {
  ReleaseEnded();
  return !FJobs.empty();
}

void TOstrell::CancelAll() {
  // Cancelling runs the jobs' last reports, and with them OnChange, which may come back
  // here (Busy): work on a list of our own.
  auto jobs = std::move(FJobs);
  FJobs.clear();
  for (auto& job : jobs) {
    if (!job->Finished()) {
      job->Cancel();
      SetStatus(EnumTransStatus::Cancel);
      FLastErrorKind = TFailureKind::Cancelled;
    }
  }
  if (!jobs.empty()) {
    FLastLive = jobs.back()->LiveProgress();
    FLastState = jobs.back()->State();
  }
}

} // namespace ostrell
