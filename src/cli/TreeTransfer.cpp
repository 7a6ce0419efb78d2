#include "cli/TreeTransfer.h"

#include "cli/ExitStatus.h"
#include "cli/JsonText.h"
#include "cli/ListingText.h"
#include "cli/Outcome.h"
#include "cli/QueueView.h"
#include "cli/RemotePaths.h"
#include "cli/ServerSession.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace ostrell::cli {

int AutoParallel(TClock::duration ARoundTrip, const std::vector<TTransferItem>& AItems) {
  // Files up to this size move within a few round trips on any link worth the name.
  constexpr int64_t CSmallFile = 4 << 20;
  if (ARoundTrip < CAutoRoundTripBound || AItems.size() <= CIAutoFirstSessions) {
    return CIAutoFirstSessions;
  }
  int64_t bytes = 0;
  for (const TTransferItem& item : AItems) {
    bytes += std::max<int64_t>(item.Size, 0);
  }
  if (bytes / static_cast<int64_t>(AItems.size()) > CSmallFile) {
    return CIAutoFirstSessions;
  }
  return static_cast<int>(std::min<size_t>(AItems.size(), CIAutoMaxSessions));
}

size_t SourceIndexOf(const std::vector<std::string>& ASources, std::string_view APath) {
  for (size_t i = 0; i < ASources.size(); ++i) {
    std::string_view source = ASources[i];
    while (source.size() > 1 && source.back() == '/') {
      source.remove_suffix(1);
    }
    // The entries of a directory are named as its path, "/" and their names: "" is the
    // server's root and holds every name, "/" ends in its separator already.
    if (source.empty() || APath == source) {
      return i;
    }
    if (APath.starts_with(source) && (source.back() == '/' || APath[source.size()] == '/')) {
      return i;
    }
  }
  return ASources.size();
}

std::optional<TFailureKind> FirstFailureKind(const std::vector<std::string>& ASources,
                                             const std::vector<TTreeNotice>& APlanFailures,
                                             const std::vector<TItemSnapshot>& AItems) {
  // Two places per source: its planning failures, then its files.
  size_t best = std::numeric_limits<size_t>::max();
  std::optional<TFailureKind> kind;
  const auto consider = [&](size_t APlace, TFailureKind AKind) {
    if (APlace < best) {
      best = APlace;
      kind = AKind;
    }
  };
  for (const TTreeNotice& failure : APlanFailures) {
    consider(2 * SourceIndexOf(ASources, failure.Path), failure.Kind);
  }
  for (const TItemSnapshot& item : AItems) {
    if (item.State == TItemState::Failed) {
      consider(2 * SourceIndexOf(ASources, item.Item.Source) + 1, item.Failure.Kind);
    }
  }
  return kind;
}

void ShowPlanNotices(const TTreePlan& APlan, size_t ALimit,
                     const std::function<void(const TTreeNotice&)>& AShowWarning,
                     const std::function<void(const TTreeNotice&)>& AShowFailure,
                     const std::function<void(const std::string&)>& AShowSummary) {
  size_t shown = 0;
  for (const TTreeNotice& warning : APlan.Warnings) {
    if (shown++ < ALimit) {
      AShowWarning(warning);
    }
  }
  size_t failuresShown = 0;
  for (const TTreeNotice& failure : APlan.Failures) {
    if (shown++ < ALimit) {
      AShowFailure(failure);
      ++failuresShown;
    }
  }
  const size_t warningsLeft = APlan.Warnings.size() - std::min(APlan.Warnings.size(), ALimit);
  const size_t failuresLeft = APlan.Failures.size() - failuresShown;
  if (warningsLeft + failuresLeft == 0) {
    return;
  }
  std::string text = "and ";
  if (failuresLeft > 0) {
    text +=
        FormatCount(failuresLeft) + " more " + (failuresLeft == 1 ? "name" : "names") + " refused";
  }
  if (warningsLeft > 0) {
    text += std::string(failuresLeft > 0 ? ", " : "") + FormatCount(warningsLeft) + " more " +
            (warningsLeft == 1 ? "entry" : "entries") + " left out";
  }
  AShowSummary(text);
}

