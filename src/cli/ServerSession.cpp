/*
 * Opens and configures server sessions and lets a signal cancel them while they block. The signal
 * handler records the signal and writes a byte to a pipe; the listener thread of TSignalCatch
 * turns that byte into a stop request, whose callbacks cancel the sockets. TSessionOpener opens
 * several sessions side by side, and TKeptSession holds one of each kind between uses. The signal
 * state belongs to the whole process, and once an interrupt is recorded nothing here takes it
 * back.
 */
#include "cli/ServerSession.h"

#include "cli/ProgressView.h"
#include "cli/RemotePaths.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"
#include "platform/Convert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace ostrell::cli {

namespace {

// Written by the signal handler, read by the main thread and the watches: lock-free, so that
// a handler may touch it.
std::atomic<int> GSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler's other end: a byte in this pipe wakes the catch's listener. -1 while no catch
// lives. Written with write(2), which a handler may call.
std::atomic<int> GWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Built on first use and shared by every token. The handler does not touch it: request_stop runs
// callbacks, which is more than a signal handler may do.
std::stop_source& InterruptSource() {
  static std::stop_source source;
  return source;
}

void OnSignal(int ASignal) {
  // The write below may change errno, and the interrupted code may be just about to read its own
  // value.
  const int saved = errno;
  GSignal.store(ASignal, std::memory_order_relaxed);
  const int fd = GWakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1); // full: a wake is pending
  }
  errno = saved;
}

} // namespace

bool Interrupted() {
  return GSignal.load(std::memory_order_relaxed) != 0;
}

std::stop_token InterruptToken() {
  return InterruptSource().get_token();
}

TSignalCatch::TSignalCatch() {
  int fds[2];
  // The pipe and its listener come before the handlers, so that the first signal caught already
  // finds a descriptor to write to. If no pipe can be made, the handlers still go in:
  // Interrupted() then reports the signal, but no stop request follows.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK); // a handler never blocks
    GWakeFd.store(fds[1]);
    FListener = std::thread([readFd = fds[0], writeFd = fds[1]] {
      char byte = 0;
      for (;;) {
        const ssize_t got = ::read(readFd, &byte, 1);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got == 1 && byte == 's') {
          // The registered callbacks run here, on the listener's thread, so a socket's Cancel is
          // called while another thread may be blocked in that socket. A second signal changes
          // nothing, as a stop can be requested only once.
          InterruptSource().request_stop();
          continue;
        }
        break; // the catch ends ('q'), or the pipe failed
      }
      ::close(readFd);
      ::close(writeFd);
    });
  }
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
  // The former handlers return first, so that later signals no longer aim at a pipe that is about
  // to close.
  for (size_t i = 0; i < std::size(CSignals); ++i) {
    sigaction(CSignals[i], &FSaved[i], nullptr);
  }
  if (FListener.joinable()) {
    const int fd = GWakeFd.exchange(-1);
    const char byte = 'q';
    // A pipe full of wake-ups empties as the listener reads them.
    while (::write(fd, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FListener.join(); // the listener closes both ends
  }
}

TKeptSession::TKeptSession() = default;
TKeptSession::~TKeptSession() = default;

// Moving out leaves the member null, so a second call without a KeepSession in between returns
// null.
std::unique_ptr<TUploadSocket> TKeptSession::TakeUploadSession() {
  std::lock_guard lock(FMutex);
  return std::move(FUpload);
}

std::unique_ptr<TDownloadSocket> TKeptSession::TakeDownloadSession() {
  std::lock_guard lock(FMutex);
  return std::move(FDownload);
}

// A session still held from before is destroyed by the assignment.
void TKeptSession::KeepSession(std::unique_ptr<TUploadSocket> ASession) {
  std::lock_guard lock(FMutex);
  FUpload = std::move(ASession);
}

void TKeptSession::KeepSession(std::unique_ptr<TDownloadSocket> ASession) {
  std::lock_guard lock(FMutex);
  FDownload = std::move(ASession);
}

// If the interrupt has already come, the callback runs inside this constructor and the socket is
// cancelled at once. The socket is held by reference and has to outlive the watch.
TInterruptWatch::TInterruptWatch(TBaseClientSocket& ASocket)
    : FCancel(InterruptToken(), [&ASocket] { ASocket.Cancel(); }) {}

template <typename TSocket>
TSessionOpener<TSocket>::TSessionOpener(const TCliOptions& AOptions, const std::string& APassword,
                                        size_t ACount)
    : FOpened(ACount, 0) {
  // All sockets exist before the first thread starts, because the threads index FSockets while
  // they run and it must not grow under them.
  for (size_t i = 0; i < ACount; ++i) {
    FSockets.push_back(std::make_unique<TSocket>());
    Configure(*FSockets.back(), AOptions);
  }
  try {
    for (size_t i = 0; i < ACount; ++i) {
      // The password is copied into each thread, but AOptions is only referenced and has to live
      // until the threads are joined. Each thread writes its own element of FOpened, which is read
      // only after the join.
      FThreads.emplace_back([this, i, &AOptions, APassword] {
        // Blocked here as on every thread that sends (see TTcpClient::SendFileBytes).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        FOpened[i] = OpenSession(*FSockets[i], AOptions, APassword, true) ? 1 : 0;
      });
    }
    FCancelOnInterrupt.emplace(InterruptToken(), [this] {
      for (const auto& socket : FSockets) {
        socket->Cancel();
      }
    });
  } catch (...) {
    // The threads that did start must not be waited for until their time-outs.
    for (const auto& socket : FSockets) {
      socket->Cancel();
    }
    // The destructor does not run when a constructor throws, and destroying a std::thread that is
    // still joinable ends the program.
    Join();
    throw;
  }
}

template <typename TSocket> TSessionOpener<TSocket>::~TSessionOpener() {
  if (!FThreads.empty()) {
    // Nobody took them: whatever is still opening ends now.
    for (const auto& socket : FSockets) {
      socket->Cancel();
    }
  }
  Join();
}

// The interrupt callback stays in place during the wait, so that a signal can still cut it short.
// It goes before the caller touches FSockets, since it walks that vector.
template <typename TSocket> void TSessionOpener<TSocket>::Join() {
  for (std::thread& thread : FThreads) {
    thread.join();
  }
  FThreads.clear();
  FCancelOnInterrupt.reset();
}

// Waits for every thread, then hands over the sessions that opened, in their order. The result may
// be shorter than the count asked for, even empty: of three with the second failing, two come
// back. After this call FThreads is empty, so the destructor cancels nothing.
template <typename TSocket> std::vector<std::unique_ptr<TSocket>> TSessionOpener<TSocket>::Take() {
  Join();
  std::vector<std::unique_ptr<TSocket>> opened;
  for (size_t i = 0; i < FSockets.size(); ++i) {
    if (FOpened[i] != 0 && !FSockets[i]->Cancelled()) {
      opened.push_back(std::move(FSockets[i]));
    }
  }
  FSockets.clear();
  return opened;
}

// The member templates are defined in this source file, so other files can link only to the socket
// types instantiated here.
template class TSessionOpener<TUploadSocket>;
template class TSessionOpener<TDownloadSocket>;

void WriteError(std::string_view AText) {
  std::fwrite(AText.data(), 1, AText.size(), stderr);
  std::fflush(stderr);
}

// Asks about stderr, where WriteError prints; if that is no terminal, or reports a width of zero,
// 80 columns are assumed.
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
  if (settings.Tls) {
    ASocket.SetStreamFactory(TlsStreams(settings.Tls, settings.Server));
  }
  if (settings.Trace) {
    ASocket.SetTraceHook(settings.Trace);
  }
}

