#include "jobs/filetransopera.h"

#include "services/DownloadSocket.h"
#include "services/UploadSocket.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace ostrell {

namespace {

const char* const CSStartText = "Start file transmission....";
const char* const CSCountdownText = " Seconds And Try To Send, Have Tried ";
const char* const CSTimesText = " Times";
const char* const CSAbortText = "File transmission abort.";
const char* const CSUnknowExceptionText = "Unknow Exception: ";
const char* const CSFinishedText = "File transmission finished.";

constexpr int CSecondMS = 1000;
constexpr uint32_t CDefaultPacketSize = 8192;

// Whole milliseconds since AFrom, never negative, as the job keeps them.
uint32_t ElapsedMS(TClock::time_point AFrom) {
  return static_cast<uint32_t>(std::max<int64_t>(0, MilliSecondsSince(AFrom)));
}

} // namespace

// ---- TWebSocketThread --------------------------------------------------------------------

TWebSocketThread::TWebSocketThread(TOstrell& AOstrell) : FOstrell(AOstrell) {}

TWebSocketThread::~TWebSocketThread() = default;

int64_t TWebSocketThread::AttemptTimeMS() const {
  return ElapsedMS(FAttemptBegin);
}

void TWebSocketThread::Report(void (TWebSocketThread::*AHook)()) {
  Synchronize([this, AHook] { (this->*AHook)(); });
}

void TWebSocketThread::Execute() {
  int32_t attempt = 1;
  FInformation = CSStartText;
  Report(&TWebSocketThread::UpdateInformation);
  while (!Terminated() && attempt <= FAttemptCount) {
    try {
      FTransStatus = tsTransporting;
      Report(&TWebSocketThread::UpdateStatus);
      FTransStatus = TransFile() ? tsCompleted : tsError;
      if (FTransStatus == tsError && !Terminated()) {
        const int seconds = FAttemptIntervalMS / CSecondMS;
        for (int j = 0; j <= seconds; ++j) {
          if (!SleepUnlessTerminated(CSecondMS)) {
            return; // asked to stop during the pause: no further report of any kind
          }
          FInformation =
              std::to_string(seconds - j) + CSCountdownText + std::to_string(attempt) + CSTimesText;
          Report(&TWebSocketThread::UpdateInformation);
        }
        ++attempt;
        FTransStatus = tsRetransporting;
        Report(&TWebSocketThread::UpdateStatus);
        FInformation = CSAbortText;
        Report(&TWebSocketThread::UpdateInformation);
      } else {
        Report(&TWebSocketThread::UpdateStatus);
        break;
      }
    } catch (const std::exception& e) {
      FTransStatus = tsError;
      Report(&TWebSocketThread::UpdateStatus);
      FLastFailure = e.what();
      FInformation = CSUnknowExceptionText + FLastFailure;
      Report(&TWebSocketThread::UpdateInformation);
      ++attempt;
    }
  }
  FInformation = CSFinishedText;
  Report(&TWebSocketThread::UpdateInformation);
}

bool TWebSocketThread::ReportFailure() {
  if (!Terminated()) {
    Report(&TWebSocketThread::UpdateErrorInformation);
  }
  return false;
}

void TWebSocketThread::BeginData(int64_t AResumedSize) {
  if (!FBeginDT) {
    FBeginDT = TClock::now();
  }
  FAttemptBegin = TClock::now();
  FResumedSize = AResumedSize;
  FTransSize = 0;
}

void TWebSocketThread::AfterPacket(uint32_t& ALastReportMS) {
  FTransTimeMS = ElapsedMS(*FBeginDT);
  if (ALastReportMS == 0) {
    ALastReportMS = FTransTimeMS;
  }
  if (static_cast<int64_t>(FTransTimeMS) - static_cast<int64_t>(ALastReportMS) >= CSecondMS) {
    Report(&TWebSocketThread::UpdateSpeed);
    Report(&TWebSocketThread::UpdateProgress);
    ALastReportMS = FTransTimeMS;
  }
}

// The hooks run on the main thread while the job waits, so they read the job's fields and
// write the facade without a lock.

void TWebSocketThread::UpdateErrorInformation() {
  FOstrell.FLastError = GetErrorMessage();
  FOstrell.SetMsg(FOstrell.FLastError);
  FOstrell.Changed();
}

void TWebSocketThread::UpdateInformation() {
  if (FInformation.rfind(CSUnknowExceptionText, 0) == 0) {
    FOstrell.FLastError = FLastFailure;
  }
  FOstrell.SetMsg(FInformation);
  FOstrell.Changed();
}