namespace {

// A broken session ends the preparation: each directory after it would only fail the same way.
TResult<void> SessionIntact(const TTreePlan& APlan) {
  for (const TTreeNotice& failure : APlan.Failures) {
    if (failure.Kind == TFailureKind::Network || failure.Kind == TFailureKind::Cancelled) {
      return TFailure{failure.Kind, failure.Text, 0, 0};
    }
  }
  return {};
}

// A plan's notices beyond this many lines are summed up in one.
constexpr size_t CPlanNoticeLines = 50;

// Said once in verbose output, with what went so: a server that closed in the middle of
// requests in a row, or answered out of step with them.
constexpr const char* CSOneAtATime =
    "ostrell-cli: the server did not keep step with requests in a row: one request at a time "
    "from then on for ";

class TTreeRun {
public:
  TTreeRun(const TCliOptions& AOptions, const std::string& APassword,
           std::unique_ptr<TUploadSocket> AFirst)
      : FOptions(AOptions), FPassword(APassword), FUpload(AOptions.Command == TCommand::Upload),
        FServer(ServerLabel(AOptions)), FStart(TClock::now()), FView(WriteError, ViewSettings()),
        FFirst(std::move(AFirst)) {}

  int Run() {
    // Words: SOURCE... TARGET, where an upload's TARGET may be left out (the root).
    const std::vector<std::string>& words = FOptions.Words;
    const bool targetGiven = !FUpload || words.size() > 1;
    FSources.assign(words.begin(), targetGiven ? words.end() - 1 : words.end());
    const std::string target = targetGiven ? words.back() : std::string();
    if (!FUpload) {
      std::error_code ignored;
      if (!std::filesystem::is_directory(target, ignored)) {
        return UsageError("\"" + target + "\" is not a local directory");
      }
      for (std::string& source : FSources) {
        source = RemotePath(source);
      }
    }
    if (const std::optional<int> status = Prepare(target)) {
      return *status;
    }
    ShowPlanNotices();
    return Transfer();
  }

private:
  TViewSettings ViewSettings() const {
    TViewSettings settings;
    settings.Terminal = ::isatty(STDERR_FILENO) == 1;
    settings.Quiet = FOptions.Quiet;
    settings.Width = TerminalWidth();
    settings.AttemptCount = FOptions.Transfer.AttemptCount;
    settings.Server = FServer;
    return settings;
  }

  int64_t NowMS() const { return MilliSecondsSince(FStart); }

  int UsageError(const std::string& AError) {
    std::string text = UsageErrorText(AError);
    text.pop_back(); // End gives the line its end
    FView.End(text, true);
    return CExitUsage;
  }

  int Cancelled() {
    FView.End(CancelLine({}), true);
    return CExitInterrupted;
  }

  int SessionFailed(const TFailureReport& AReport) {
    if (Interrupted()) {
      return Cancelled();
    }
    FView.End(RequestFailedLine(CommandName(FOptions.Command), AReport, FServer), true);
    return ExitStatusOf(AReport.Failure.Kind);
  }

