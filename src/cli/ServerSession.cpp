#include "cli/ServerSession.h"

#include "cli/RemotePaths.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ostrell::cli {

namespace {

// Written by the signal handler, read by the main thread and the watches: lock-free, so that
// a handler may touch it.
std::atomic<int> GSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int ASignal) {
  GSignal.store(ASignal, std::memory_order_relaxed);
}

} // namespace

bool Interrupted() {
  return GSignal.load(std::memory_order_relaxed) != 0;
}

TSignalCatch::TSignalCatch() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(CSignals); ++i) {
    sigaction(CSignals[i], nullptr, &FSaved[i]);
    // An ignored signal stays ignored: a shell starts background jobs that way so that
    // Ctrl+C at the terminal does not reach them.
    if (FSaved[i].sa_handler != SIG_IGN) {
      sigaction(CSignals[i], &action, nullptr);
    }
  }
}

TSignalCatch::~TSignalCatch() {
  for (size_t i = 0; i < std::size(CSignals); ++i) {
    sigaction(CSignals[i], &FSaved[i], nullptr);
  }
}

TKeptSession::TKeptSession() = default;
TKeptSession::~TKeptSession() = default;

std::unique_ptr<TUploadSocket> TKeptSession::TakeUploadSession() {
  std::lock_guard lock(FMutex);
  return std::move(FUpload);
}

std::unique_ptr<TDownloadSocket> TKeptSession::TakeDownloadSession() {
  std::lock_guard lock(FMutex);
  return std::move(FDownload);
}

void TKeptSession::KeepSession(std::unique_ptr<TUploadSocket> ASession) {
  std::lock_guard lock(FMutex);
  FUpload = std::move(ASession);
}

void TKeptSession::KeepSession(std::unique_ptr<TDownloadSocket> ASession) {
  std::lock_guard lock(FMutex);
  FDownload = std::move(ASession);
}

TInterruptWatch::TInterruptWatch(TBaseClientSocket& ASocket)
    : FThread([this, &ASocket] {
        while (FStop.WaitFor(CPumpMS) != TWaitResult::wrSignaled) {
          if (Interrupted()) {
            ASocket.Cancel();
            return;
          }
        }
      }) {}

TInterruptWatch::~TInterruptWatch() {
  FStop.SetEvent();
  FThread.join();
}

TSessionOpener::TSessionOpener(const TCliOptions& AOptions, const std::string& APassword,
                               size_t ACount)
    : FOpened(ACount, 0) {
  for (size_t i = 0; i < ACount; ++i) {
    FSockets.push_back(std::make_unique<TUploadSocket>());
    Configure(*FSockets.back(), AOptions);
  }
  try {
    for (size_t i = 0; i < ACount; ++i) {
      FThreads.emplace_back([this, i, &AOptions, APassword] {
        // Blocked here as on every thread that sends (see TTcpClient::SendFileBytes).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        FOpened[i] = OpenSession(*FSockets[i], AOptions, APassword) ? 1 : 0;
      });
    }
    FWatch = std::thread([this] {
      while (FDone.WaitFor(CPumpMS) != TWaitResult::wrSignaled) {
        if (Interrupted()) {
          for (const auto& socket : FSockets) {
            socket->Cancel();
          }
          return;
        }
      }
    });
  } catch (...) {
    // The threads that did start must not be waited for until their time-outs.
    for (const auto& socket : FSockets) {
      socket->Cancel();
    }
    Join();
    throw;
  }
}

TSessionOpener::~TSessionOpener() {
  if (!FThreads.empty()) {
    // Nobody took them: whatever is still opening ends now.
    for (const auto& socket : FSockets) {
      socket->Cancel();
    }
  }
  Join();
}

void TSessionOpener::Join() {
  for (std::thread& thread : FThreads) {
    thread.join();
  }
  FThreads.clear();
  FDone.SetEvent();
  if (FWatch.joinable()) {
    FWatch.join();
  }
}

std::vector<std::unique_ptr<TUploadSocket>> TSessionOpener::Take() {
  Join();
  std::vector<std::unique_ptr<TUploadSocket>> opened;
  for (size_t i = 0; i < FSockets.size(); ++i) {
    if (FOpened[i] != 0 && !FSockets[i]->Cancelled()) {
      opened.push_back(std::move(FSockets[i]));
    }
  }
  FSockets.clear();
  return opened;
}

void WriteError(std::string_view AText) {
  std::fwrite(AText.data(), 1, AText.size(), stderr);
  std::fflush(stderr);
}

size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

void Configure(TServiceSocket& ASocket, const TCliOptions& AOptions) {
  const TTransferSettings& settings = AOptions.Transfer;
  ASocket.SetConnectTimeoutMS(settings.ConnectTimeoutMS);
  ASocket.SetReadTimeoutMS(settings.ReadTimeoutMS);
  ASocket.SetTimeOutMS(settings.ReadTimeoutMS);
  ASocket.SetDeadlinePolicy(settings.DeadlinePolicy);
  ASocket.SetProbePolicy(settings.ProbePolicy);
}

TResult<void> OpenSession(TUploadSocket& ASocket, const TCliOptions& AOptions,
                          const std::string& APassword) {
  if (!ASocket.Connect(AOptions.Transfer.Server, AOptions.Transfer.Port) ||
      !ASocket.Login(AOptions.Transfer.UserName, APassword)) {
    return ASocket.LastFailure();
  }
  return {};
}

TFailureReport SessionReport(const TFailure& AFailure) {
  return {AFailure, 0, AFailure.Kind == TFailureKind::Protocol};
}

TResult<bool> IsRemoteDirectory(TServiceSocket& ASession, const std::string& APath) {
  if (APath.empty()) {
    return true;
  }
  const TRemoteSplit split = SplitRemote(APath);
  TStrings directories;
  if (!ASession.Dir(split.Parent, directories)) {
    if (ASession.LastErrorKind() == TFailureKind::Refused) {
      return false;
    }
    return ASession.LastFailure();
  }
  return std::find(directories.begin(), directories.end(), split.Name) != directories.end();
}

} // namespace ostrell::cli