void TWebSocketThread::UpdateProgress() {
  PublishProgress();
  FOstrell.Changed();
}

void TWebSocketThread::PublishProgress() {
  const int64_t done = FResumedSize + FTransSize;
  FOstrell.FDoneBytes = done;
  FOstrell.FTotalBytes = FTotalSize;
  const int64_t percent = FTotalSize > 0 ? std::min<int64_t>(100, done * 100 / FTotalSize) : 100;
  FOstrell.SetProgress(static_cast<int32_t>(percent));
}

void TWebSocketThread::UpdateSpeed() {
  const int64_t ms = AttemptTimeMS();
  FOstrell.FAttemptBytes = FTransSize;
  FOstrell.FAttemptMS = ms;
  FOstrell.SetSpeed(ms > 0 ? static_cast<double>(FTransSize) * 1000.0 / static_cast<double>(ms)
                           : 0.0);
  FOstrell.Changed();
}

void TWebSocketThread::UpdateStatus() {
  if (FTransStatus == tsCompleted) {
    // The job reports progress at most once a second, so a short transfer ends with none:
    // the facade still shows the finished file.
    PublishProgress();
  }
  FOstrell.SetStatus(static_cast<EnumTransStatus>(FTransStatus));
  FOstrell.Changed();
}

// ---- The workers ---------------------------------------------------------------------------

namespace {

// Creates the client of one attempt under the worker's lock, and releases it (after the
// local file) however the attempt ends.
template <typename TSocket> class TAttemptClient {
public:
  TAttemptClient(std::mutex& ALock, std::unique_ptr<TSocket>& ASocket,
                 std::unique_ptr<TFileStream>& AFile)
      : FLock(ALock), FSocket(ASocket), FFile(AFile) {
    auto socket = std::make_unique<TSocket>();
    std::lock_guard lock(FLock);
    FSocket = std::move(socket);
  }
  ~TAttemptClient() {
    FFile.reset();
    std::unique_ptr<TSocket> socket;
    {
      std::lock_guard lock(FLock);
      socket = std::move(FSocket);
    }
  }
  TAttemptClient(const TAttemptClient&) = delete;
  TAttemptClient& operator=(const TAttemptClient&) = delete;

  TSocket& operator*() const { return *FSocket; }
  TSocket* operator->() const { return FSocket.get(); }

private:
  std::mutex& FLock;
  std::unique_ptr<TSocket>& FSocket;
  std::unique_ptr<TFileStream>& FFile;
};

// Cancel: raise the flag, close the connection so that a blocked send or receive ends, wait.
template <typename TSocket>
void CancelJob(TThread& AJob, std::mutex& ALock, std::unique_ptr<TSocket>& ASocket) {
  AJob.Terminate();
  {
    std::lock_guard lock(ALock);
    if (ASocket) {
      ASocket->Disconnect();
    }
  }
  AJob.WaitFor();
}

template <typename TSocket>
std::string ErrorMessageOf(std::mutex& ALock, const std::unique_ptr<TSocket>& ASocket,
                           const std::string& ALocalError) {
  if (!ALocalError.empty()) {
    return ALocalError;
  }
  std::lock_guard lock(ALock);
  return ASocket ? ASocket->LastError() : std::string();
}

} // namespace

TDownloadThread::TDownloadThread(TOstrell& AOstrell) : TWebSocketThread(AOstrell) {}

TDownloadThread::~TDownloadThread() {
  WaitFor();
}

std::string TDownloadThread::GetErrorMessage() {
  return ErrorMessageOf(FSocketLock, FDownloadSocket, FLocalError);
}

void TDownloadThread::Cancel() {
  CancelJob(*this, FSocketLock, FDownloadSocket);
  FTransStatus = tsCancel;
}

bool TDownloadThread::TransFile() {
  FLocalError.clear();
  const TAttemptClient<TDownloadSocket> client(FSocketLock, FDownloadSocket, FFileStream);
  if (!client->Connect(FServer, FPort) || !client->Login(FUserName, FPassword)) {
    return ReportFailure();
  }
  // The target keeps what it holds: the download continues after it.
  FFileStream = std::make_unique<TFileStream>(FTargetFileName, TFileMode::fmOpenReadWrite);
  const int64_t offset = FFileStream->Seek(0, TSeekOrigin::soEnd);
  int64_t fileSize = 0;
  if (!client->Download(FSourceDir, ExtractFileName(FSourceFileName), offset, FPacketSize,
                        fileSize)) {
    return ReportFailure();
  }
  FTotalSize = offset + fileSize;
  return ReceiveData(fileSize);
}