  // Logs in, checks the target, plans the sources and makes the directories. A status when
  // the run ends there.
  std::optional<int> Prepare(const std::string& ATarget) {
    // The session of the preparation carries files too: one of the service they go by. The
    // session the typed password was checked on serves an upload's.
    const bool loggedIn = FUpload && FFirst != nullptr;
    std::unique_ptr<TServiceSocket> kept;
    if (loggedIn) {
      kept = std::move(FFirst);
    } else if (FUpload) {
      kept = std::make_unique<TUploadSocket>();
    } else {
      kept = std::make_unique<TDownloadSocket>();
    }
    if (FFirst) {
      FFirst->Disconnect();
      FFirst.reset();
    }
    TServiceSocket& session = *kept;
    if (!loggedIn) {
      Configure(session, FOptions);
    }
    const TInterruptWatch watch(session);
    FView.Phase(ContactingLine(FServer, 0), NowMS());
    // The connect and the login: two round trips, and what "-j auto" goes by. An upload's
    // login goes out without waiting, and the look at its target rides on the same trip.
    const TClock::time_point begun = TClock::now();
    if (loggedIn) {
      TStrings ignored;
      if (!session.Dir("", ignored)) {
        return SessionFailed(SessionReport(session.LastFailure()));
      }
      FRoundTrip = TClock::now() - begun; // one exchange on a standing session
    } else if (const TResult<void> opened = OpenSession(session, FOptions, FPassword, FUpload);
               !opened) {
      return SessionFailed(SessionReport(opened.Failure()));
    } else if (!FUpload) {
      FRoundTrip = (TClock::now() - begun) / 2;
    }
    const TTreeStop stop = [] { return Interrupted(); };
    if (FUpload) {
      const std::string remoteDir = RemoteDir(ATarget);
      const TResult<bool> isDir = IsRemoteDirectory(session, remoteDir);
      // The root needs no look: the login's answer is awaited on its own then.
      if (session.FailedAtGate() || !session.PassGate()) {
        return SessionFailed(SessionReport(session.LastFailure()));
      }
      if (!loggedIn) {
        FRoundTrip = (TClock::now() - begun) / 2;
      }
      if (!isDir) {
        return SessionFailed({isDir.Failure(), 0, false});
      }
      if (!*isDir) {
        // One directory to a name that is not there yet, in a folder that is: the name
        // becomes the copy, as with scp -r.
        std::error_code error;
        const TRemoteSplit split = SplitRemote(remoteDir);
        const bool oneDir = FOptions.Recursive && FSources.size() == 1 && !ATarget.ends_with('/') &&
                            !split.Name.empty() &&
                            std::filesystem::is_directory(FSources[0], error);
        const TResult<bool> parentIsDir =
            oneDir ? IsRemoteDirectory(session, split.Parent) : TResult<bool>(false);
        if (!parentIsDir) {
          return SessionFailed({parentIsDir.Failure(), 0, false});
        }
        if (!*parentIsDir) {
          return UsageError("\"" + ATarget + "\" is not a directory on the server");
        }
        auto& uploads = static_cast<TUploadSocket&>(session);
        if (!uploads.CreateDir(split.Parent, split.Name)) {
          // A file of that name stands there.
          if (session.LastErrorKind() == TFailureKind::Refused) {
            return UsageError("\"" + ATarget + "\" is not a directory on the server");
          }
          return SessionFailed({session.LastFailure(), 0, false});
        }
        FSources[0] += "/."; // its content goes into the new directory
      }
      // The local walk first: it tells how many sessions the transfer takes, and all but this
      // one open and log in while the server's side is prepared on this one.
      FPlan = PlanUpload(FSources, remoteDir, FOptions.Recursive, stop, Limits());
      DropDuplicateTargets(FPlan);
      std::optional<TSessionOpener<TUploadSocket>> opener;
      const size_t sessions = std::min(static_cast<size_t>(Parallel()), FPlan.Items.size());
      if (!FPlan.Stopped && sessions > 1) {
        opener.emplace(FOptions, FPassword, sessions - 1);
      }
      FView.Phase("making directories on " + FServer, NowMS());
      if (!FPlan.Stopped) {
        MakeRemoteDirs(static_cast<TUploadSocket&>(session), FPlan, stop);
      }
      if (opener) {
        FOpened = opener->Take();
      }
      // This session carries files too, when nothing is left unread on it.
      if (!Interrupted() && session.Clean()) {
        FOpened.emplace_back(static_cast<TUploadSocket*>(kept.release()));
      }
    } else {
      // The number of files is known after the walk only: the first sessions open while it
      // runs, the rest once the queue starts.
      std::optional<TSessionOpener<TDownloadSocket>> opener;
      if (const int early = WalkSessions(); early > 1) {
        opener.emplace(FOptions, FPassword, static_cast<size_t>(early - 1));
      }
      FView.Phase("listing the files on " + FServer, NowMS());
      FPlan = PlanDownload(session, FSources, ATarget, FOptions.Recursive, stop, Limits());
      if (FOptions.Verbose && session.PipelineFellBack()) {
        FView.Note(CSOneAtATime + std::string("the listings"));
      }
      DropDuplicateTargets(FPlan, FoldsCase(ATarget));
      if (!FPlan.Stopped) {
        MakeLocalDirs(FPlan, FOptions.Transfer.FollowTargetLinks);
      }
      if (opener) {
        FOpenedDownloads = opener->Take();
      }
      if (!Interrupted() && session.Clean()) {
        FOpenedDownloads.emplace_back(static_cast<TDownloadSocket*>(kept.release()));
      }
    }
    if (kept) {
      kept->Disconnect();
    }
    if (Interrupted() || FPlan.Stopped) {
      return Cancelled();
    }
    if (const TResult<void> intact = SessionIntact(FPlan); !intact) {
      return SessionFailed({intact.Failure(), 0, false});
    }
    return std::nullopt;
  }