// Three "Item=" lines in an answer to "Dir" with code 200 after 35 ms give "12:00:01.250 < Dir
// code 200 (35 ms) 3 items".
std::string TraceLine(const TTraceEvent& AEvent, std::string_view AClock) {
  const auto took = [&] {
    return " (" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(AEvent.Took).count()) +
           " ms)";
  };
  std::string line = std::string(AClock) + " ";
  size_t items = 0;
  std::string lines;
  if (AEvent.Lines != nullptr) {
    for (const std::string& text : *AEvent.Lines) {
      const std::string_view trimmed = Trim(text);
      // A listing's names are counted, not shown: a folder may hold 100,000.
      if (AEvent.Kind == TTraceEvent::TKind::Answer && SameText(trimmed.substr(0, 5), "Item=")) {
        ++items;
      } else if (!trimmed.empty() && trimmed != "[Response]" && trimmed != "[Request]" &&
                 !SameText(trimmed.substr(0, 5), "Code=")) {
        lines += " " + std::string(trimmed);
      }
    }
  }
  switch (AEvent.Kind) {
  case TTraceEvent::TKind::Request:
    line += "> " + std::string(AEvent.Command) + lines;
    break;
  case TTraceEvent::TKind::Answer:
    line += "< " + std::string(AEvent.Command) + " code " + std::to_string(AEvent.Code) + took() +
            lines;
    if (items > 0) {
      line += " " + std::to_string(items) + (items == 1 ? " item" : " items");
    }
    break;
  case TTraceEvent::TKind::NoAnswer:
    line += "! " + std::string(AEvent.Command) + " no answer" + took() + ": " +
            std::string(AEvent.Reason);
    break;
  }
  return PrintableLine(line);
}

TTraceHook VerboseTrace() {
  return [](const TTraceEvent& AEvent) {
    // The wall clock, to the millisecond, as a log is read next to other logs.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count()));
    // Static, so every hook made here shares one mutex: sessions opened side by side trace from
    // several threads, and their lines must not mix.
    static std::mutex lines;
    const std::lock_guard lock(lines);
    WriteError(TraceLine(AEvent, clock) + "\n");
  };
}

TResult<void> OpenSession(TServiceSocket& ASocket, const TCliOptions& AOptions,
                          const std::string& APassword, bool ALoginAhead) {
  const std::string& user = AOptions.Transfer.UserName;
  // A failed connect skips the login, so LastFailure speaks of the step that failed.
  if (!ASocket.Connect(AOptions.Transfer.Server, AOptions.Transfer.Port) ||
      !(ALoginAhead ? ASocket.LoginAhead(user, APassword) : ASocket.Login(user, APassword))) {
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
  // The answer comes from the parent's listing: for "docs/img" it lists "docs" and looks for
  // exactly "img". A trailing "/" would leave an empty name to look for, so the path should come
  // in the form RemoteDir gives.
  const TRemoteSplit split = SplitRemote(APath);
  TStrings directories;
  if (!ASession.Dir(split.Parent, directories)) {
    // A refused listing counts as "no such directory"; other failures go to the caller, as they
    // leave the question open.
    if (ASession.LastErrorKind() == TFailureKind::Refused) {
      return false;
    }
    return ASession.LastFailure();
  }
  return std::find(directories.begin(), directories.end(), split.Name) != directories.end();
}

} // namespace ostrell::cli
