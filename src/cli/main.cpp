// ostrell-cli: the transfer jobs and the requests of the upload service from a terminal or a
// script. See HelpText() for the commands and options.

#include "cli/CliOptions.h"
#include "cli/ExitStatus.h"
#include "cli/ListingText.h"
#include "cli/ProgressView.h"
#include "cli/RemotePaths.h"
#include "jobs/filetransopera.h"
#include "platform/MainThread.h"
#include "services/UploadSocket.h"

#include <algorithm>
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
#include <unistd.h>
#include <vector>

namespace ostrell::cli {

namespace {

// How often the pump looks at the signal flag while no report arrives.
constexpr int CPumpMS = 100;

volatile std::sig_atomic_t GSignal = 0;

void OnSignal(int ASignal) {
  GSignal = ASignal;
}

// Catches SIGINT and SIGTERM while it lives, so that the prompt and a transfer can end in
// order; outside of those the default (ending the process) is right. No SA_RESTART: a read
// from the terminal must return when a signal arrives.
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

std::string FailureLine(const TCliOptions& AOptions, std::string_view AText) {
  return "ostrell-cli: " + std::string(CommandName(AOptions.Command)) + " failed (server " +
         ServerLabel(AOptions) + "): " + PrintableLine(AText);
}

// Whether APath names a directory on the server, asked as cp and scp ask before they copy:
// by listing the directories of its parent. A parent that cannot be listed holds no such
// directory, and the upload itself then says what is wrong. Nothing, with the reason in
// AError, when the server cannot be asked at all: the job would only be refused again.
std::optional<bool> IsRemoteDirectory(const TCliOptions& AOptions, const std::string& APassword,
                                      const std::string& APath, std::string& AError) {
  const TRemoteSplit split = SplitRemote(APath);
  TUploadSocket socket;
  if (!socket.Connect(AOptions.Server, AOptions.Port) || !socket.Login(AOptions.User, APassword)) {
    AError = socket.LastError();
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
                                            const std::string& APassword, std::string& AError) {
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
        IsRemoteDirectory(AOptions, APassword, RemotePath(targetWord), AError);
    if (!isDir) {
      return std::nullopt;
    }
    targetIsDir = *isDir;
  }
  return TTransferPaths{words.at(0), UploadTarget(words.at(0), targetWord, targetIsDir)};
}

int RunTransfer(const TCliOptions& AOptions, const std::string& APassword) {
  // The view outlives the facade: the facade's destructor may still report.
  TProgressView view(WriteError, ::isatty(STDERR_FILENO) == 1, TerminalWidth());
  std::string error;
  const std::optional<TTransferPaths> paths = TransferPaths(AOptions, APassword, error);
  if (!paths) {
    view.Note(FailureLine(AOptions, error));
    return CExitFailed;
  }
  TOstrell facade;
  facade.SetAttemptCount(AOptions.Attempts);
  facade.SetAttemptIntervalMS(AOptions.IntervalMS);
  // Only looks and prints: CancelAll runs reports too, and must not see its jobs released.
  // Quiet leaves out the job's texts and the bar; failures still come as notes.
  facade.SetOnChange([&] {
    if (!AOptions.Quiet) {
      view.Update(SnapshotOf(facade));
    }
  });

  const bool upload = AOptions.Command == TCommand::Upload;
  const TSignalCatch catchSignals;
  if (facade.TransportFile(AOptions.Server, AOptions.Port, AOptions.User, APassword,
                           upload ? EnumTransDirection::Upload : EnumTransDirection::Download,
                           AOptions.PacketSize, paths->Source, paths->Target) != 0) {
    view.Note(FailureLine(AOptions, "the transfer could not be started"));
    return CExitFailed;
  }
  // The job reports through the main thread and waits until its report has run, so this
  // thread keeps running reports until the job is over.
  while (facade.Busy()) {
    if (GSignal != 0) {
      view.Note("ostrell-cli: " + std::string(CommandName(AOptions.Command)) +
                " interrupted, cancelling");
      facade.CancelAll();
      view.Note("ostrell-cli: " + std::string(CommandName(AOptions.Command)) + " cancelled");
      return CExitInterrupted;
    }
    MainThread::CheckSynchronize(CPumpMS);
  }
  view.Finish();
  if (facade.Status() == EnumTransStatus::Completed) {
    return CExitDone;
  }
  view.Note(FailureLine(AOptions, facade.LastError().empty() ? facade.Msg() : facade.LastError()));
  return CExitFailed;
}

int RunRequest(const TCliOptions& AOptions, const std::string& APassword) {
  const std::vector<std::string>& words = AOptions.Words;
  // Every request names a directory first; ls and dirs without one mean the root.
  const std::string dir = RemoteDir(words.empty() ? std::string() : words[0]);
  TUploadSocket socket;
  TStrings listing;
  bool done =
      socket.Connect(AOptions.Server, AOptions.Port) && socket.Login(AOptions.User, APassword);
  if (done) {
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
      done = false;
      break;
    }
  }
  if (!done) {
    WriteError(FailureLine(AOptions, socket.LastError()) + "\n");
    return CExitFailed;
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

  TPasswordResult password;
  {
    const TSignalCatch catchSignals;
    TPasswordSources sources;
    sources.Environment = EnvironmentPassword();
    sources.Prompt = [&] {
      return PromptPassword("Password for " + options.User + " at " + ServerLabel(options) + ": ");
    };
    password = ResolvePassword(options.PasswordFile, sources);
  }
  if (GSignal != 0) {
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
  try {
    return ostrell::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    ostrell::cli::WriteError("ostrell-cli: " + std::string(e.what()) + "\n");
    return ostrell::cli::CExitFailed;
  }
}
