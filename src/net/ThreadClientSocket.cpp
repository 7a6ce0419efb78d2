#include "ostrell/net/ThreadClientSocket.h"

#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Exception.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/protocol/DefineUnit.h"
#include "platform/Convert.h"

#include <exception>

namespace ostrell {

namespace {

// How long a waiting caller sleeps between looks at its completion event.
constexpr int CWaitSliceMS = 100;

const char* const CSUnknownException = "Unknown exception in a background exchange";

// Ends the background run however Execute leaves: the waiting caller is released.
class TSignalOnExit {
public:
  explicit TSignalOnExit(TEvent& AEvent) : FEvent(AEvent) {}
  ~TSignalOnExit() {
    FEvent.SetEvent();
    MainThread::Wake();
  }

private:
  TEvent& FEvent;
};

} // namespace

TCommandThread::TCommandThread(TThreadClientSocket& AClientSocket)
    : TThread(CStackSize), FClientSocket(AClientSocket) {}

TCommandThread::~TCommandThread() {
  WaitFor();
}

TRecvThread::~TRecvThread() {
  WaitFor();
}

void TCommandThread::Execute() {
  const TSignalOnExit signal(FClientSocket.FNotifyEvent);
  bool ok = false;
  try {
    ok = FClientSocket.ControlCommand(FCommand, &FRequest, &FResponse, FData);
  } catch (const std::exception& e) {
    // Whatever escapes the exchange is this call's failure: never let the outcome of an
    // earlier call stand in for it.
    FClientSocket.SetLastFailure(FailureOf(e));
  } catch (...) {
    FClientSocket.SetLastError(CSUnknownException, TFailureKind::Local);
  }
  TThreadClientSocket& socket = FClientSocket;
  Synchronize([&socket, ok] { ok ? socket.DoSuccessDownload() : socket.DoFailedDownload(); });
}

void TRecvThread::Execute() {
  const TSignalOnExit signal(FClientSocket.FNotifyEvent);
  TThreadClientSocket& socket = FClientSocket;
  const bool ok = socket.RunDataRequest(
      FCommand, &FRequest, FResponse, FData, *FDestStream,
      [](const std::function<void()>& AReport) { Synchronize(AReport); },
      [this] { return Terminated(); });
  Synchronize([&socket, ok] { ok ? socket.DoSuccessDownload() : socket.DoFailedDownload(); });
}

bool TThreadClientSocket::RunDataRequest(
    std::string_view ACommand, const TStrings* ARequest, TStrings& AResponse,
    std::string_view AData, TStream& AStream,
    const std::function<void(const std::function<void()>&)>& AReport,
    const std::function<bool()>& AStop) {
  try {
    if (!ControlCommand(ACommand, ARequest, &AResponse, AData) || !RecvCommand(&AResponse)) {
      return false;
    }
    const auto start = TClock::now();
    const int64_t announced =
        StrToInt64(FindValue(AResponse, CSFILESIZE).value_or(std::string_view()));
    int64_t received = 0;
    FTotalByte = announced;
    FRecvByte = 0;
    AReport([this] { UpdateProgress(); });
    // Counts only: a last packet that goes past the announced size is still written whole.
    while (received < announced && !AStop()) {
      int32_t length = 0;
      if (!RecvData(length)) {
        return false; // LastError and its kind are RecvData's
      }
      AStream.Write(RecvBuf().data(), static_cast<size_t>(length));
      received += length;
      const int64_t elapsed = MilliSecondsSince(start);
      if (elapsed >= 1) {
        FRecvByte = received;
        FTotalTimeMS = elapsed;
        AReport([this] { UpdateSpeed(); });
      }
      FTotalByte = announced;
      FRecvByte = received;
      AReport([this] { UpdateProgress(); });
    }
    return true;
  } catch (const std::exception& e) {
    SetLastFailure(FailureOf(e));
  } catch (...) {
    SetLastError(CSUnknownException, TFailureKind::Local);
  }
  return false;
}

TThreadClientSocket::~TThreadClientSocket() = default;

void TThreadClientSocket::UpdateProgress() {
  if (FOnProgress) {
    FOnProgress(FTotalByte, FRecvByte);
  }
}

void TThreadClientSocket::UpdateSpeed() {
  if (FOnSpeed) {
    FOnSpeed(FRecvByte, FTotalTimeMS);
  }
}

void TThreadClientSocket::RunAndWait(TCommandThread& AThread, const TStrings* ARequest,
                                     std::string_view ACommand, std::string_view AData) {
  FNotifyEvent.ResetEvent();
  if (ARequest != nullptr) {
    AThread.FRequest = *ARequest; // line by line, trailing CR and all
  }
  AThread.FCommand = ACommand;
  AThread.FData = AData;
  AThread.Start();
  if (!MainThread::IsMainThread()) {
    // The main thread runs the background thread's reports in its own loop.
    while (FNotifyEvent.WaitFor(CWaitSliceMS) == TWaitResult::wrTimeout) {
    }
    return;
  }
  // On the main thread the background thread's reports wait for us: run them while
  // waiting. A report or the end of the run wakes the wait at once.
  for (;;) {
    MainThread::ProcessPendingEvents();
    if (FNotifyEvent.WaitFor(0) != TWaitResult::wrTimeout) {
      return;
    }
    MainThread::WaitForEvents(CWaitSliceMS);
  }
}

bool TThreadClientSocket::ControlCommandThread(std::string_view ACommand, const TStrings* ARequest,
                                               TStrings* AResponse, std::string_view AData) {
  if (FOnCallingThread) {
    TStrings response;
    bool ok = false;
    try {
      ok = ControlCommand(ACommand, ARequest, &response, AData);
    } catch (const std::exception& e) {
      SetLastFailure(FailureOf(e));
    } catch (...) {
      SetLastError(CSUnknownException, TFailureKind::Local);
    }
    if (ok && AResponse != nullptr) {
      *AResponse = std::move(response);
    }
    return ok;
  }
  FCommandThread = std::make_unique<TCommandThread>(*this);
  struct TRelease {
    std::unique_ptr<TCommandThread>& Thread;
    ~TRelease() { Thread.reset(); } // joins
  } release{FCommandThread};
  RunAndWait(*FCommandThread, ARequest, ACommand, AData);
  if (!FCommandSuccess) {
    return false;
  }
  if (AResponse != nullptr) {
    // The thread is done with it: a long listing is not copied on the caller's thread.
    *AResponse = std::move(FCommandThread->FResponse);
  }
  return true;
}

bool TThreadClientSocket::RequestDataThread(std::string_view ACommand, const TStrings* ARequest,
                                            std::string_view AData, TStream& AStream) {
  if (FOnCallingThread) {
    TStrings response;
    if (!RunDataRequest(
            ACommand, ARequest, response, AData, AStream,
            [](const std::function<void()>& AReport) { AReport(); }, [] { return false; })) {
      return false;
    }
    AStream.SetPosition(0);
    return true;
  }
  FRecvThread = std::make_unique<TRecvThread>(*this);
  struct TRelease {
    std::unique_ptr<TRecvThread>& Thread;
    ~TRelease() { Thread.reset(); } // joins
  } release{FRecvThread};
  FRecvThread->FDestStream = &AStream;
  RunAndWait(*FRecvThread, ARequest, ACommand, AData);
  if (!FCommandSuccess) {
    return false;
  }
  AStream.SetPosition(0);
  return true;
}

} // namespace ostrell
