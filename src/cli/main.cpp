// ostrell-cli: the transfer jobs and the requests of the upload service from a terminal or a
// script. See UsageText() for the commands and options.

#include "cli/CliOptions.h"
#include "cli/ProgressView.h"
#include "jobs/filetransopera.h"
#include "platform/MainThread.h"
#include "services/UploadSocket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace ostrell::cli {

namespace {

constexpr int CExitDone = 0;
constexpr int CExitFailed = 1;
constexpr int CExitUsage = 2;
constexpr int CExitInterrupted = 130;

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

int RunTransfer(const TCliOptions& AOptions, const std::string& APassword) {
  // The view outlives the facade: the facade's destructor may still report.
  TProgressView view(WriteError, ::isatty(STDERR_FILENO) == 1, TerminalWidth());
  TOstrell facade;
  facade.SetAttemptCount(AOptions.Attempts);
  facade.SetAttemptIntervalMS(AOptions.IntervalMS);
  // Only looks and prints: CancelAll runs reports too, and must not see its jobs released.
  facade.SetOnChange([&] { view.Update(SnapshotOf(facade)); });

  const bool upload = AOptions.Command == TCommand::Upload;
  const std::string& source = AOptions.Words.at(0);
  const std::string target = AOptions.Words.size() > 1 ? AOptions.Words[1] : std::string();
  const TSignalCatch catchSignals;
  if (facade.TransportFile(AOptions.Server, AOptions.Port, AOptions.User, APassword,
                           upload ? EnumTransDirection::Upload : EnumTransDirection::Download,
                           AOptions.PacketSize, source, target) != 0) {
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
  TUploadSocket socket;
  TStrings listing;
  bool done =
      socket.Connect(AOptions.Server, AOptions.Port) && socket.Login(AOptions.User, APassword);
  if (done) {
    switch (AOptions.Command) {
    case TCommand::Ls:
      done = socket.FileList(words.at(0), listing);
      break;
    case TCommand::Dirs:
      done = socket.Dir(words.at(0), listing);
      break;
    case TCommand::Mkdir:
      done = socket.CreateDir(words.at(0), words.at(1));
      break;
    case TCommand::Rmdir:
      done = socket.DeleteDir(words.at(0), words.at(1));
      break;
    case TCommand::Rm:
      done = socket.DeleteFile(words.at(0), TStrings(words.begin() + 1, words.end()));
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
  for (const std::string& entry : listing) {
    const std::string line =
        (AOptions.Command == TCommand::Ls ? FileListLine(entry) : entry) + "\n";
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
  if (parsed.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return CExitDone;
  }
  if (!parsed.Error.empty()) {
    WriteError("ostrell-cli: " + parsed.Error + "\n\n" + UsageText());
    return CExitUsage;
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
    return 1;
  }
}
