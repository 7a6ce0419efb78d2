// ostrell-cli: the transfer jobs and the requests of the upload service from a terminal or a
// script. See HelpText() for the commands and options.

#include "cli/CliOptions.h"
#include "cli/ExitStatus.h"
#include "cli/JsonText.h"
#include "cli/ListingText.h"
#include "cli/Outcome.h"
#include "cli/PathCommands.h"
#include "cli/ProgressView.h"
#include "cli/RemotePaths.h"
#include "cli/ServerSession.h"
#include "cli/TreeTransfer.h"
#include "cli/TrustPrompt.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/jobs/filetransopera.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrell::cli {

namespace {

// What a question to the server gives: the answer, or the report of why there is none.
template <typename T> using TAnswer = TResult<T, TFailureReport>;

// Asks the server something on a session of its own: AAsk runs on the logged-in socket and
// gives the answer. The session's failure when the server cannot be asked at all: the job
// would only fail the same way.
// With AKeep the session, when it is left clean, is kept there for the transfer that follows
// instead of being closed: one connection then carries the question and the file.
template <typename T, typename TAsk>
TAnswer<T> AskServer(const TCliOptions& AOptions, const std::string& APassword, TAsk&& AAsk,
                     TKeptSession* AKeep = nullptr) {
  // A session an earlier question kept asks this one too.
  std::unique_ptr<TUploadSocket> socket = AKeep != nullptr ? AKeep->TakeUploadSession() : nullptr;
  const bool open = socket != nullptr && socket->Clean();
  if (!open) {
    socket = std::make_unique<TUploadSocket>();
    Configure(*socket, AOptions);
  }
  TAnswer<T> answer = [&]() -> TAnswer<T> {
    const TInterruptWatch watch(*socket);
    if (!open) {
      if (const TResult<void> session = OpenSession(*socket, AOptions, APassword); !session) {
        return SessionReport(session.Failure());
      }
    }
    return AAsk(*socket);
  }();
  if (AKeep != nullptr && answer && !Interrupted() && socket->Clean()) {
    AKeep->KeepSession(std::move(socket));
  } else {
    socket->Disconnect();
  }
  return answer;
}

// Whether APath names a directory on the server. A parent that cannot be listed holds no
// such directory, and the upload itself then says what is wrong.
TAnswer<bool> AskIsRemoteDirectory(const TCliOptions& AOptions, const std::string& APassword,
                                   const std::string& APath, TKeptSession* AKeep) {
  return AskServer<bool>(
      AOptions, APassword,
      [&](TUploadSocket& ASocket) -> TAnswer<bool> {
        const TResult<bool> isDir = IsRemoteDirectory(ASocket, APath);
        return isDir && *isDir;
      },
      AKeep);
}

// The size of the server file APath as its directory lists it; -1 when the directory lists no
// such file or cannot be listed.
TAnswer<int64_t> AskRemoteFileSize(const TCliOptions& AOptions, const std::string& APassword,
                                   const std::string& APath, TKeptSession* AKeep) {
  return AskServer<int64_t>(
      AOptions, APassword,
      [&](TUploadSocket& ASocket) -> TAnswer<int64_t> {
        const TRemoteSplit split = SplitRemote(APath);
        TStrings files;
        if (!ASocket.FileList(split.Parent, files)) {
          if (ASocket.LastErrorKind() != TFailureKind::Refused) {
            return TFailureReport{ASocket.LastFailure(), 0, false};
          }
          return int64_t{-1};
        }
        int64_t size = -1;
        for (const std::string& entry : files) {
          std::string name;
          int64_t entrySize = -1;
          SplitFileListEntry(entry, name, entrySize);
          if (name == split.Name) {
            size = entrySize;
          }
        }
        return size;
      },
      AKeep);
}

int64_t LocalFileSize(const std::string& APath) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(APath, error)) {
    return -1;
  }
  const auto size = std::filesystem::file_size(APath, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// The job's source and target paths from the command's words.
struct TTransferPaths {
  std::string Source;
  std::string Target;
};

TAnswer<TTransferPaths> TransferPaths(const TCliOptions& AOptions, const std::string& APassword,
                                      TKeptSession& AKeep) {
  const std::vector<std::string>& words = AOptions.Words;
  if (AOptions.Command == TCommand::Download && IsStandardStream(AOptions, words.at(1))) {
    return TTransferPaths{RemotePath(words.at(0)), "-"};
  }
  if (AOptions.Command == TCommand::Download) {
    std::error_code ignored;
    const bool localIsDir = std::filesystem::is_directory(words.at(1), ignored);
    return TTransferPaths{RemotePath(words.at(0)),
                          DownloadTarget(words.at(0), words.at(1), localIsDir)};
  }
  const std::string targetWord = words.size() > 1 ? words[1] : std::string();
  bool targetIsDir = false;
  if (!NamesRemoteDir(targetWord)) {
    const TAnswer<bool> isDir =
        AskIsRemoteDirectory(AOptions, APassword, RemotePath(targetWord), &AKeep);
    if (!isDir) {
      return isDir.Failure();
    }
    targetIsDir = *isDir;
  }
  return TTransferPaths{words.at(0), UploadTarget(words.at(0), targetWord, targetIsDir)};
}

// What the display reads of the job: its state as values, nothing that makes it wait.
TTransferSample SampleOf(const TJobState& AState, TClock::time_point AStart) {
  TTransferSample sample;
  sample.NowMS = MilliSecondsSince(AStart);
  sample.Live = AState.Bytes;
  sample.Attempts = AState.Attempt;
  sample.CountdownSeconds = AState.CountdownSeconds;
  sample.LastError = AState.Failure.Text;
  sample.Moving = AState.Phase == TJobPhase::Moving || AState.Phase == TJobPhase::Closing;
  return sample;
}

// --json: the transfer's end on stdout, beside the line on stderr.
int JsonEnd(const TCliOptions& AOptions, bool AUpload, const std::string& AName, int AStatus,
            int64_t ABytes, int64_t AElapsedMS, const TFailure& AFailure) {
  if (!AOptions.Json) {
    return AStatus;
  }
  std::vector<TJsonFailure> failures;
  if (AStatus != CExitDone) {
    failures.push_back({AName, AFailure.Kind, AFailure.Text, AStatus});
  }
  const std::string text =
      TransferJson(AUpload, AStatus == CExitDone ? 1 : 0, ABytes, AElapsedMS, failures, AStatus) +
      "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? AStatus : CExitFailed;
}

int RunTransfer(const TCliOptions& AOptions, const std::string& APassword,
                std::unique_ptr<TUploadSocket> AFirst) {
  using TEnding = TProgressView::TEnding;
  const bool upload = AOptions.Command == TCommand::Upload;
  const bool fromStdin = upload && IsStandardStream(AOptions, AOptions.Words.at(0));
  const bool toStdout = !upload && IsStandardStream(AOptions, AOptions.Words.at(1));
  // What the lines call the file: the server's name where the local side is a stream.
  const std::string& name = fromStdin ? AOptions.Words.at(1) : AOptions.Words.at(0);
  if (upload && !fromStdin) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      WriteError(UsageErrorText(name + " is a directory; use -r"));
      return CExitUsage;
    }
    // The job's text names the file alone; the reason is what a user needs.
    if (::access(name.c_str(), R_OK) != 0) {
      const TFailureReport failure{
          LocalFailure("Unable to open file \"" + name + "\": " + std::strerror(errno), errno)};
      WriteError(TransferFailedLine(true, name, failure, ServerLabel(AOptions)) + "\n");
      return CExitLocal;
    }
  }
  const std::string server = ServerLabel(AOptions);
  const auto start = TClock::now();
  TViewSettings settings;
  settings.Terminal = ::isatty(STDERR_FILENO) == 1;
  settings.Quiet = AOptions.Quiet;
  settings.Width = TerminalWidth();
  settings.AttemptCount = AOptions.Transfer.AttemptCount;
  settings.Server = server;
  settings.Name = name;
  TProgressView view(WriteError, settings);

  // The session that looked at the target carries the upload too.
  TKeptSession kept;
  if (AFirst) {
    kept.KeepSession(std::move(AFirst));
  }
  const TAnswer<TTransferPaths> paths = TransferPaths(AOptions, APassword, kept);
  if (Interrupted()) {
    view.End({}, CancelLine({}), TEnding::Cancelled);
    return CExitInterrupted;
  }
  if (!paths) {
    view.End({}, TransferFailedLine(upload, name, paths.Failure(), server), TEnding::Failed);
    return JsonEnd(AOptions, upload, name, ExitStatusOf(paths.Failure().Failure.Kind), 0,
                   MilliSecondsSince(start), paths.Failure().Failure);
  }
  const std::string& remote = upload ? paths->Target : paths->Source;
  if (fromStdin && (remote.empty() || remote.ends_with('/') || NamePart(remote) == "-")) {
    WriteError(UsageErrorText("upload from standard input needs a file name on the server, not "
                              "the directory \"" +
                              AOptions.Words.at(1) + "\""));
    return CExitUsage;
  }
  if (upload) {
    // The name may come from the local file: it is checked as every name a request carries.
    // One name says it once: ""x": holds ..." would say it twice.
    const std::string problem = remote.find('/') == std::string::npos ? RemoteNameProblem(remote)
                                                                      : RemotePathProblem(remote);
    if (!problem.empty()) {
      WriteError(UsageErrorText("\"" + remote + "\" cannot be sent: " + problem));
      return CExitUsage;
    }
  }

  if (AOptions.SkipExisting) {
    const std::string& remote = upload ? paths->Target : paths->Source;
    const std::string& local = upload ? paths->Source : paths->Target;
    const TAnswer<int64_t> remoteSize = AskRemoteFileSize(AOptions, APassword, remote, &kept);
    if (Interrupted()) {
      view.End({}, CancelLine({}), TEnding::Cancelled);
      return CExitInterrupted;
    }
    if (!remoteSize) {
      view.End({}, TransferFailedLine(upload, name, remoteSize.Failure(), server), TEnding::Failed);
      return ExitStatusOf(remoteSize.Failure().Failure.Kind);
    }
    if (*remoteSize >= 0 && LocalFileSize(local) == *remoteSize) {
      view.End({}, SkippedLine(name, *remoteSize), TEnding::Completed);
      return CExitDone;
    }
  }

  TOstrell facade;
  facade.SetSettings(AOptions.Transfer);
  facade.SetSessionKeeper(&kept);
  if (fromStdin || toStdout) {
    facade.SetLocalDescriptor(fromStdin ? STDIN_FILENO : STDOUT_FILENO);
  }
  if (facade.TransportFile(
          AOptions.Transfer.Server, AOptions.Transfer.Port, AOptions.Transfer.UserName, APassword,
          upload ? EnumTransDirection::Upload : EnumTransDirection::Download,
          static_cast<int32_t>(AOptions.Transfer.PacketSize), paths->Source, paths->Target) != 0) {
    const TFailureReport failure{{TFailureKind::Local, "the transfer could not be started", 0, 0}};
    view.End({}, TransferFailedLine(upload, name, failure, server), TEnding::Failed);
    return CExitFailed;
  }
  // The job reports through the main thread and waits until its report has run, so this
  // thread keeps running reports until the job is over; between them the display looks at
  // the job's byte count on its own.
  // A signal wakes this loop at once, which then cancels the job.
  const std::stop_callback wakeOnInterrupt(InterruptToken(), [] { MainThread::Wake(); });
  bool interrupted = false;
  while (facade.Busy()) {
    if (Interrupted()) {
      facade.CancelAll();
      interrupted = true;
      break;
    }
    if (!Asking()) {
      view.Tick(SampleOf(facade.State(), start));
    }
    MainThread::CheckSynchronize(CPumpMS);
  }
  const TJobState state = facade.State();
  const TTransferSample last = SampleOf(state, start);
  // A job that completed just before the signal was seen stays completed.
  if (state.Status == tsCompleted) {
    const int64_t total = std::max<int64_t>(0, last.Live.TotalBytes);
    const int64_t resumed = view.FirstResumed().value_or(last.Live.ResumedBytes);
    view.End(last, SummaryLine(upload, name, total, resumed, last.NowMS), TEnding::Completed);
    return JsonEnd(AOptions, upload, name, CExitDone, total - resumed, last.NowMS, {});
  }
  if (interrupted) {
    view.End(last, CancelLine(last.Live), TEnding::Cancelled);
    return JsonEnd(AOptions, upload, name, CExitInterrupted, 0, last.NowMS,
                   {TFailureKind::Cancelled, "cancelled", 0, 0});
  }
  TFailureReport failure;
  failure.Failure = state.Failure;
  failure.Attempts = state.Attempt;
  if (failure.Attempts == 0) {
    failure.Failure.Text = "no attempt was made";
  }
  // The server's first answers, to the login, were not packets of this protocol at all.
  failure.FirstAnswer =
      failure.Failure.Kind == TFailureKind::Protocol && state.FailedIn == TJobPhase::Connecting;
  view.End(last, TransferFailedLine(upload, name, failure, server), TEnding::Failed);
  return JsonEnd(AOptions, upload, name, ExitStatusOf(failure.Failure.Kind), 0, last.NowMS,
                 failure.Failure);
}