  TPlanLimits Limits() const {
    TPlanLimits limits;
    limits.MaxPlanBytes = static_cast<size_t>(FOptions.MaxPlanMiB) * 1024 * 1024;
    return limits;
  }

  void ShowPlanNotices() {
    cli::ShowPlanNotices(
        FPlan, CPlanNoticeLines,
        [this](const TTreeNotice& AWarning) {
          FView.Note("ostrell-cli: warning: " + TerminalSafe(AWarning.Path) + ": " +
                     TerminalSafe(AWarning.Text));
        },
        [this](const TTreeNotice& AFailure) {
          FView.Error(TransferFailedLine(FUpload, TerminalSafe(AFailure.Path),
                                         {{AFailure.Kind, AFailure.Text, 0, 0}, 0, false},
                                         FServer));
        },
        [this](const std::string& ASummary) { FView.Error("ostrell-cli: " + ASummary); });
  }

  // The sessions a download opens while it walks the server's tree: as many as it will run
  // when that is fixed, else as many as "auto" takes before it knows the files when the
  // round trip is long (the queue opens any more it takes itself).
  int WalkSessions() const {
    if (!FOptions.Recursive) {
      return 1;
    }
    if (FOptions.Parallel != CIAutoParallel) {
      return FOptions.Parallel;
    }
    return FRoundTrip >= CAutoRoundTripBound ? CIAutoWalkSessions : CIAutoFirstSessions;
  }

  // The sessions the transfer runs at most.
  int Parallel() const {
    return FOptions.Parallel != CIAutoParallel ? FOptions.Parallel
                                               : AutoParallel(FRoundTrip, FPlan.Items);
  }

  TQueueSettings QueueSettings() const {
    TQueueSettings settings;
    // Each file as one file goes: the same settings, down to the retries and deadlines.
    static_cast<TTransferSettings&>(settings) = FOptions.Transfer;
    settings.Password = FPassword;
    settings.StopOnLoginRefused = true;
    settings.MaxParallel = Parallel();
    // "auto" is as many sessions as the server has room for, up to that.
    settings.AdaptParallel = FOptions.Parallel == CIAutoParallel;
    settings.SkipExisting = FOptions.SkipExisting;
    return settings;
  }

  // Shows each item that failed since the last look, once, in list order. True when one of
  // them says that the server is gone or refuses the login: every file after it would fail
  // the same way, each with a line of its own.
  bool ShowFailedItems(TTransferQueue& AQueue) {
    bool serverGone = false;
    for (const TItemSnapshot& item : AQueue.FailedSince(FFailedCursor)) {
      FView.Error(TransferFailedLine(FUpload, TerminalSafe(item.Item.Source),
                                     {item.Failure, item.Attempts, false}, FServer));
      serverGone = serverGone || item.Failure.Kind == TFailureKind::Unreachable ||
                   item.Failure.Kind == TFailureKind::LoginRefused;
    }
    return serverGone;
  }

