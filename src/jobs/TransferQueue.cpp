#include "ostrell/jobs/TransferQueue.h"

#include "jobs/DownloadWindow.h"
#include "ostrell/jobs/RateMeter.h"
#include "ostrell/platform/FileStream.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/platform/Thread.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <sys/stat.h>

namespace ostrell {

namespace {

// How far back a speed looks: long enough to smooth the gaps between small files, short
// enough to follow a change of pace.
constexpr int64_t CRateWindowMS = 5000;

const char* const CSCancelledText = "cancelled";
const char* const CSNoAttemptText = "no attempt was allowed (attempt count 0)";

// The job clock's time as the rate meters take it.
int64_t MeterMS(TClock::time_point ATime) {
  return MilliSecondsBetween(TClock::time_point{}, ATime);
}

// The size of a regular file; -1 when there is none.
int64_t RegularFileSize(const std::string& APath) {
  struct stat info {};
  if (::stat(APath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return -1;
  }
  return static_cast<int64_t>(info.st_size);
}

} // namespace

const char* ItemStateName(TItemState AState) {
  switch (AState) {
  case TItemState::Queued:
    return "queued";
  case TItemState::Running:
    return "running";
  case TItemState::Retrying:
    return "retrying";
  case TItemState::Completed:
    return "completed";
  case TItemState::Skipped:
    return "skipped";
  case TItemState::Failed:
    return "failed";
  case TItemState::Cancelled:
    return "cancelled";
  }
  return "?";
}

struct TTransferQueue::TRecord {
  TItemId Id = 0;
  TTransferItem Item;
  TItemState State = TItemState::Queued;
  TFailure Failure;
  int Attempts = 0;
  int Countdown = -1;
  int64_t DoneBytes = 0;
  int64_t TotalBytes = -1; // counted in FStateBytes when known
  bool CancelRequested = false;
  bool RemoveRequested = false;
  bool NoRoom = false; // turned away for want of room: back in line once its job ends
  std::unique_ptr<TWebSocketThread> Job;
  // Reserved by a session that sends this item's request ahead; once that session is back,
  // it waits here for the item's job.
  bool Reserved = false;
  std::unique_ptr<TUploadSocket> Ahead;
  // A download's window whose first download this record is (see ISessionKeeper).
  std::unique_ptr<TDownloadWindow> Window;
  // What the byte accounting saw last of the job's live counters.
  int64_t LastLiveDone = 0;
  int64_t LastLiveResumed = -1;
  int64_t MovedBytes = 0;
  std::unique_ptr<TRateMeter> Rate; // while it has a job
};

// ---- The session pool ----------------------------------------------------------------------

class TTransferQueue::TSessionPool final : public ISessionKeeper {
public:
  explicit TSessionPool(TTransferQueue& AQueue) : FQueue(AQueue) {}

  std::optional<TNextFile> ReserveNextUpload() override { return FQueue.ReserveNextUpload(this); }
  void Unreserve(uint64_t ATicket) override { FQueue.Unreserve(ATicket); }
  void KeepAhead(uint64_t ATicket, std::unique_ptr<TUploadSocket> ASession) override {
    FQueue.KeepAhead(ATicket, std::move(ASession));
  }
  std::optional<TNextDownload> ReserveNextDownload(int64_t AMaxSize) override {
    return FQueue.ReserveNextDownload(this, AMaxSize);
  }
  void KeepAhead(std::unique_ptr<TDownloadWindow> AWindow) override {
    FQueue.KeepAhead(this, std::move(AWindow));
  }
  void WindowFellBack() override { FQueue.WindowFellBack(); }
  std::unique_ptr<TUploadSocket> TakeUploadSession() override { return Take(FUploads); }
  std::unique_ptr<TDownloadSocket> TakeDownloadSession() override { return Take(FDownloads); }
  void KeepSession(std::unique_ptr<TUploadSocket> ASession) override {
    Keep(FUploads, std::move(ASession));
  }
  void KeepSession(std::unique_ptr<TDownloadSocket> ASession) override {
    Keep(FDownloads, std::move(ASession));
  }

  void SetLimit(size_t ALimit) {
    std::lock_guard lock(FMutex);
    FLimit = ALimit;
  }
  bool Empty() {
    std::lock_guard lock(FMutex);
    return FUploads.empty() && FDownloads.empty();
  }
  size_t Size() {
    std::lock_guard lock(FMutex);
    return FUploads.size() + FDownloads.size();
  }
  // Closes every kept session.
  void Clear() {
    std::vector<std::unique_ptr<TUploadSocket>> uploads;
    std::vector<std::unique_ptr<TDownloadSocket>> downloads;
    {
      std::lock_guard lock(FMutex);
      uploads.swap(FUploads);
      downloads.swap(FDownloads);
    }
  }

private:
  template <typename TSocket>
  std::unique_ptr<TSocket> Take(std::vector<std::unique_ptr<TSocket>>& AList) {
    std::lock_guard lock(FMutex);
    if (AList.empty()) {
      return nullptr;
    }
    std::unique_ptr<TSocket> session = std::move(AList.back());
    AList.pop_back();
    return session;
  }
  template <typename TSocket>
  void Keep(std::vector<std::unique_ptr<TSocket>>& AList, std::unique_ptr<TSocket> ASession) {
    {
      std::lock_guard lock(FMutex);
      if (AList.size() < FLimit) {
        AList.push_back(std::move(ASession));
        return;
      }
    }
    // One more than can be busy at once: closed, outside the lock.
  }