std::optional<std::string> EnvironmentPassword() {
  const char* value = std::getenv("OSTRELL_PASSWORD");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// How many times a password typed at the prompt may be typed again after the server refused
// it, as ssh allows.
constexpr int CPasswordTries = 3;

// The first login of a run whose password was typed: a refusal asks again, up to three tries
// in all, before anything else happens. The session that logged in carries the command.
TResult<std::unique_ptr<TUploadSocket>, TFailureReport>
FirstLogin(const TCliOptions& AOptions, std::string& APassword,
           const std::function<std::optional<std::string>()>& APrompt) {
  auto socket = std::make_unique<TUploadSocket>();
  Configure(*socket, AOptions);
  const TInterruptWatch watch(*socket);
  for (int tries = 1;; ++tries) {
    const TResult<void> opened = OpenSession(*socket, AOptions, APassword);
    if (opened) {
      return socket;
    }
    if (opened.Failure().Kind != TFailureKind::LoginRefused || tries >= CPasswordTries ||
        Interrupted()) {
      return SessionReport(opened.Failure());
    }
    WriteError("ostrell-cli: the server refused the password; try again\n");
    const std::optional<std::string> again = APrompt();
    if (!again) {
      return SessionReport(opened.Failure());
    }
    APassword = *again;
  }
}

int Run(const std::vector<std::string>& AArgs) {
  // Only a run that names a profile depends on the file: one that cannot be read is said
  // then, and otherwise holds no name.
  const TProfiles profiles = TProfiles::Load(ProfilesFile());
  const TParseResult parsed = ParseArguments(AArgs, &profiles);
  switch (parsed.Outcome) {
  case TParseOutcome::Help:
    std::fputs(HelpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? CExitDone : CExitFailed;
  case TParseOutcome::Version:
    std::fputs(VersionText().c_str(), stdout);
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
  TCliOptions options = parsed.Options;
  if (options.Tls) {
    // Once for the run: every connection shares it.
    try {
      TTlsClientConfig tls;
      tls.CaFile = options.CaFile;
      tls.PinSha256 = options.PinSha256;
      tls.FirstUse = FirstUseOf(options);
      options.Transfer.Tls = TTlsContext::Client(tls);
    } catch (const std::exception& e) {
      WriteError("ostrell-cli: " + std::string(e.what()) + "\n");
      return CExitLocal;
    }
  }
  if (options.Verbose) {
    options.Transfer.Trace = VerboseTrace();
  }

  // From here on a signal ends the run in order: the prompt gives the terminal back, a
  // request or a transfer is cancelled and says so.
  const TSignalCatch catchSignals;
  TPasswordSources sources;
  sources.Environment = EnvironmentPassword();
  sources.Prompt = [&] {
    return PromptPassword("Password for " + options.Transfer.UserName + " at " +
                          ServerLabel(options) + ": ");
  };
  sources.Variable = [](const std::string& AName) -> std::optional<std::string> {
    const char* value = std::getenv(AName.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  TPasswordResult password =
      ResolvePassword(options.PasswordFile, sources, options.ProfilePassword);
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
  std::unique_ptr<TUploadSocket> first;
  if (password.FromPrompt) {
    auto login = FirstLogin(options, *password.Password, sources.Prompt);
    if (Interrupted()) {
      WriteError("ostrell-cli: interrupted\n");
      return CExitInterrupted;
    }
    if (!login) {
      WriteError(
          RequestFailedLine(CommandName(options.Command), login.Failure(), ServerLabel(options)) +
          "\n");
      return ExitStatusOf(login.Failure().Failure.Kind);
    }
    first = std::move(login.Value());
  }

  if (options.Command == TCommand::Upload || options.Command == TCommand::Download) {
    return IsSingleTransfer(options)
               ? RunTransfer(options, *password.Password, std::move(first))
               : RunTreeTransfer(options, *password.Password, std::move(first));
  }
  return RunPathCommand(options, *password.Password, std::move(first));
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