bool TDownloadThread::ReceiveData(int64_t AFileSize) {
  TDownloadSocket& client = *FDownloadSocket;
  BeginData(FFileStream->Position());
  uint32_t lastRecvMS = 0;
  while (!Terminated() && FTransSize < AFileSize) {
    int32_t length = 0;
    if (!client.RecvData(length)) {
      return ReportFailure();
    }
    // Never more than announced into the file: what goes past it is not part of the file.
    const int64_t wanted = AFileSize - FTransSize;
    const int64_t take = std::min<int64_t>(length, wanted);
    try {
      FFileStream->Write(client.RecvBuf().data(), static_cast<size_t>(take));
    } catch (const EWriteError& e) {
      FLocalError = e.what();
      return ReportFailure();
    }
    FTransSize += take;
    AfterPacket(lastRecvMS);
    if (length > wanted) {
      FLocalError = "Protocol error: the server sent " + std::to_string(length - wanted) +
                    " bytes more than the " + std::to_string(AFileSize) + " it announced";
      return ReportFailure();
    }
  }
  return true;
}

TUploadThread::TUploadThread(TOstrell& AOstrell) : TWebSocketThread(AOstrell) {}

TUploadThread::~TUploadThread() {
  WaitFor();
}

std::string TUploadThread::GetErrorMessage() {
  return ErrorMessageOf(FSocketLock, FUploadSocket, FLocalError);
}

void TUploadThread::Cancel() {
  CancelJob(*this, FSocketLock, FUploadSocket);
  FTransStatus = tsCancel;
}

bool TUploadThread::TransFile() {
  FLocalError.clear();
  const TAttemptClient<TUploadSocket> client(FSocketLock, FUploadSocket, FFileStream);
  if (!client->Connect(FServer, FPort) || !client->Login(FUserName, FPassword)) {
    return ReportFailure();
  }
  if (FTargetFileName.empty()) {
    FTargetFileName = FSourceFileName;
  }
  int64_t filePosition = 0;
  if (!client->Upload(FTargetDir, ExtractFileName(FTargetFileName), filePosition)) {
    return ReportFailure();
  }
  FFileStream = std::make_unique<TFileStream>(FSourceFileName, TFileMode::fmOpenRead);
  FTotalSize = FFileStream->Size();
  FFileStream->SetPosition(filePosition);
  if (!SendFile(filePosition)) {
    return false;
  }
  if (!client->Eof(FFileStream->Size())) {
    return ReportFailure();
  }
  return true;
}

bool TUploadThread::SendFile(int64_t AFilePosition) {
  TUploadSocket& client = *FUploadSocket;
  BeginData(std::min(AFilePosition, FTotalSize));
  uint32_t lastSendMS = 0;
  // One buffer for the whole attempt.
  const size_t packetSize = FPacketSize != 0 ? FPacketSize : CDefaultPacketSize;
  const auto buffer = std::make_unique<char[]>(packetSize);
  // The size is looked at again whenever the position reaches it or a read comes up short,
  // so a file that grows meanwhile is sent to its new end without a stat per packet.
  int64_t size = FTotalSize;
  int64_t position = FFileStream->Position();
  for (;;) {
    if (position >= size) {
      size = FFileStream->Size();
    }
    if (Terminated() || position >= size) {
      return true;
    }
    const size_t count = FFileStream->Read(buffer.get(), packetSize);
    if (count == 0) {
      size = FFileStream->Size();
      if (position < size) {
        FLocalError = "Read error on " + FSourceFileName + ": no data at position " +
                      std::to_string(position) + " of " + std::to_string(size);
        return ReportFailure();
      }
      continue;
    }
    if (!client.SendData(buffer.get(), static_cast<int32_t>(count))) {
      return ReportFailure();
    }
    position += static_cast<int64_t>(count);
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
    job->SetAttemptCount(FAttemptCount);
    job->SetAttemptIntervalMS(FAttemptIntervalMS);
    job->SetPacketSize(APacketSize == 0 ? CDefaultPacketSize : static_cast<uint32_t>(APacketSize));
    job->SetSourceDir(ExtractFileDir(ASourceFile));
    job->SetSourceFileName(ASourceFile);
    job->SetTargetDir(ExtractFileDir(ATargetFile));
    job->SetTargetFileName(ATargetFile);
    job->SetServer(AServer);
    job->SetPort(APort);
    job->SetUserName(AUserName);
    job->SetPassword(APassword);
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
  std::erase_if(FJobs,
                [](const std::unique_ptr<TWebSocketThread>& AJob) { return AJob->Finished(); });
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
    }
  }
}

} // namespace ostrell
