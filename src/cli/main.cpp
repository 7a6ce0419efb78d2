// ostrell-cli: the transfer jobs and the requests of the upload service from a terminal or a
// script. See HelpText() for the commands and options.

#include "cli/CliOptions.h"
#include "cli/ExitStatus.h"
#include "cli/ListingText.h"
#include "cli/Outcome.h"
#include "cli/ProgressView.h"
#include "cli/RemotePaths.h"
#include "jobs/filetransopera.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"
#include "services/UploadSocket.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrell::cli {

namespace {

// How often the pump and the watch look at the signal flag while nothing else happens.
constexpr int CPumpMS = 100;

// Written by the signal handler, read by the main thread and the watch: lock-free, so that a
// handler may touch it.
std::atomic<int> GSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int ASignal) {
  GSignal.store(ASignal, std::memory_order_relaxed);
}

bool Interrupted() {
  return GSignal.load(std::memory_order_relaxed) != 0;
}

// Catches SIGINT and SIGTERM while it lives, so that the prompt, a request and a transfer can
// end in order; outside of those the default (ending the process) is right. No SA_RESTART:
// a read from the terminal must return when a signal arrives.
class TSignalCatch {
public:
  TSignalCatch() {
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
  ~TSignalCatch() {
    for (size_t i = 0; i < std::size(CSignals); ++i) {
      sigaction(CSignals[i], &FSaved[i], nullptr);
    }
  }
  TSignalCatch(const TSignalCatch&) = delete;
  TSignalCatch& operator=(const TSignalCatch&) = delete;

private:
  static constexpr int CSignals[] = {SIGINT, SIGTERM};
  struct sigaction FSaved[std::size(CSignals)]{};
};

// Cancels a socket from a thread of its own once a signal has come, while the main thread is
// blocked in the socket's connect or read: a server that never answers must not hold Ctrl+C
// up until a time-out.
class TInterruptWatch {
public:
  explicit TInterruptWatch(TBaseClientSocket& ASocket)
      : FThread([this, &ASocket] {
          while (FStop.WaitFor(CPumpMS) != TWaitResult::wrSignaled) {
            if (Interrupted()) {
              ASocket.Cancel();
              return;
            }
          }
        }) {}
  ~TInterruptWatch() {
    FStop.SetEvent();
    FThread.join();
  }
  TInterruptWatch(const TInterruptWatch&) = delete;
  TInterruptWatch& operator=(const TInterruptWatch&) = delete;

private:
  TEvent FStop;
  std::thread FThread;
};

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

// The limits the options set, on a connection the tool makes itself.
void Configure(TBaseClientSocket& ASocket, const TCliOptions& AOptions) {
  ASocket.SetConnectTimeoutMS(static_cast<uint32_t>(AOptions.ConnectTimeoutMS));
  ASocket.SetReadTimeoutMS(static_cast<uint32_t>(AOptions.ReadTimeoutMS));
  ASocket.SetTimeOutMS(static_cast<uint32_t>(AOptions.ReadTimeoutMS));
}

TFailure FailureOf(const TBaseClientSocket& ASocket, bool AFirstAnswer) {
  TFailure failure;
  failure.Kind = ASocket.LastErrorKind();
  failure.Reason = ASocket.LastError();
  failure.FirstAnswer = AFirstAnswer && failure.Kind == TFailureKind::Protocol;
  return failure;
}

// Connects and logs in; what went wrong when either fails. A login that breaks the packet
// rules was the server's first answer: whatever listens there does not speak the protocol.
std::optional<TFailure> OpenSession(TUploadSocket& ASocket, const TCliOptions& AOptions,
                                    const std::string& APassword) {
  if (!ASocket.Connect(AOptions.Server, AOptions.Port)) {
    return FailureOf(ASocket, false);
  }
  if (!ASocket.Login(AOptions.User, APassword)) {
    return FailureOf(ASocket, true);
  }
  return std::nullopt;
}

// Whether APath names a directory on the server, asked as cp and scp ask before they copy:
// by listing the directories of its parent. A parent that cannot be listed holds no such
// directory, and the upload itself then says what is wrong. Nothing, with the reason in
// AFailure, when the server cannot be asked at all: the job would only fail the same way.
std::optional<bool> IsRemoteDirectory(const TCliOptions& AOptions, const std::string& APassword,
                                      const std::string& APath, TFailure& AFailure) {
  const TRemoteSplit split = SplitRemote(APath);
  TUploadSocket socket;
  Configure(socket, AOptions);
  const TInterruptWatch watch(socket);
  if (const std::optional<TFailure> failure = OpenSession(socket, AOptions, APassword)) {
    AFailure = *failure;
    return std::nullopt;
  }
  TStrings directories;
  const bool listed = socket.Dir(split.Parent, directories);
  socket.Disconnect();
  return listed &&
         std::find(directories.begin(), directories.end(), split.Name) != directories.end();
}

// The job's source and target paths from the command's words.
struct TTransferPaths {
  std::string Source;
  std::string Target;
};

std::optional<TTransferPaths> TransferPaths(const TCliOptions& AOptions,
                                            const std::string& APassword, TFailure& AFailure) {
  const std::vector<std::string>& words = AOptions.Words;
  if (AOptions.Command == TCommand::Download) {
    std::error_code ignored;
    const bool localIsDir = std::filesystem::is_directory(words.at(1), ignored);
    return TTransferPaths{RemotePath(words.at(0)),
                          DownloadTarget(words.at(0), words.at(1), localIsDir)};
  }
  const std::string targetWord = words.size() > 1 ? words[1] : std::string();
  bool targetIsDir = false;
  if (!NamesRemoteDir(targetWord)) {
    const std::optional<bool> isDir =
        IsRemoteDirectory(AOptions, APassword, RemotePath(targetWord), AFailure);
    if (!isDir) {
      return std::nullopt;
    }
    targetIsDir = *isDir;
  }
  return TTransferPaths{words.at(0), UploadTarget(words.at(0), targetWord, targetIsDir)};
}

// What the display reads of the facade: the live byte count and the state of the last
// report, nothing that makes the job wait.
TTransferSample SampleOf(const TOstrell& AOstrell, TClock::time_point AStart) {
  TTransferSample sample;
  sample.NowMS = MilliSecondsSince(AStart);
  sample.Live = AOstrell.LiveProgress();
  sample.Attempts = AOstrell.Attempts();
  sample.Msg = AOstrell.Msg();
  sample.LastError = AOstrell.LastError();
  return sample;
}

int RunTransfer(const TCliOptions& AOptions, const std::string& APassword) {
  using TEnding = TProgressView::TEnding;
  const bool upload = AOptions.Command == TCommand::Upload;
  const std::string& name = AOptions.Words.at(0);
  const std::string server = ServerLabel(AOptions);
  const auto start = TClock::now();
  TViewSettings settings;
  settings.Terminal = ::isatty(STDERR_FILENO) == 1;
  settings.Quiet = AOptions.Quiet;
  settings.Width = TerminalWidth();
  settings.AttemptCount = AOptions.Attempts;
  settings.Server = server;
  TProgressView view(WriteError, settings);

  TFailure failure;
  const std::optional<TTransferPaths> paths = TransferPaths(AOptions, APassword, failure);
  if (Interrupted()) {
    view.End({}, CancelLine({}), TEnding::Cancelled);
    return CExitInterrupted;
  }
  if (!paths) {
    view.End({}, TransferFailedLine(upload, name, failure, server), TEnding::Failed);
    return ExitStatusOf(failure.Kind);
  }

  TOstrell facade;
  facade.SetAttemptCount(AOptions.Attempts);
  facade.SetAttemptIntervalMS(AOptions.IntervalMS);
  // Only a broken connection is worth another attempt, and no pause promises an attempt
  // that will not come.
  facade.SetRetryPolicy({.RetryOnlyTransient = true, .NoCountdownAfterLastAttempt = true});
  facade.SetConnectTimeoutMS(static_cast<uint32_t>(AOptions.ConnectTimeoutMS));
  facade.SetReadTimeoutMS(static_cast<uint32_t>(AOptions.ReadTimeoutMS));
  if (facade.TransportFile(AOptions.Server, AOptions.Port, AOptions.User, APassword,
                           upload ? EnumTransDirection::Upload : EnumTransDirection::Download,
                           AOptions.PacketSize, paths->Source, paths->Target) != 0) {
    failure.Reason = "the transfer could not be started";
    view.End({}, TransferFailedLine(upload, name, failure, server), TEnding::Failed);
    return CExitFailed;
  }
  // The job reports through the main thread and waits until its report has run, so this
  // thread keeps running reports until the job is over; between them the display looks at
  // the job's byte count on its own.
  bool interrupted = false;
  while (facade.Busy()) {
    if (Interrupted()) {
      facade.CancelAll();
      interrupted = true;
      break;
    }
    view.Tick(SampleOf(facade, start));
    MainThread::CheckSynchronize(CPumpMS);
  }
  const TTransferSample last = SampleOf(facade, start);
  // A job that completed just before the signal was seen stays completed.
  if (facade.Status() == EnumTransStatus::Completed) {
    const int64_t total = std::max<int64_t>(0, last.Live.TotalBytes);
    const int64_t resumed = view.FirstResumed().value_or(last.Live.ResumedBytes);
    view.End(last, SummaryLine(upload, name, total, resumed, last.NowMS), TEnding::Completed);
    return CExitDone;
  }
  if (interrupted) {
    view.End(last, CancelLine(last.Live), TEnding::Cancelled);
    return CExitInterrupted;
  }
  failure.Kind = facade.LastErrorKind();
  failure.Reason = facade.LastError();
  failure.Attempts = facade.Attempts();
  if (failure.Attempts == 0) {
    failure.Reason = "no attempt was made";
  }
  // Lengths that contradict each other before any data: the server's first answers were
  // not packets of this protocol at all.
  failure.FirstAnswer = failure.Kind == TFailureKind::Protocol && last.Live.TotalBytes < 0 &&
                        failure.Reason.starts_with("Invalid packet");
  view.End(last, TransferFailedLine(upload, name, failure, server), TEnding::Failed);
  return ExitStatusOf(failure.Kind);
}

int RunRequest(const TCliOptions& AOptions, const std::string& APassword) {
  const std::vector<std::string>& words = AOptions.Words;
  const std::string_view command = CommandName(AOptions.Command);
  // Every request names a directory first; ls and dirs without one mean the root.
  const std::string dir = RemoteDir(words.empty() ? std::string() : words[0]);
  TUploadSocket socket;
  Configure(socket, AOptions);
  TStrings listing;
  std::optional<TFailure> failure;
  {
    const TInterruptWatch watch(socket);
    failure = OpenSession(socket, AOptions, APassword);
    if (!failure) {
      bool done = false;
      switch (AOptions.Command) {
      case TCommand::Ls:
        done = socket.FileList(dir, listing);
        break;
      case TCommand::Dirs:
        done = socket.Dir(dir, listing);
        break;
      case TCommand::Mkdir:
        done = socket.CreateDir(dir, words.at(1));
        break;
      case TCommand::Rmdir:
        done = socket.DeleteDir(dir, words.at(1));
        break;
      case TCommand::Rm:
        done = socket.DeleteFile(dir, TStrings(words.begin() + 1, words.end()));
        break;
      case TCommand::Upload:
      case TCommand::Download:
        break;
      }
      if (!done) {
        failure = FailureOf(socket, false);
      }
    }
  }
  if (Interrupted()) {
    WriteError("ostrell-cli: " + std::string(command) + " cancelled\n");
    return CExitInterrupted;
  }
  if (failure) {
    WriteError(RequestFailedLine(command, *failure, ServerLabel(AOptions)) + "\n");
    return ExitStatusOf(failure->Kind);
  }
  socket.Disconnect();
  const bool onTerminal = ::isatty(STDOUT_FILENO) == 1;
  for (const std::string& entry : listing) {
    const std::string line =
        ListingLine(entry, AOptions.Command == TCommand::Ls, onTerminal) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // A listing that did not reach its reader (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    WriteError("ostrell-cli: cannot write the listing\n");
    return CExitFailed;
  }
  return CExitDone;
}

std::optional<std::string> EnvironmentPassword() {
  const char* value = std::getenv("OSTRELL_PASSWORD");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int Run(const std::vector<std::string>& AArgs) {
  const TParseResult parsed = ParseArguments(AArgs);
  switch (parsed.Outcome) {
  case TParseOutcome::Help:
    std::fputs(HelpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? CExitDone : CExitFailed;
  case TParseOutcome::ShortUsage:
    WriteError(ShortUsageText());
    return CExitUsage;
  case TParseOutcome::UsageError:
    WriteError(UsageErrorText(parsed.Error));
    return CExitUsage;
  case TParseOutcome::Run:
    break;
  }
  const TCliOptions& options = parsed.Options;

  // From here on a signal ends the run in order: the prompt gives the terminal back, a
  // request or a transfer is cancelled and says so.
  const TSignalCatch catchSignals;
  TPasswordSources sources;
  sources.Environment = EnvironmentPassword();
  sources.Prompt = [&] {
    return PromptPassword("Password for " + options.User + " at " + ServerLabel(options) + ": ");
  };
  const TPasswordResult password = ResolvePassword(options.PasswordFile, sources);
  if (Interrupted()) {
    WriteError("ostrell-cli: interrupted\n");
    return CExitInterrupted;
  }
  if (!password.Warning.empty()) {
    WriteError("ostrell-cli: " + password.Warning + "\n");
  }
  if (!password.Password) {
    WriteError("ostrell-cli: " + password.Error + "\n");
    return CExitUsage;
  }

  if (options.Command == TCommand::Upload || options.Command == TCommand::Download) {
    return RunTransfer(options, *password.Password);
  }
  return RunRequest(options, *password.Password);
}

} // namespace

} // namespace ostrell::cli

int main(int argc, char** argv) {
  // The jobs and the socket's background threads hand work to this thread.
  ostrell::MainThread::SetMainThreadToCurrent();
  try {
    return ostrell::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    ostrell::cli::WriteError("ostrell-cli: " + std::string(e.what()) + "\n");
    return ostrell::cli::CExitFailed;
  }
}