  int Transfer() {
    TTransferQueue queue;
    queue.SetSettings(QueueSettings());
    for (std::unique_ptr<TUploadSocket>& session : FOpened) {
      queue.KeepSession(std::move(session));
    }
    FOpened.clear();
    for (std::unique_ptr<TDownloadSocket>& session : FOpenedDownloads) {
      queue.KeepSession(std::move(session));
    }
    FOpenedDownloads.clear();
    // The queue takes the items over: a copy would double the memory of a large tree.
    queue.Add(std::move(FPlan.Items));
    FPlan.Items = {};
    queue.Start();
    // A signal cancels the jobs' requests at once; the loop below then sees the queue idle.
    const std::stop_callback cancelOnInterrupt(InterruptToken(),
                                               [&queue] { queue.RequestCancelAll(); });
    bool interrupted = false;
    for (;;) {
      // The queue's jobs report on their own threads; this one only looks.
      const bool idle = queue.WaitUntilIdle(CPumpMS);
      if (Interrupted()) {
        queue.CancelAll();
        interrupted = true;
        break;
      }
      const TQueueSample sample{NowMS(), queue.Totals(), queue.ActiveItems()};
      if (ShowFailedItems(queue)) {
        queue.CancelAll();
        ShowFailedItems(queue);
        break;
      }
      if (idle) {
        break;
      }
      FView.Tick(sample);
    }
    const TQueueTotals totals = queue.Totals();
    if (FOptions.Verbose && queue.DownloadWindowsFellBack()) {
      FView.Note(CSOneAtATime + std::string("the downloads"));
    }
    // A signal that came once every file had ended changed nothing: the run is done.
    if (interrupted && totals.Completed + totals.Skipped + totals.Failed >= totals.Files) {
      interrupted = false;
    }
    if (interrupted) {
      FView.End(TreeCancelLine(totals.Completed + totals.Skipped, totals.Files, totals.DoneBytes),
                true);
      return CExitInterrupted;
    }
    // Only the failed items count: a snapshot of every item would hold a large tree twice.
    size_t fromStart = 0;
    const std::optional<TFailureKind> first =
        FirstFailureKind(FSources, FPlan.Failures, queue.FailedSince(fromStart));
    TTreeOutcome outcome;
    outcome.Files = totals.Completed;
    outcome.Skipped = totals.Skipped;
    outcome.Failed = totals.Failed + FPlan.Failures.size();
    outcome.NotSent = totals.Cancelled;
    outcome.Bytes = totals.CompletedBytes;
    // What moved over the wire, against what is in place: the rest partial files held.
    if (totals.Failed == 0) {
      outcome.ResumedBytes = std::max<int64_t>(0, totals.CompletedBytes - totals.MovedBytes);
    }
    outcome.ElapsedMS = NowMS();
    FView.End(TreeSummaryLine(FUpload, outcome), first.has_value());
    const int status = first ? ExitStatusOf(*first) : CExitDone;
    if (FOptions.Json) {
      std::vector<TJsonFailure> failures;
      for (const TTreeNotice& failure : FPlan.Failures) {
        failures.push_back({failure.Path, failure.Kind, failure.Text, ExitStatusOf(failure.Kind)});
      }
      size_t cursor = 0;
      for (const TItemSnapshot& item : queue.FailedSince(cursor)) {
        failures.push_back({item.Item.Source, item.Failure.Kind, item.Failure.Text,
                            ExitStatusOf(item.Failure.Kind)});
      }
      const std::string text = TransferJson(FUpload, outcome.Files, totals.MovedBytes,
                                            outcome.ElapsedMS, failures, status) +
                               "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    return status;
  }

  const TCliOptions& FOptions;
  const std::string& FPassword;
  const bool FUpload;
  const std::string FServer;
  const TClock::time_point FStart;
  TQueueView FView;
  std::vector<std::string> FSources; // as planned: server paths in the protocol's form
  TTreePlan FPlan;
  TClock::duration FRoundTrip{};
  // Sessions logged in during the preparation, for the queue.
  std::vector<std::unique_ptr<TUploadSocket>> FOpened;
  std::vector<std::unique_ptr<TDownloadSocket>> FOpenedDownloads;
  size_t FFailedCursor = 0;              // of the queue's failures shown so far
  std::unique_ptr<TUploadSocket> FFirst; // logged in before the run, for its preparation
};

} // namespace

int RunTreeTransfer(const TCliOptions& AOptions, const std::string& APassword,
                    std::unique_ptr<TUploadSocket> AFirst) {
  return TTreeRun(AOptions, APassword, std::move(AFirst)).Run();
}

} // namespace ostrell::cli