  TTransferQueue& FQueue;
  std::mutex FMutex; // taken alone or inside the queue's, never around it
  size_t FLimit = 4;
  std::vector<std::unique_ptr<TUploadSocket>> FUploads;
  std::vector<std::unique_ptr<TDownloadSocket>> FDownloads;
};

// ---- The queue's threads -------------------------------------------------------------------

class TTransferQueue::TRunner final : public TThread {
public:
  explicit TRunner(TTransferQueue& AQueue) : FQueue(AQueue) {}
  ~TRunner() override { WaitFor(); }

protected:
  void Execute() override { FQueue.RunScheduler(); }

private:
  TTransferQueue& FQueue;
};

class TTransferQueue::TNotifier final : public TThread {
public:
  explicit TNotifier(TTransferQueue& AQueue) : FQueue(AQueue) {}
  ~TNotifier() override { WaitFor(); }

protected:
  void Execute() override { FQueue.RunNotifier(); }

private:
  TTransferQueue& FQueue;
};

// A worker whose reports go to its queue record. The hooks only read the job and hand that on
// under the queue's lock, so they are safe on the job's thread as well as on the main thread.
template <typename TWorker> class TTransferQueue::TQueueJob final : public TWorker {
public:
  TQueueJob(TTransferQueue& AQueue, TRecord& ARecord) : FQueue(AQueue), FRecord(ARecord) {}
  ~TQueueJob() override { this->WaitFor(); }

protected:
  void Execute() override {
    // However the job's body ends, the runner must hear of it, or the slot stays taken.
    struct TEnded {
      TQueueJob& Job;
      ~TEnded() { Job.FQueue.JobEnded(Job.FRecord); }
    } ended{*this};
    TWorker::Execute();
  }
  void UpdateErrorInformation() override { FQueue.JobReport(FRecord, *this); }
  void UpdateInformation() override { FQueue.JobReport(FRecord, *this); }
  void UpdateStatus() override { FQueue.JobReport(FRecord, *this); }
  // The bytes are read from the job's live counters instead.
  void UpdateProgress() override {}
  void UpdateSpeed() override {}

private:
  TTransferQueue& FQueue;
  TRecord& FRecord;
};

// ---- TTransferQueue ------------------------------------------------------------------------

TTransferQueue::TTransferQueue()
    : FClock(&SystemJobClock()), FNextQueued(FRecords.end()),
      FRate(std::make_unique<TRateMeter>(CRateWindowMS)),
      FPool(std::make_unique<TSessionPool>(*this)) {
  FPool->SetLimit(static_cast<size_t>(FSettings.MaxParallel));
}

TTransferQueue::~TTransferQueue() {
  CancelAll();
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
    FClosing = true;
  }
  FRunnerCv.notify_all();
  FNotifyCv.notify_all();
  // On the main thread these keep running its work, so that a pending report cannot hold
  // the notifier (it finds the queue closing and calls nobody).
  if (FRunner) {
    FRunner->WaitFor();
  }
  if (FNotifier) {
    FNotifier->WaitFor();
  }
  FRunner.reset();
  FNotifier.reset();
  FPool->Clear();
  FRetiredPools.clear();
}

void TTransferQueue::SetSettings(const TQueueSettings& ASettings) {
  {
    std::lock_guard lock(FMutex);
    // Another TLS configuration too: a kept session must not carry on in the clear, nor
    // under a trust that is no longer asked for.
    const bool otherSession =
        ASettings.Server != FSettings.Server || ASettings.Port != FSettings.Port ||
        ASettings.UserName != FSettings.UserName || ASettings.Password != FSettings.Password ||
        ASettings.Tls != FSettings.Tls;
    FSettings = ASettings;
    FSettings.MaxParallel = std::clamp(ASettings.MaxParallel, 1, CIMaxParallel);
    FSettings.ReportIntervalMS = std::max(ASettings.ReportIntervalMS, 1);
    if (otherSession) {
      FLoginRefused = false;
      FWindowsFellBack = false; // and answers of its own
      FRoom = CIMaxParallel;    // another server has room of its own
      // Running jobs still hand their sessions back to the old pool, which closes them: no
      // later item may borrow a session to another server or as another user.
      FPool->SetLimit(0);
      FPool->Clear();
      FRetiredPools.push_back(std::move(FPool));
      FPool = std::make_unique<TSessionPool>(*this);
    }
    FPool->SetLimit(static_cast<size_t>(FSettings.MaxParallel));
  }
  FRunnerCv.notify_all();
}

TQueueSettings TTransferQueue::Settings() const {
  std::lock_guard lock(FMutex);
  return FSettings;
}

void TTransferQueue::SetMaxParallel(int AValue) {
  {
    std::lock_guard lock(FMutex);
    FSettings.MaxParallel = std::clamp(AValue, 1, CIMaxParallel);
    FPool->SetLimit(static_cast<size_t>(FSettings.MaxParallel));
  }
  FRunnerCv.notify_all();
}

void TTransferQueue::SetClock(IJobClock& AClock) {
  std::lock_guard lock(FMutex);
  FClock = &AClock;
}

void TTransferQueue::SetOnChange(std::function<void()> AOnChange) {
  std::lock_guard lock(FMutex);
  FOnChange = std::move(AOnChange);
}

TItemId TTransferQueue::Add(const TTransferItem& AItem) {
  return Add(std::vector<TTransferItem>{AItem}).front();
}

std::vector<TItemId> TTransferQueue::Add(const std::vector<TTransferItem>& AItems) {
  return Add(std::vector<TTransferItem>(AItems));
}

std::vector<TItemId> TTransferQueue::Add(std::vector<TTransferItem>&& AItems) {
  std::vector<TItemId> ids;
  ids.reserve(AItems.size());
  {
    std::lock_guard lock(FMutex);
    for (TTransferItem& item : AItems) {
      TRecord& record = FRecords.emplace_back();
      record.Id = FNextId++;
      record.Item = std::move(item);
      auto it = std::prev(FRecords.end());
      FById.emplace(record.Id, it);
      if (FNextQueued == FRecords.end()) {
        FNextQueued = it;
      }
      ++FStateCount[static_cast<size_t>(TItemState::Queued)];
      SetTotalLocked(record, record.Item.Size);
      ids.push_back(record.Id);
    }
    if (!AItems.empty()) {
      FWasIdle = false;
      ChangedLocked();
    }
  }
  FRunnerCv.notify_all();
  return ids;
}

void TTransferQueue::KeepSession(std::unique_ptr<TUploadSocket> ASession) {
  CurrentPool().KeepSession(std::move(ASession));
}

void TTransferQueue::KeepSession(std::unique_ptr<TDownloadSocket> ASession) {
  CurrentPool().KeepSession(std::move(ASession));
}

TTransferQueue::TSessionPool& TTransferQueue::CurrentPool() {
  std::lock_guard lock(FMutex);
  return *FPool; // a pool that settings retire stays alive with the queue
}

void TTransferQueue::Start() {
  std::lock_guard lock(FMutex);
  if (FStarted) {
    return;
  }
  if (!FRunner) {
    FRunner = std::make_unique<TRunner>(*this);
    FNotifier = std::make_unique<TNotifier>(*this);
  }
  // Each thread starts once: a call after a failed one starts what is left.
  FRunner->Start();
  FNotifier->Start();
  FStarted = true;
}

bool TTransferQueue::Cancel(TItemId AId) {
  std::lock_guard lock(FMutex);
  const auto found = FById.find(AId);
  if (found == FById.end()) {
    return false;
  }
  TRecord& record = *found->second;
  if (IsEnded(record.State) || record.CancelRequested) {
    return false;
  }
  if (record.State == TItemState::Queued) {
    record.Failure = {TFailureKind::Cancelled, CSCancelledText, 0, 0};
    SetStateLocked(record, TItemState::Cancelled);
  } else {
    record.CancelRequested = true;
    if (record.Job) {
      record.Job->RequestCancel();
    }
  }
  ChangedLocked();
  return true;
}

bool TTransferQueue::Retry(TItemId AId) {
  {
    std::lock_guard lock(FMutex);
    const auto found = FById.find(AId);
    if (found == FById.end() || !IsEnded(found->second->State) || found->second->Job) {
      return false;
    }
    TRecord& record = *found->second;
    FLoginRefused = false; // the user asks for another try
    record.Failure = {};
    record.Attempts = 0;
    record.Countdown = -1;
    record.DoneBytes = 0;
    record.CancelRequested = false;
    SetStateLocked(record, TItemState::Queued);
    if (FNextQueued == FRecords.end() || record.Id < FNextQueued->Id) {
      FNextQueued = found->second;
    }
    FWasIdle = false;
    ChangedLocked();
  }
  FRunnerCv.notify_all();
  return true;
}

bool TTransferQueue::Remove(TItemId AId) {
  std::lock_guard lock(FMutex);
  const auto found = FById.find(AId);
  if (found == FById.end() || found->second->RemoveRequested) {
    return false;
  }
  TRecord& record = *found->second;
  if (record.Job) {
    // Its job still refers to the record: it goes when the runner has reaped the job.
    record.RemoveRequested = true;
    record.CancelRequested = true;
    record.Job->RequestCancel();
  } else {
    EraseLocked(found->second);
  }
  ChangedLocked();
  return true;
}

void TTransferQueue::CancelAll() {
  std::unique_lock lock(FMutex);
  CancelAllLocked();
  WaitFor(
      lock, [this] { return FActive.empty(); }, -1);
}

void TTransferQueue::RequestCancelAll() {
  std::lock_guard lock(FMutex);
  CancelAllLocked();
}

void TTransferQueue::CancelAllLocked() {
  for (TRecord& record : FRecords) {
    if (record.State == TItemState::Queued) {
      record.Failure = {TFailureKind::Cancelled, CSCancelledText, 0, 0};
      SetStateLocked(record, TItemState::Cancelled);
    }
  }
  for (TRecord* record : FActive) {
    record->CancelRequested = true;
    if (record->Job) {
      record->Job->RequestCancel();
    }
  }
  ChangedLocked();
}

bool TTransferQueue::WaitUntilIdle(int AMilliseconds) {
  std::unique_lock lock(FMutex);
  return WaitFor(
      lock, [this] { return IdleLocked(); }, AMilliseconds);
}

bool TTransferQueue::Idle() const {
  std::lock_guard lock(FMutex);
  return IdleLocked();
}

TQueueTotals TTransferQueue::Totals() const {
  std::lock_guard lock(FMutex);
  TQueueTotals totals;
  const auto count = [this](TItemState AState) { return FStateCount[static_cast<size_t>(AState)]; };
  const auto bytes = [this](TItemState AState) { return FStateBytes[static_cast<size_t>(AState)]; };
  totals.Files = FRecords.size();
  totals.Queued = count(TItemState::Queued);
  totals.Running = count(TItemState::Running) + count(TItemState::Retrying);
  totals.Completed = count(TItemState::Completed);
  totals.Skipped = count(TItemState::Skipped);
  totals.Failed = count(TItemState::Failed);
  totals.Cancelled = count(TItemState::Cancelled);
  for (const int64_t b : FStateBytes) {
    totals.TotalBytes += b;
  }
  totals.CompletedBytes = bytes(TItemState::Completed);
  int64_t activeDone = 0;
  int64_t pendingMoved = 0;
  for (const TRecord* record : FActive) {
    const TLiveProgress live = record->Job->LiveProgress();
    if (live.TotalBytes >= 0) {
      activeDone += live.DoneBytes;
      pendingMoved += live.ResumedBytes != record->LastLiveResumed
                          ? live.DoneBytes - live.ResumedBytes
                          : live.DoneBytes - record->LastLiveDone;
    } else {
      activeDone += record->DoneBytes;
    }
  }
  totals.DoneBytes = totals.CompletedBytes + bytes(TItemState::Skipped) + activeDone;
  totals.MovedBytes = FMovedBytes + pendingMoved;
  totals.Speed = FRate->BytesPerSecond();
  const int64_t remaining = bytes(TItemState::Queued) + bytes(TItemState::Running) +
                            bytes(TItemState::Retrying) - activeDone;
  totals.EtaSeconds = FRate->EtaSeconds(std::max<int64_t>(remaining, 0));
  totals.Idle = IdleLocked();
  if (FFirstStart) {
    totals.ElapsedMS = std::max<int64_t>(
        0, MilliSecondsBetween(*FFirstStart, totals.Idle ? FIdleSince : FClock->Now()));
  }
  return totals;
}

std::vector<TItemSnapshot> TTransferQueue::Items() const {
  std::lock_guard lock(FMutex);
  std::vector<TItemSnapshot> items;
  items.reserve(FRecords.size());
  for (const TRecord& record : FRecords) {
    items.push_back(SnapshotLocked(record));
  }
  return items;
}

std::vector<TItemSnapshot> TTransferQueue::FailedSince(size_t& ACursor) const {
  std::lock_guard lock(FMutex);
  std::vector<TItemSnapshot> items;
  for (; ACursor < FFailedLog.size(); ++ACursor) {
    const auto found = FById.find(FFailedLog[ACursor]);
    // Removed since, or retried and not failed (again) yet.
    if (found != FById.end() && found->second->State == TItemState::Failed) {
      items.push_back(SnapshotLocked(*found->second));
    }
  }
  return items;
}

std::vector<TItemSnapshot> TTransferQueue::ActiveItems() const {
  std::lock_guard lock(FMutex);
  std::vector<const TRecord*> active;
  for (const TRecord* record : FActive) {
    if (record->State == TItemState::Running || record->State == TItemState::Retrying) {
      active.push_back(record);
    }
  }
  std::sort(active.begin(), active.end(),
            [](const TRecord* A, const TRecord* B) { return A->Id < B->Id; });
  std::vector<TItemSnapshot> items;
  items.reserve(active.size());
  for (const TRecord* record : active) {
    items.push_back(SnapshotLocked(*record));
  }
  return items;
}

std::optional<TItemSnapshot> TTransferQueue::Item(TItemId AId) const {
  std::lock_guard lock(FMutex);
  const auto found = FById.find(AId);
  if (found == FById.end()) {
    return std::nullopt;
  }
  return SnapshotLocked(*found->second);
}

// ---- The runner ----------------------------------------------------------------------------

void TTransferQueue::RunScheduler() {
  std::unique_lock lock(FMutex);
  for (;;) {
    while (!FEnded.empty()) {
      TRecord* record = FEnded.back();
      FEnded.pop_back();
      TWebSocketThread* job = record->Job.get();
      lock.unlock();
      job->WaitFor(); // its body has returned: this only joins
      lock.lock();
      SettleLocked(*record, *job);
      std::unique_ptr<TWebSocketThread> ended = std::move(record->Job);
      if (record->RemoveRequested) {
        EraseLocked(FById.at(record->Id));
      }
      lock.unlock();
      ended.reset();
      lock.lock();
    }
    if (FStopping && FActive.empty()) {
      return;
    }
    while (CanStartLocked()) {
      TRecord* next = NextQueuedLocked();
      if (next == nullptr) {
        break;
      }
      StartLocked(*next);
    }
    if (FFlushPool) {
      FFlushPool = false;
      lock.unlock();
      // Nothing runs: the kept sessions would only idle towards the server's time-out.
      FPool->Clear();
      lock.lock();
      continue;
    }
    FRunnerCv.wait(lock, [this] {
      return (FStopping && FActive.empty()) || !FEnded.empty() || CanStartLocked() || FFlushPool;
    });
  }
}

bool TTransferQueue::CanStartLocked() const {
  return FStarted && !FStopping && !FLoginRefused &&
         (FStateCount[static_cast<size_t>(TItemState::Queued)] > FReservedCount ||
          !FReadyAhead.empty()) &&
         FActive.size() < static_cast<size_t>(std::min(FSettings.MaxParallel, FRoom));
}

bool TTransferQueue::NoRoomLocked(const TFailure& AFailure) const {
  // Only while another session of the queue works, or once one has carried a file: then
  // the address and the account are good, and what is missing is room.
  // A server with no room for a single session is not waited for.
  const bool othersWork = FActive.size() >= 2;
  const bool oneCarried = FStateCount[static_cast<size_t>(TItemState::Completed)] > 0 && FRoom > 1;
  if (!FSettings.AdaptParallel || (!othersWork && !oneCarried)) {
    return false;
  }
  return AFailure.Kind == TFailureKind::Unreachable ||
         (AFailure.Kind == TFailureKind::LoginRefused &&
          AFailure.ServerCode != CIUSERNOTEXISTORPASSWORDERROR);
}

TTransferQueue::TRecord* TTransferQueue::NextQueuedLocked() {
  while (!FReadyAhead.empty()) {
    const auto found = FById.find(FReadyAhead.front());
    FReadyAhead.pop_front();
    if (found != FById.end() && found->second->Reserved &&
        found->second->State == TItemState::Queued) {
      return &*found->second;
    }
  }
  const auto next = FirstUnreservedLocked();
  return next != FRecords.end() ? &*next : nullptr;
}

std::list<TTransferQueue::TRecord>::iterator TTransferQueue::FirstUnreservedLocked() {
  while (FNextQueued != FRecords.end() && FNextQueued->State != TItemState::Queued) {
    ++FNextQueued;
  }
  // Reserved records wait for their sessions; they are few (a window's worth per session at
  // most).
  auto it = FNextQueued;
  while (it != FRecords.end() && (it->State != TItemState::Queued || it->Reserved)) {
    ++it;
  }
  return it;
}

std::optional<ISessionKeeper::TNextFile>
TTransferQueue::ReserveNextUpload(const TSessionPool* APool) {
  std::lock_guard lock(FMutex);
  // Skipping decides at the start whether a file goes at all: nothing is asked before.
  if (APool != FPool.get() || FStopping || FLoginRefused || FSettings.SkipExisting) {
    return std::nullopt;
  }
  const auto it = FirstUnreservedLocked();
  // Only the item next in line, and only one whose request can go as it is: an upload's
  // source must be a file that opens, or the server would be asked for nothing.
  if (it == FRecords.end() || it->Item.Target.empty() ||
      it->Item.Direction != EnumTransDirection::Upload || RegularFileSize(it->Item.Source) < 0) {
    return std::nullopt;
  }
  it->Reserved = true;
  ++FReservedCount;
  return ISessionKeeper::TNextFile{it->Id, it->Item.Source, it->Item.Target};
}

std::optional<ISessionKeeper::TNextDownload>
TTransferQueue::ReserveNextDownload(const TSessionPool* APool, int64_t AMaxSize) {
  std::lock_guard lock(FMutex);
  if (APool != FPool.get() || FStopping || FLoginRefused || FSettings.SkipExisting ||
      FWindowsFellBack) {
    return std::nullopt;
  }
  const auto it = FirstUnreservedLocked();
  // Only the item next in line, and only a file whose listed size fits the window.
  if (it == FRecords.end() || it->Item.Direction != EnumTransDirection::Download ||
      it->Item.Target.empty() || it->Item.Size < 0 || it->Item.Size > AMaxSize) {
    return std::nullopt;
  }
  it->Reserved = true;
  ++FReservedCount;
  return ISessionKeeper::TNextDownload{it->Id, it->Item.Source, it->Item.Target,
                                       it->Item.TargetRoot, it->Item.Size};
}

void TTransferQueue::KeepAhead(const TSessionPool* APool,
                               std::unique_ptr<TDownloadWindow> AWindow) {
  std::lock_guard lock(FMutex);
  const auto found = FById.find(AWindow->InFlight.front()->Ticket);
  // Only for the pool of the current settings; a record gone or taken meanwhile leaves the
  // window's answers without a reader: the window ends, its downloads back in line.
  if (APool != FPool.get() || FStopping || found == FById.end() || !found->second->Reserved ||
      found->second->State != TItemState::Queued) {
    ReleaseWindowLocked(std::move(AWindow));
    return;
  }
  TRecord& record = *found->second;
  try {
    FReadyAhead.push_back(record.Id);
  } catch (const std::exception&) {
    ReleaseWindowLocked(std::move(AWindow));
    return;
  }
  record.Window = std::move(AWindow);
  FRunnerCv.notify_all();
}

void TTransferQueue::WindowFellBack() {
  std::lock_guard lock(FMutex);
  FWindowsFellBack = true;
}

bool TTransferQueue::DownloadWindowsFellBack() const {
  std::lock_guard lock(FMutex);
  return FWindowsFellBack;
}

void TTransferQueue::ReleaseLocked(TRecord& ARecord) {
  if (!ARecord.Reserved) {
    return;
  }
  ARecord.Reserved = false;
  --FReservedCount;
  ARecord.Ahead.reset();
  if (ARecord.Window) {
    ReleaseWindowLocked(std::move(ARecord.Window));
  }
  FRunnerCv.notify_all();
}

void TTransferQueue::ReleaseWindowLocked(std::unique_ptr<TDownloadWindow> AWindow) {
  if (!AWindow) {
    return;
  }
  // The records are given back here, under the lock: the window must not call back for them.
  // No job can start one of them before the lock is let go, and by then the window's
  // partials are closed.
  for (const std::unique_ptr<TAheadDownload>& ahead : AWindow->InFlight) {
    const uint64_t ticket = ahead->Ticket;
    ahead->Ticket = 0;
    if (const auto found = FById.find(ticket); found != FById.end()) {
      ReleaseLocked(*found->second);
    }
  }
}

void TTransferQueue::Unreserve(uint64_t ATicket) {
  std::lock_guard lock(FMutex);
  const auto found = FById.find(ATicket);
  if (found != FById.end()) {
    ReleaseLocked(*found->second);
  }
}

void TTransferQueue::KeepAhead(uint64_t ATicket, std::unique_ptr<TUploadSocket> ASession) {
  std::unique_lock lock(FMutex);
  const auto found = FById.find(ATicket);
  if (found == FById.end() || !found->second->Reserved) {
    return; // gone meanwhile: the session is closed
  }
  TRecord& record = *found->second;
  try {
    FReadyAhead.push_back(ATicket);
  } catch (const std::exception&) {
    ReleaseLocked(record);
    return;
  }
  record.Ahead = std::move(ASession);
  FRunnerCv.notify_all();
}

void TTransferQueue::StartLocked(TRecord& ARecord) {
  TTransferItem& item = ARecord.Item;
  const bool upload = item.Direction == EnumTransDirection::Upload;
  if (FSettings.SkipExisting) {
    // The local side is looked at now, as it is; the server's side is what the caller knew.
    if (upload) {
      item.Size = RegularFileSize(item.Source);
      SetTotalLocked(ARecord, item.Size);
    } else {
      item.TargetSize = RegularFileSize(item.Target);
    }
    if (item.Size >= 0 && item.TargetSize == item.Size) {
      ARecord.DoneBytes = item.Size;
      SetStateLocked(ARecord, TItemState::Skipped);
      ChangedLocked();
      return;
    }
  }
  if (!FFirstStart) {
    FFirstStart = FClock->Now();
  }
  try {
    std::unique_ptr<TWebSocketThread> job;
    if (upload) {
      auto worker = std::make_unique<TQueueJob<TUploadThread>>(*this, ARecord);
      if (ARecord.Ahead) {
        worker->HandSession(std::move(ARecord.Ahead));
      }
      job = std::move(worker);
    } else {
      job = std::make_unique<TQueueJob<TDownloadThread>>(*this, ARecord);
    }
    if (ARecord.Reserved) {
      ARecord.Reserved = false;
      --FReservedCount;
    }
    job->SetSettings(FSettings);
    job->SetClock(*FClock);
    job->SetReportHandOff(FSettings.ReportHandOff);
    job->SetSessionKeeper(FSettings.ReuseSessions ? FPool.get() : nullptr);
    job->SetSourceDir(ExtractFileDir(item.Source));
    job->SetSourceFileName(item.Source);
    job->SetTargetDir(ExtractFileDir(item.Target));
    job->SetTargetFileName(item.Target);
    job->SetTargetRoot(item.TargetRoot);
    ARecord.Rate = std::make_unique<TRateMeter>(CRateWindowMS);
    ARecord.LastLiveDone = 0;
    ARecord.LastLiveResumed = -1;
    ARecord.Countdown = -1;
    ARecord.Job = std::move(job);
    if (ARecord.Window) {
      static_cast<TDownloadThread&>(*ARecord.Job).HandWindow(std::move(ARecord.Window));
    }
    // Listed before its state changes, so that the queue never looks idle in between.
    FActive.push_back(&ARecord);
    SetStateLocked(ARecord, TItemState::Running);
    // Its hooks take the lock that is held here, so it cannot report before it is listed.
    ARecord.Job->Start();
  } catch (const std::exception& e) {
    std::erase(FActive, &ARecord);
    if (auto* download = dynamic_cast<TDownloadThread*>(ARecord.Job.get())) {
      ReleaseWindowLocked(download->TakeBackWindow());
    }
    ReleaseWindowLocked(std::move(ARecord.Window));
    ARecord.Job.reset();
    ARecord.Rate.reset();
    ARecord.Failure = {TFailureKind::Local, e.what(), 0, 0};
    SetStateLocked(ARecord, TItemState::Failed);
  }
  ChangedLocked();
}

void TTransferQueue::SettleLocked(TRecord& ARecord, TWebSocketThread& AJob) {
  const TLiveProgress live = AJob.LiveProgress();
  AccountLocked(ARecord, live);
  std::erase(FActive, &ARecord);
  FIdleCv.notify_all();
  ARecord.Rate.reset();
  if (ARecord.NoRoom && !ARecord.CancelRequested && !FStopping) {
    ARecord.NoRoom = false;
    // As many sessions as the server let in: those at work now and those kept between
    // their files. The server turned this one away.
    FRoom = std::max(1, static_cast<int>(FActive.size() + FPool->Size()));
    ARecord.Countdown = -1;
    ARecord.Attempts = 0;
    SetStateLocked(ARecord, TItemState::Queued);
    if (FNextQueued == FRecords.end() || ARecord.Id < FNextQueued->Id) {
      FNextQueued = FById.at(ARecord.Id);
    }
    ChangedLocked();
    return;
  }
  ARecord.NoRoom = false;
  ARecord.Attempts = AJob.AttemptsMade();
  ARecord.Countdown = -1;
  if (AJob.TransStatus() == tsCompleted) {
    // Whatever was asked meanwhile: the file is in place.
    ARecord.Failure = {};
    SetTotalLocked(ARecord, AJob.TotalSize());
    ARecord.DoneBytes = AJob.TotalSize();
    SetStateLocked(ARecord, TItemState::Completed);
  } else {
    if (live.TotalBytes >= 0) {
      SetTotalLocked(ARecord, live.TotalBytes);
      ARecord.DoneBytes = live.DoneBytes;
    }
    if (ARecord.CancelRequested || AJob.FailureKind() == TFailureKind::Cancelled) {
      ARecord.Failure = {TFailureKind::Cancelled, CSCancelledText, 0, 0};
      SetStateLocked(ARecord, TItemState::Cancelled);
    } else {
      ARecord.Failure = AJob.Failure();
      if (ARecord.Failure.Kind == TFailureKind::None) {
        ARecord.Failure = {TFailureKind::Local, CSNoAttemptText, 0, 0};
      }
      SetStateLocked(ARecord, TItemState::Failed);
    }
  }
  ChangedLocked();
}

// ---- Reports from the jobs -----------------------------------------------------------------

void TTransferQueue::JobReport(TRecord& ARecord, TWebSocketThread& AJob) {
  std::lock_guard lock(FMutex);
  ARecord.Attempts = AJob.AttemptsMade();
  const TFailureKind kind = AJob.FailureKind();
  if (!ARecord.NoRoom && kind != TFailureKind::None && kind != TFailureKind::Cancelled &&
      NoRoomLocked(AJob.Failure())) {
    // Not this file's failure: it waits for a session that the server has room for.
    ARecord.NoRoom = true;
    AJob.RequestCancel();
    return;
  }
  if (ARecord.NoRoom) {
    return;
  }
  if (kind != TFailureKind::None && kind != TFailureKind::Cancelled) {
    ARecord.Failure = AJob.Failure();
  }
  if (kind == TFailureKind::LoginRefused && FSettings.StopOnLoginRefused && !FLoginRefused) {
    StopAfterLoginRefusedLocked(ARecord);
  }
  const int countdown = AJob.CountdownSeconds();
  ARecord.Countdown = countdown;
  if (ARecord.State == TItemState::Running || ARecord.State == TItemState::Retrying) {
    SetStateLocked(ARecord, countdown >= 0 ? TItemState::Retrying : TItemState::Running);
  }
  ChangedLocked();
}

void TTransferQueue::StopAfterLoginRefusedLocked(const TRecord& ARefused) {
  FLoginRefused = true;
  for (TRecord& record : FRecords) {
    if (record.State == TItemState::Queued) {
      record.Failure = {TFailureKind::Cancelled, "not sent: the server refused the login", 0, 0};
      SetStateLocked(record, TItemState::Cancelled);
    }
  }
  for (TRecord* record : FActive) {
    // The one that was refused ends by itself, with its own failure.
    if (record != &ARefused && record->Job) {
      record->CancelRequested = true;
      record->Job->RequestCancel();
    }
  }
}

void TTransferQueue::JobEnded(TRecord& ARecord) {
  {
    std::lock_guard lock(FMutex);
    FEnded.push_back(&ARecord);
  }
  FRunnerCv.notify_all();
}

// ---- The notifier --------------------------------------------------------------------------

void TTransferQueue::RunNotifier() {
  std::unique_lock lock(FMutex);
  // The earliest the main thread hears from us again. The pace is real time whatever clock
  // the jobs are given: it protects the main thread.
  TClock::time_point next = TClock::now();
  for (;;) {
    if (FStopping) {
      return;
    }
    if (FActive.empty() && !FDirty) {
      FNotifierParked = true;
      FNotifyCv.wait(lock, [this] { return FStopping || FDirty || !FActive.empty(); });
      FNotifierParked = false;
      continue;
    }
    if (TClock::now() < next) {
      FNotifyCv.wait_until(lock, next, [this] { return FStopping; });
      continue;
    }
    SampleLocked();
    const auto interval = std::chrono::milliseconds(std::max(FSettings.ReportIntervalMS, 1));
    if (!FDirty || !FOnChange) {
      // Nothing to say (or nobody to say it to): look again one interval later.
      FDirty = false;
      next = TClock::now() + interval;
      continue;
    }
    FDirty = false;
    lock.unlock();
    try {
      MainThread::Synchronize([this] {
        std::function<void()> onChange;
        {
          std::lock_guard inner(FMutex);
          if (FClosing) {
            return;
          }
          onChange = FOnChange;
        }
        onChange();
      });
    } catch (...) {
      // What OnChange raised is the caller's; the next change is reported all the same.
    }
    lock.lock();
    // From the end of the call: a slow main thread gets its interval of quiet all the same.
    next = TClock::now() + interval;
  }
}

void TTransferQueue::SampleLocked() {
  const auto now = FClock->Now();
  const int64_t movedBefore = FMovedBytes;
  for (TRecord* record : FActive) {
    const TLiveProgress live = record->Job->LiveProgress();
    AccountLocked(*record, live);
    if (live.TotalBytes >= 0) {
      if (live.TotalBytes != record->TotalBytes) {
        SetTotalLocked(*record, live.TotalBytes);
      }
      record->DoneBytes = live.DoneBytes;
    }
    record->Rate->Add(MeterMS(now), record->MovedBytes);
  }
  FRate->Add(MeterMS(now), FMovedBytes);
  if (FMovedBytes != movedBefore) {
    FDirty = true;
  }
}

void TTransferQueue::AccountLocked(TRecord& ARecord, const TLiveProgress& ALive) {
  if (ALive.TotalBytes < 0) {
    return; // no data yet
  }
  // A new attempt starts from what was in place before it; within one the count only grows.
  const int64_t moved = ALive.ResumedBytes != ARecord.LastLiveResumed
                            ? ALive.DoneBytes - ALive.ResumedBytes
                            : ALive.DoneBytes - ARecord.LastLiveDone;
  ARecord.LastLiveDone = ALive.DoneBytes;
  ARecord.LastLiveResumed = ALive.ResumedBytes;
  if (moved > 0) {
    ARecord.MovedBytes += moved;
    FMovedBytes += moved;
  }
}

// ---- Book-keeping --------------------------------------------------------------------------

void TTransferQueue::SetStateLocked(TRecord& ARecord, TItemState AState) {
  if (ARecord.State == AState) {
    return;
  }
  if (AState != TItemState::Queued) {
    ReleaseLocked(ARecord); // cancelled or stopped before its job began
  }
  const int64_t total = std::max<int64_t>(ARecord.TotalBytes, 0);
  --FStateCount[static_cast<size_t>(ARecord.State)];
  FStateBytes[static_cast<size_t>(ARecord.State)] -= total;
  ARecord.State = AState;
  ++FStateCount[static_cast<size_t>(AState)];
  FStateBytes[static_cast<size_t>(AState)] += total;
  if (AState == TItemState::Failed) {
    FFailedLog.push_back(ARecord.Id);
  }
  if (IdleLocked()) {
    if (!FWasIdle) {
      FWasIdle = true;
      FIdleSince = FClock->Now();
      FFlushPool = true;
      FRunnerCv.notify_all();
      FIdleCv.notify_all();
      // A main thread that waits for the end looks at once.
      MainThread::Wake();
    }
  } else {
    FWasIdle = false;
  }
}

void TTransferQueue::SetTotalLocked(TRecord& ARecord, int64_t ATotal) {
  FStateBytes[static_cast<size_t>(ARecord.State)] +=
      std::max<int64_t>(ATotal, 0) - std::max<int64_t>(ARecord.TotalBytes, 0);
  ARecord.TotalBytes = ATotal;
}

bool TTransferQueue::IdleLocked() const {
  return FActive.empty() && FEnded.empty() &&
         FStateCount[static_cast<size_t>(TItemState::Queued)] == 0;
}

void TTransferQueue::ChangedLocked() {
  FDirty = true;
  if (FNotifierParked) {
    FNotifyCv.notify_all();
  }
}

TItemSnapshot TTransferQueue::SnapshotLocked(const TRecord& ARecord) const {
  TItemSnapshot snapshot;
  snapshot.Id = ARecord.Id;
  snapshot.Item = ARecord.Item;
  snapshot.State = ARecord.State;
  snapshot.Failure = ARecord.Failure;
  snapshot.Attempts = ARecord.Attempts;
  snapshot.CountdownSeconds = ARecord.State == TItemState::Retrying ? ARecord.Countdown : -1;
  snapshot.DoneBytes = ARecord.DoneBytes;
  snapshot.TotalBytes = ARecord.TotalBytes;
  if (ARecord.Job) {
    const TLiveProgress live = ARecord.Job->LiveProgress();
    if (live.TotalBytes >= 0) {
      snapshot.DoneBytes = live.DoneBytes;
      snapshot.TotalBytes = live.TotalBytes;
    }
  }
  if (ARecord.Rate) {
    snapshot.Speed = ARecord.Rate->BytesPerSecond();
    if (snapshot.TotalBytes >= 0) {
      snapshot.EtaSeconds = ARecord.Rate->EtaSeconds(snapshot.TotalBytes - snapshot.DoneBytes);
    }
  }
  return snapshot;
}

void TTransferQueue::EraseLocked(std::list<TRecord>::iterator AIt) {
  ReleaseLocked(*AIt);
  SetTotalLocked(*AIt, -1);
  --FStateCount[static_cast<size_t>(AIt->State)];
  if (FNextQueued == AIt) {
    ++FNextQueued;
  }
  FById.erase(AIt->Id);
  FRecords.erase(AIt);
}

bool TTransferQueue::WaitFor(std::unique_lock<std::mutex>& ALock,
                             const std::function<bool()>& APredicate, int AMilliseconds) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(AMilliseconds, 0));
  // Bounds each wait, so that a missed wake-up costs no more than this.
  constexpr int CSliceMS = 50;
  for (;;) {
    if (APredicate()) {
      return true;
    }
    int slice = CSliceMS;
    if (AMilliseconds >= 0) {
      const int64_t left = MilliSecondsBetween(TClock::now(), deadline);
      if (left <= 0) {
        return false;
      }
      slice = static_cast<int>(std::min<int64_t>(left, CSliceMS));
    }
    if (MainThread::IsMainThread()) {
      // The jobs may wait for the main thread (blocking reports), and so may the notifier.
      ALock.unlock();
      MainThread::ProcessPendingEvents();
      MainThread::WaitForEvents(slice);
      ALock.lock();
    } else {
      FIdleCv.wait_for(ALock, std::chrono::milliseconds(slice));
    }
  }
}

} // namespace ostrell
