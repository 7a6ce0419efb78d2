#include "desktop/QueueTransfers.h"

#include "desktop/RemotePath.h"
#include "desktop/RemoteSession.h"
#include "desktop/TransferPlan.h"
#include "desktop/Words.h"
#include "ostrell/services/UploadSocket.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

namespace ostrell {

namespace {

EnumTransDirection LibraryDirection(TTransferDirection ADirection) {
  return ADirection == TTransferDirection::Upload ? EnumTransDirection::Upload
                                                  : EnumTransDirection::Download;
}

TTransferDirection PaneDirection(EnumTransDirection ADirection) {
  return ADirection == EnumTransDirection::Upload ? TTransferDirection::Upload
                                                  : TTransferDirection::Download;
}

TTransferState PaneState(TItemState AState) {
  switch (AState) {
  case TItemState::Queued:
    return TTransferState::Queued;
  case TItemState::Running:
    return TTransferState::Running;
  case TItemState::Retrying:
    return TTransferState::Retrying;
  case TItemState::Completed:
    return TTransferState::Completed;
  case TItemState::Skipped:
    return TTransferState::Skipped;
  case TItemState::Failed:
    return TTransferState::Failed;
  case TItemState::Cancelled:
    return TTransferState::Cancelled;
  }
  return TTransferState::Failed;
}

// A row names the file by its place on the server, the side both directions share; a
// notice about a local entry names the local path.
std::string RowName(TTransferDirection ADirection, const std::string& ASource,
                    const std::string& ATarget) {
  return RemotePath::Display(ADirection == TTransferDirection::Upload ? ATarget : ASource);
}

// Where a directory request's tree lands: the folder that will hold it.
std::string TargetDir(const TTransferRequest& ARequest) {
  if (ARequest.Direction == TTransferDirection::Upload) {
    return RemotePath::Parent(ARequest.Target);
  }
  return std::filesystem::path(ARequest.Target).parent_path().string();
}

} // namespace

TQueueTransfers::TQueueTransfers(TOptions AOptions, QObject* AParent)
    : QObject(AParent), FOptions(AOptions) {}

TQueueTransfers::~TQueueTransfers() {
  // Whoever listened may be gone; the queue's own destructor still reports while it waits.
  FOnChange = nullptr;
  FOnBatchDone = nullptr;
}

void TQueueTransfers::LoggedIn(const TTransferSettings& AParams) {
  TQueueSettings settings = FQueue.Settings();
  const bool otherAccount =
      FHasAccount && (settings.Server != AParams.Server || settings.Port != AParams.Port ||
                      settings.UserName != AParams.UserName);
  if (otherAccount) {
    // What was meant for the other server or user must not go to this one.
    for (const TItemSnapshot& item : FQueue.Items()) {
      if (!IsEnded(item.State)) {
        FQueue.Cancel(item.Id);
      }
    }
    ++FAccount;
  }
  // The connection as the window logged in, whole; then how the queue moves files.
  static_cast<TTransferSettings&>(settings) = AParams;
  settings.DeadlinePolicy = TDeadlinePolicy::ByProgress;
  settings.ProbePolicy = TProbePolicy::WhenQuiet;
  settings.PacketSize = FOptions.PacketSize;
  settings.AttemptCount = FOptions.AttemptCount;
  settings.AttemptIntervalMS = FOptions.AttemptIntervalMS;
  // A refused file or a full disk does not change by trying again; a dropped connection may.
  settings.RetryPolicy.RetryOnlyTransient = true;
  settings.RetryPolicy.NoCountdownAfterLastAttempt = true;
  settings.MaxParallel = FOptions.MaxParallel;
  // Which files to leave alone is decided per tree before they are queued (SkipSameSize);
  // the queue itself sends whatever it is given.
  settings.SkipExisting = false;
  settings.ReuseSessions = true;
  FQueue.SetSettings(settings);
  FHasAccount = true;
  if (!FStarted) {
    FQueue.SetOnChange([this] { Changed(); });
    FQueue.Start();
    FStarted = true;
  }
}

void TQueueTransfers::SetOptions(const TOptions& AOptions) {
  FOptions = AOptions;
  if (!FHasAccount) {
    return; // the first login applies them
  }
  TQueueSettings settings = FQueue.Settings();
  settings.AttemptCount = FOptions.AttemptCount;
  settings.AttemptIntervalMS = FOptions.AttemptIntervalMS;
  settings.PacketSize = FOptions.PacketSize;
  settings.MaxParallel = FOptions.MaxParallel;
  FQueue.SetSettings(settings);
  FQueue.SetMaxParallel(FOptions.MaxParallel);
}

void TQueueTransfers::SetLimits(int AParallel, int AAttemptCount, int AAttemptIntervalMS) {
  TOptions options = FOptions;
  options.MaxParallel = std::clamp(AParallel, 1, TTransferQueue::CIMaxParallel);
  options.AttemptCount = static_cast<uint16_t>(std::clamp(AAttemptCount, 1, 65535));
  options.AttemptIntervalMS = static_cast<uint16_t>(std::clamp(AAttemptIntervalMS, 0, 65535));
  SetOptions(options);
}

void TQueueTransfers::Submit(const std::vector<TTransferRequest>& AItems, TRemoteSession& ASession,
                             std::shared_ptr<TOverwriteChoice> AChoice) {
  if (AItems.empty()) {
    return;
  }
  const auto batch = std::make_shared<TBatch>();
  batch->Direction = AItems.front().Direction;
  // The trees of one batch that land in the same folder are walked together.
  struct TTrees {
    TTransferDirection Direction;
    std::string TargetDir;
    std::vector<std::string> Sources;
  };
  std::vector<TTransferItem> files;
  std::vector<TTrees> trees;
  for (const TTransferRequest& request : AItems) {
    const std::string targetDir = TargetDir(request);
    batch->Dirs.insert(targetDir);
    if (!request.IsDirectory) {
      TTransferItem item;
      item.Direction = LibraryDirection(request.Direction);
      item.Source = request.Source;
      item.Target = request.Target;
      item.Size = request.Size;
      files.push_back(std::move(item));
      continue;
    }
    const auto same = std::find_if(trees.begin(), trees.end(), [&](const TTrees& ATrees) {
      return ATrees.Direction == request.Direction && ATrees.TargetDir == targetDir;
    });
    if (same != trees.end()) {
      same->Sources.push_back(request.Source);
    } else {
      trees.push_back({request.Direction, targetDir, {request.Source}});
    }
  }
  batch->Items = AddItems(std::move(files));
  batch->PendingTrees = static_cast<int>(trees.size());
  FBatches.push_back(batch);

  const uint32_t account = FAccount;
  for (TTrees& group : trees) {
    const auto plan = std::make_shared<TTreePlan>();
    TRemoteOp op;
    op.Kind = TRemoteOpKind::Custom;
    op.Path = group.TargetDir;
    if (group.Direction == TTransferDirection::Upload) {
      // The local walk is quick next to the requests that follow it; it runs here, and the
      // server's side runs where every request of the session runs.
      *plan = PlanUpload(group.Sources, group.TargetDir, true);
      op.Work = [plan](TUploadSocket& ASocket, const std::function<bool()>& AStopped) {
        MakeRemoteDirs(ASocket, *plan, AStopped);
        return true;
      };
    } else {
      op.Work = [plan, sources = group.Sources, dir = group.TargetDir](
                    TUploadSocket& ASocket, const std::function<bool()>& AStopped) {
        *plan = PlanDownload(ASocket, sources, dir, true, AStopped);
        return true;
      };
    }
    ++FPendingTrees;
    ASession.Run(
        std::move(op), this,
        [this, plan, account, batch, AChoice, direction = group.Direction,
         sources = group.Sources](const TRemoteResult& AResult) {
          if (!AResult.Ok) {
            --FPendingTrees;
            --batch->PendingTrees;
            for (const std::string& source : sources) {
              AddNotice(
                  direction,
                  direction == TTransferDirection::Upload ? source : RemotePath::Display(source),
                  TTransferState::Failed, AResult.Kind,
                  "not sent: the folder could not be prepared on the server: " + AResult.Error);
            }
            Changed();
            return;
          }
          if (direction == TTransferDirection::Download) {
            DropDuplicateTargets(*plan, FoldsCase(plan->TargetRoot));
            MakeLocalDirs(*plan);
          } else {
            DropDuplicateTargets(*plan);
          }
          batch->Dirs.insert(plan->Dirs.begin(), plan->Dirs.end());
          FWalked.push_back({plan, account,
                             direction == TTransferDirection::Upload
                                 ? sources.front()
                                 : RemotePath::Display(sources.front()),
                             AChoice, batch});
          // The questions about its files open dialogs: they are asked from the event loop,
          // not from inside the session's answer.
          QTimer::singleShot(0, this, &TQueueTransfers::TakeWalked);
        });
  }
}

void TQueueTransfers::TakeWalked() {
  if (FTaking) {
    return; // a question about an earlier tree is open; this one follows it
  }
  FTaking = true;
  while (!FWalked.empty()) {
    const TWalked walked = std::move(FWalked.front());
    FWalked.pop_front();
    AddPlan(walked);
    --FPendingTrees;
    --walked.Batch->PendingTrees;
    Changed();
  }
  FTaking = false;
}

void TQueueTransfers::AddPlan(const TWalked& AWalked) {
  const TTreePlan& plan = *AWalked.Plan;
  const TTransferDirection direction = PaneDirection(plan.Direction);
  const auto noticeName = [&](const std::string& APath) {
    return direction == TTransferDirection::Upload ? APath : RemotePath::Display(APath);
  };
  // The first notices get rows of their own; the others are only counted.
  size_t shown = 0;
  size_t moreRefused = 0;
  size_t moreLeftOut = 0;
  size_t moreNotSent = 0;
  const auto notice = [&](const std::string& ARowName, TTransferState AState, TFailureKind AKind,
                          const std::string& AReason, int64_t ASize = -1) {
    if (shown < CIMaxNoticesPerPlan) {
      ++shown;
      AddNotice(direction, ARowName, AState, AKind, AReason, ASize);
    } else if (AState == TTransferState::Failed) {
      ++moreRefused;
    } else if (AState == TTransferState::Cancelled) {
      ++moreNotSent;
    } else {
      ++moreLeftOut;
    }
  };
  for (const TTreeNotice& warning : plan.Warnings) {
    notice(noticeName(warning.Path), TTransferState::Skipped, warning.Kind, warning.Text);
  }
  for (const TTreeNotice& failure : plan.Failures) {
    notice(noticeName(failure.Path), TTransferState::Failed, failure.Kind, failure.Text);
  }
  std::vector<TTransferItem> items;
  items.reserve(plan.Items.size());
  // Not sent at all: a tree that is not whole, one planned for another login, or one whose
  // batch the user cancelled at a question.
  std::string notSent = plan.Stopped ? "not sent: the folder's walk was stopped"
                        : AWalked.Account != FAccount
                            ? "not sent: logged in as another account meanwhile"
                            : std::string();
  for (const TTransferItem& planned : plan.Items) {
    if (notSent.empty() && planned.TargetSize >= 0) {
      // The same question as for a file picked by itself, once per file.
      TTransferRequest asked;
      asked.Direction = direction;
      asked.Source = planned.Source;
      asked.Target = planned.Target;
      asked.Size = planned.Size;
      asked.TargetSize = planned.TargetSize;
      const TOverwriteAnswer answer =
          AWalked.Choice ? AWalked.Choice->Decide(asked) : TOverwriteAnswer::Skip;
      if (answer == TOverwriteAnswer::Cancel) {
        notSent = "not sent: cancelled at the question about the files that exist";
      } else if (answer == TOverwriteAnswer::Skip) {
        // A file of the transfer, as those that go are: a row of its own, as theirs.
        AddNotice(direction, RowName(direction, planned.Source, planned.Target),
                  TTransferState::Skipped, TFailureKind::None,
                  direction == TTransferDirection::Upload
                      ? "left alone: the server has a file of this name there"
                      : "left alone: this computer has a file of this name there",
                  planned.Size);
        continue;
      }
    }
    if (!notSent.empty()) {
      break;
    }
    TTransferItem item = planned;
    item.TargetSize = -1; // sent whatever the target holds (only SkipExisting reads it)
    items.push_back(std::move(item));
  }
  if (!notSent.empty()) {
    items.clear();
    for (const TTransferItem& item : plan.Items) {
      notice(RowName(direction, item.Source, item.Target), TTransferState::Cancelled,
             TFailureKind::Cancelled, notSent, item.Size);
    }
  }
  if (moreRefused + moreLeftOut + moreNotSent > 0) {
    std::vector<std::string> parts;
    if (moreRefused > 0) {
      parts.push_back(Grouped(moreRefused) +
                      (moreRefused == 1 ? " more name refused" : " more names refused"));
    }
    if (moreLeftOut > 0) {
      parts.push_back(Grouped(moreLeftOut) + " more left out");
    }
    if (moreNotSent > 0) {
      parts.push_back(Grouped(moreNotSent) + " more not sent");
    }
    std::string reason = "and";
    for (size_t i = 0; i < parts.size(); ++i) {
      reason += (i == 0 ? " " : ", ") + parts[i];
    }
    AddNotice(direction, AWalked.Name,
              moreRefused > 0   ? TTransferState::Failed
              : moreNotSent > 0 ? TTransferState::Cancelled
                                : TTransferState::Skipped,
              TFailureKind::None, reason);
    // The refused ones are failed files, each of them, as on rows of their own.
    FNotices.back().FailedFiles = moreRefused;
  }
  const std::vector<TItemId> ids = AddItems(std::move(items));
  AWalked.Batch->Items.insert(AWalked.Batch->Items.end(), ids.begin(), ids.end());
}

std::vector<TItemId> TQueueTransfers::AddItems(std::vector<TTransferItem> AItems) {
  if (AItems.empty()) {
    return {};
  }
  std::vector<TItemId> ids = FQueue.Add(std::move(AItems));
  for (const TItemId id : ids) {
    FItemAccount.emplace(id, FAccount);
  }
  return ids;
}

void TQueueTransfers::CheckBatches() {
  for (size_t i = 0; i < FBatches.size();) {
    TBatch& batch = *FBatches[i];
    // Items end about in the order they were added: the look starts where the last one
    // stopped, so a batch of many files costs little per report.
    while (batch.Ended < batch.Items.size()) {
      const std::optional<TItemSnapshot> item = FQueue.Item(batch.Items[batch.Ended]);
      if (item && !IsEnded(item->State)) {
        break;
      }
      ++batch.Ended;
    }
    if (batch.Ended < batch.Items.size() || batch.PendingTrees > 0) {
      ++i;
      continue;
    }
    const std::shared_ptr<TBatch> done = FBatches[i];
    FBatches.erase(FBatches.begin() + static_cast<std::ptrdiff_t>(i));
    if (FOnBatchDone) {
      const TBatchDone onDone = FOnBatchDone; // a copy: the listener may replace itself
      onDone(done->Direction, done->Dirs);
    }
  }
}

void TQueueTransfers::AddNotice(TTransferDirection ADirection, const std::string& AName,
                                TTransferState AState, TFailureKind AKind,
                                const std::string& AReason, int64_t ASize) {
  TNotice notice;
  TTransferRow& row = notice.Row;
  row.Id = FNextNoticeId++;
  row.Name = AName;
  row.Direction = ADirection;
  row.Size = ASize;
  row.Done = AState == TTransferState::Skipped && ASize > 0 ? ASize : 0;
  row.State = AState;
  row.Kind = AKind;
  row.Reason = AReason;
  // A file left alone is done as far as the user is concerned; one that could not be sent
  // failed. A warning (a link left out) is no file of the transfer.
  if (AState == TTransferState::Failed) {
    notice.FailedFiles = 1;
  } else if (AState == TTransferState::Skipped && ASize >= 0) {
    notice.SkippedFiles = 1;
    notice.SkippedBytes = ASize;
  }
  FNotices.push_back(std::move(notice));
}

void TQueueTransfers::Changed() {
  CheckBatches();
  if (FOnChange) {
    // A copy: the listener may replace itself.
    const std::function<void()> onChange = FOnChange;
    onChange();
  }
}

void TQueueTransfers::SetOnChange(std::function<void()> AOnChange) {
  FOnChange = std::move(AOnChange);
}

void TQueueTransfers::Snapshot(std::vector<TTransferRow>& ARows, TTransferTotals& ATotals) const {
  const std::vector<TItemSnapshot> items = FQueue.Items();
  ATotals = TotalsOf(FQueue.Totals());
  ARows.clear();
  ARows.reserve(items.size() + FNotices.size());
  for (const TItemSnapshot& item : items) {
    ARows.push_back(RowOf(item));
  }
  for (const TNotice& notice : FNotices) {
    ARows.push_back(notice.Row);
    ATotals.Files += notice.FailedFiles + notice.SkippedFiles;
    ATotals.Failed += notice.FailedFiles;
    ATotals.FilesDone += notice.SkippedFiles;
    ATotals.Bytes += notice.SkippedBytes;
    ATotals.BytesDone += notice.SkippedBytes;
  }
}

void TQueueTransfers::Cancel(const std::vector<uint64_t>& AIds) {
  for (const uint64_t id : AIds) {
    if (!IsNotice(id)) {
      FQueue.Cancel(id);
    }
  }
}

void TQueueTransfers::Retry(const std::vector<uint64_t>& AIds) {
  for (const uint64_t id : AIds) {
    const auto account = FItemAccount.find(id);
    // Notices have nothing to retry; an item of another login would go to the wrong place.
    if (!IsNotice(id) && account != FItemAccount.end() && account->second == FAccount) {
      FQueue.Retry(id);
    }
  }
}

void TQueueTransfers::Remove(const std::vector<uint64_t>& AIds) {
  bool notices = false;
  for (const uint64_t id : AIds) {
    if (IsNotice(id)) {
      const auto found =
          std::find_if(FNotices.begin(), FNotices.end(),
                       [id](const TNotice& ANotice) { return ANotice.Row.Id == id; });
      if (found != FNotices.end()) {
        FNotices.erase(found);
        notices = true;
      }
    } else if (FQueue.Remove(id)) {
      FItemAccount.erase(id);
    }
  }
  if (notices) {
    Changed();
  }
}

void TQueueTransfers::ClearFinished() {
  const auto finished = [](TTransferState AState) {
    return AState == TTransferState::Completed || AState == TTransferState::Skipped ||
           AState == TTransferState::Cancelled;
  };
  for (const TItemSnapshot& item : FQueue.Items()) {
    if (IsEnded(item.State) && finished(PaneState(item.State))) {
      FQueue.Remove(item.Id);
      FItemAccount.erase(item.Id);
    }
  }
  std::erase_if(FNotices, [&](const TNotice& ANotice) { return finished(ANotice.Row.State); });
  Changed();
}

void TQueueTransfers::CancelAll() {
  // Not the queue's CancelAll, which waits for the jobs as long as they take.
  for (const TItemSnapshot& item : FQueue.Items()) {
    if (!IsEnded(item.State)) {
      FQueue.Cancel(item.Id);
    }
  }
}

bool TQueueTransfers::CancelAllAndWait(int AMilliseconds) {
  CancelAll();
  return FQueue.WaitUntilIdle(AMilliseconds);
}

TTransferRow RowOf(const TItemSnapshot& AItem) {
  TTransferRow row;
  row.Id = AItem.Id;
  row.Direction = PaneDirection(AItem.Item.Direction);
  row.Name = RowName(row.Direction, AItem.Item.Source, AItem.Item.Target);
  row.Size = AItem.TotalBytes >= 0 ? AItem.TotalBytes : AItem.Item.Size;
  row.Done = AItem.DoneBytes;
  row.BytesPerSecond = AItem.Speed > 0 ? static_cast<int64_t>(std::llround(AItem.Speed)) : 0;
  row.EtaSeconds = AItem.EtaSeconds.value_or(-1);
  row.State = PaneState(AItem.State);
  row.RetryInSeconds =
      AItem.State == TItemState::Retrying ? std::max(AItem.CountdownSeconds, 0) : 0;
  row.Kind = AItem.Failure.Kind;
  // The state column says "Cancelled" already; a reason is for what went wrong.
  if (AItem.State != TItemState::Cancelled || AItem.Failure.Kind != TFailureKind::Cancelled) {
    row.Reason = AItem.Failure.Text;
  }
  return row;
}

TTransferTotals TotalsOf(const TQueueTotals& ATotals) {
  TTransferTotals totals;
  totals.Files = ATotals.Files;
  totals.FilesDone = ATotals.Completed + ATotals.Skipped;
  totals.Running = ATotals.Queued + ATotals.Running;
  totals.Failed = ATotals.Failed;
  totals.Bytes = ATotals.TotalBytes;
  totals.BytesDone = ATotals.DoneBytes;
  totals.BytesPerSecond = ATotals.Speed > 0 ? static_cast<int64_t>(std::llround(ATotals.Speed)) : 0;
  totals.EtaSeconds = ATotals.EtaSeconds.value_or(-1);
  return totals;
}

} // namespace ostrell
