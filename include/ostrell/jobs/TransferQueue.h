#pragma once

#include "ostrell/jobs/JobClock.h"
#include "ostrell/jobs/TransferSettings.h"
#include "ostrell/jobs/filetransopera.h"
#include "ostrell/platform/Failure.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrell {

class TRateMeter;

// One file to move. Paths are in the sense of the direction, as TOstrell::TransportFile takes
// them: an upload reads the local Source and writes the server path Target, a download the
// other way round.
struct TTransferItem {
  EnumTransDirection Direction = EnumTransDirection::Upload;
  std::string Source;
  std::string Target;
  // The source's size in bytes; -1 when not known.
  int64_t Size = -1;
  // The size of a file already at the target; -1 when there is none or it is not known.
  // Only used to skip files whose size matches (TQueueSettings::SkipExisting).
  int64_t TargetSize = -1;
  // A download into a tree: the local folder the user named, below which the download
  // follows no symbolic link it did not make (see TQueueSettings::FollowTargetLinks).
  // Empty for a file named on its own.
  std::string TargetRoot;
};

using TItemId = uint64_t;

enum class TItemState : uint8_t {
  Queued,    // waiting for a free slot
  Running,   // an attempt is under way
  Retrying,  // an attempt failed; the next follows after a countdown
  Completed, // the file is in place
  Skipped,   // not sent: the target already had the source's size (SkipExisting)
  Failed,    // every attempt the retry policy allows failed
  Cancelled  // cancelled before it completed
};

// "queued", "running", ...
const char* ItemStateName(TItemState AState);

// True for the states an item does not leave by itself.
inline bool IsEnded(TItemState AState) {
  return AState == TItemState::Completed || AState == TItemState::Skipped ||
         AState == TItemState::Failed || AState == TItemState::Cancelled;
}

// An item as it is now.
struct TItemSnapshot {
  TItemId Id = 0;
  TTransferItem Item;
  TItemState State = TItemState::Queued;
  // The last failure (also while Retrying); none once the item completed.
  TFailure Failure;
  int Attempts = 0;          // attempts begun
  int CountdownSeconds = -1; // while Retrying: seconds until the next attempt
  int64_t DoneBytes = 0;     // bytes of the file in place (resumed ones included)
  int64_t TotalBytes = -1;   // the file's size; -1 while not known
  double Speed = -1.0;       // bytes per second of late; negative while not known
  std::optional<int64_t> EtaSeconds;
};

// The whole queue as it is now. Bytes count the files' sizes as far as they are known.
struct TQueueTotals {
  size_t Files = 0;
  size_t Queued = 0;
  size_t Running = 0; // running or retrying
  size_t Completed = 0;
  size_t Skipped = 0;
  size_t Failed = 0;
  size_t Cancelled = 0;
  int64_t TotalBytes = 0;
  // Bytes in place: the whole of every completed or skipped file, and what running ones hold.
  int64_t DoneBytes = 0;
  // Bytes of completed files (the figure for a summary line).
  int64_t CompletedBytes = 0;
  // Bytes that went over the wire since the queue started (resumed ones not counted).
  int64_t MovedBytes = 0;
  double Speed = -1.0; // bytes per second of late; negative while not known
  std::optional<int64_t> EtaSeconds;
  // From the first start of an item to now, or to the moment the queue last fell idle.
  int64_t ElapsedMS = 0;
  // Nothing runs and nothing waits to run.
  bool Idle = true;
};

// The settings of every item (the server, the account, the limits and retries of a single
// job), and the queue's own.
struct TQueueSettings : TTransferSettings {
  // A queue's sessions carry one request after another: one that answered a moment ago is
  // not asked whether it is alive before the next.
  TQueueSettings() { ProbePolicy = TProbePolicy::WhenQuiet; }

  // Items that run at the same time (1 to CIMaxParallel).
  int MaxParallel = 4;
  // MaxParallel is a ceiling to back off from: a session the server turns away while others
  // of the queue are at work (a connection refused, or a login refused for a reason other
  // than the user name and password) takes one session off for the rest of the run, and its
  // file waits for a free session instead of failing. Off: each such refusal is the item's
  // failure, as any other.
  bool AdaptParallel = false;
  // Skip an item whose target already has the source's size. Size alone cannot prove two
  // files equal, so this is the user's choice; without it every file is sent again (and
  // partial files still resume).
  bool SkipExisting = false;
  // Let one logged-in session carry the files of several items in turn.
  bool ReuseSessions = true;
  // A refused login ends the whole queue: every item still waiting is cancelled and every
  // running one stopped, since each would only be refused in turn. Retry, or new settings,
  // lets items run again.
  bool StopOnLoginRefused = true;
  // How items report; see TReportHandOff. On their own thread they never wait for the
  // main thread, which matters for many small files.
  TReportHandOff ReportHandOff = TReportHandOff::OnJobThread;
  // Least time between two OnChange calls.
  int ReportIntervalMS = 100;
};

// Many transfer items run by up to MaxParallel jobs at once, each item on the same workers,
// partial-file rules and retry policy as a single job; a failed item never stops the others.
//
// Every public function may be called from any thread; the main thread is the usual caller.
// The state is read by the caller when it likes (Totals, Items, Item: copies taken under a
// lock, with live byte counts); OnChange tells the main thread that something changed, at
// most once per ReportIntervalMS for the whole queue, so that ten thousand small files do
// not flood it. The main thread must keep running its dispatcher (CheckSynchronize in a
// command-line program, the event loop in a GUI) while the queue has work.
class TTransferQueue {
public:
  static constexpr int CIMaxParallel = 64;

  TTransferQueue();
  // Cancels every item and waits for the jobs; call it where the main thread's work can run
  // (on the main thread itself, or while the main thread pumps).
  ~TTransferQueue();
  TTransferQueue(const TTransferQueue&) = delete;
  TTransferQueue& operator=(const TTransferQueue&) = delete;

  // For the items started from now on. A change of server, user or TLS closes kept sessions.
  void SetSettings(const TQueueSettings& ASettings);
  TQueueSettings Settings() const;
  // Takes effect at once: more items start, or fewer start until the count has fallen.
  void SetMaxParallel(int AValue);
  // The clock of the jobs' pauses and of the speeds; not owned, it must outlive the queue.
  void SetClock(IJobClock& AClock);
  // Runs on the main thread; set it before Start. It may read the queue and call any of its
  // functions, but must not destroy the queue.
  void SetOnChange(std::function<void()> AOnChange);

  TItemId Add(const TTransferItem& AItem);
  std::vector<TItemId> Add(const std::vector<TTransferItem>& AItems);
  // The same, taking the items over: a large tree is not held twice.
  std::vector<TItemId> Add(std::vector<TTransferItem>&& AItems);

  // Starts running the queued items, and every one added later. Raises Exception when the
  // queue's threads cannot be created.
  void Start();
  // A session logged in to the server of the current settings as their user, for the items
  // to borrow as they borrow those the queue keeps between its items (at most MaxParallel
  // of each service are kept; more are closed).
  void KeepSession(std::unique_ptr<TUploadSocket> ASession);
  void KeepSession(std::unique_ptr<TDownloadSocket> ASession);

  // A queued item is cancelled at once; a running one is stopped (its partial file stays for
  // a later resume) and reads Cancelled once its job has ended. False when the item is
  // unknown or has ended.
  bool Cancel(TItemId AId);
  // Queues an ended item (failed, cancelled, completed or skipped) again, from a fresh
  // attempt count. False when the item is unknown or has not ended.
  bool Retry(TItemId AId);
  // Forgets the item; a running one is cancelled first and goes once its job has ended.
  bool Remove(TItemId AId);
  // Cancels every item and waits until no job runs any more (on the main thread, running
  // the main thread's work meanwhile).
  void CancelAll();
  // Cancels every item without waiting for the jobs: their blocked requests wake at once and
  // they end on their own. From any thread, a std::stop_callback's included.
  void RequestCancelAll();

  // Waits until the queue is idle, at most AMilliseconds (negative: no limit); on the main
  // thread it runs the main thread's work meanwhile. True when idle.
  bool WaitUntilIdle(int AMilliseconds);

  bool Idle() const;
  TQueueTotals Totals() const;
  // Every item, in the order they were added.
  std::vector<TItemSnapshot> Items() const;
  // The items that failed since ACursor (0 at first), in the order they failed, and
  // ACursor moved past them: a caller that shows each failure once pays for the new ones
  // only, however long the queue. An item that failed again after a Retry comes again.
  std::vector<TItemSnapshot> FailedSince(size_t& ACursor) const;
  // The items that are running or retrying, in list order.
  std::vector<TItemSnapshot> ActiveItems() const;
  std::optional<TItemSnapshot> Item(TItemId AId) const;
  // The server's answers fell out of step with a window of downloads (or it ended a session
  // in the middle of one): downloads go one request at a time from then on. For a verbose
  // display; a change of server starts over.
  bool DownloadWindowsFellBack() const;

private:
  class TRunner;
  class TNotifier;
  class TSessionPool;
  struct TRecord;
  template <typename TWorker> class TQueueJob;
  friend class TRunner;
  friend class TNotifier;
  template <typename TWorker> friend class TQueueJob;

  TSessionPool& CurrentPool();
  // The runner's loop: reaps ended jobs and starts queued items.
  void RunScheduler();
  // The notifier's loop: samples the speeds and calls OnChange.
  void RunNotifier();

  void StartLocked(TRecord& ARecord);
  // A failure that says the server has no room for one more session (AdaptParallel).
  bool NoRoomLocked(const TFailure& AFailure) const;
  // Cancels every queued item and stops every running one after a refused login.
  void StopAfterLoginRefusedLocked(const TRecord& ARefused);
  void SettleLocked(TRecord& ARecord, TWebSocketThread& AJob);
  void SetStateLocked(TRecord& ARecord, TItemState AState);
  void SetTotalLocked(TRecord& ARecord, int64_t ATotal);
  void AccountLocked(TRecord& ARecord, const TLiveProgress& ALive);
  void SampleLocked();
  // The record to start next: one whose session waits with its request sent ahead, else the
  // first queued one that no session has reserved; nullptr when there is none.
  TRecord* NextQueuedLocked();
  // The first queued record that no session has reserved (FRecords.end(): none).
  std::list<TRecord>::iterator FirstUnreservedLocked();
  bool CanStartLocked() const;
  // Sending ahead (see ISessionKeeper), for the current pool APool only: a session to
  // another server or as another user must not carry the next item's request.
  std::optional<ISessionKeeper::TNextFile> ReserveNextUpload(const TSessionPool* APool);
  void Unreserve(uint64_t ATicket);
  void KeepAhead(uint64_t ATicket, std::unique_ptr<TUploadSocket> ASession);
  // Windows of downloads, for the current pool only (see ISessionKeeper).
  std::optional<ISessionKeeper::TNextDownload> ReserveNextDownload(const TSessionPool* APool,
                                                                   int64_t AMaxSize);
  void KeepAhead(const TSessionPool* APool, std::unique_ptr<TDownloadWindow> AWindow);
  void WindowFellBack();
  // A reserved record goes back in line (its session, if one waits, is closed, and so is a
  // window that waits for it, whose other downloads go back in line too).
  void ReleaseLocked(TRecord& ARecord);
  void ReleaseWindowLocked(std::unique_ptr<TDownloadWindow> AWindow);
  bool IdleLocked() const;
  void ChangedLocked();
  void CancelAllLocked();
  TItemSnapshot SnapshotLocked(const TRecord& ARecord) const;
  void EraseLocked(std::list<TRecord>::iterator AIt);
  // Waits on FChanged until APredicate holds (under FMutex), running the main thread's work
  // meanwhile when called there; false after AMilliseconds.
  bool WaitFor(std::unique_lock<std::mutex>& ALock, const std::function<bool()>& APredicate,
               int AMilliseconds);

  // Called by the jobs, on their threads (on the main thread for blocking reports): the
  // job's status, attempts, countdown and last failure, read from AJob.
  void JobReport(TRecord& ARecord, TWebSocketThread& AJob);
  // The job's body has returned; the runner reaps it.
  void JobEnded(TRecord& ARecord);

  mutable std::mutex FMutex;
  std::condition_variable FRunnerCv; // ended jobs, items to start, a stop
  std::condition_variable FNotifyCv; // something changed while the notifier was parked
  std::condition_variable FIdleCv;   // a job was reaped, or the queue fell idle
  TQueueSettings FSettings;
  IJobClock* FClock;
  std::function<void()> FOnChange;

  std::list<TRecord> FRecords;
  std::unordered_map<TItemId, std::list<TRecord>::iterator> FById;
  // No queued record lies before it.
  std::list<TRecord>::iterator FNextQueued;
  std::vector<TRecord*> FActive; // records with a job
  std::vector<TRecord*> FEnded;  // records whose job has ended, to be reaped
  // Queued records reserved by a session that sends their request ahead, and those of them
  // whose session is back and waits for the record to start, oldest first.
  size_t FReservedCount = 0;
  // The sessions the server has room for, as the refusals showed (AdaptParallel); at most
  // MaxParallel.
  int FRoom = CIMaxParallel;
  std::deque<TItemId> FReadyAhead;
  TItemId FNextId = 1;
  // Every item that failed, in the order it did (for FailedSince).
  std::vector<TItemId> FFailedLog;
  // A login was refused (StopOnLoginRefused): nothing more starts until a Retry or new
  // settings.
  bool FLoginRefused = false;
  bool FWindowsFellBack = false;
  // Items and their known sizes per state, indexed by TItemState.
  size_t FStateCount[7] = {};
  int64_t FStateBytes[7] = {};
  int64_t FMovedBytes = 0;
  bool FStarted = false;
  bool FStopping = false;
  bool FClosing = false;        // OnChange is not called any more
  bool FDirty = false;          // something changed since the last OnChange
  bool FNotifierParked = false; // waiting for a change, not on a timer
  bool FFlushPool = false;      // the queue fell idle: close the kept sessions
  std::optional<TClock::time_point> FFirstStart;
  TClock::time_point FIdleSince{};
  bool FWasIdle = true;

  std::unique_ptr<TRateMeter> FRate; // of the whole queue

  std::unique_ptr<TSessionPool> FPool;
  // Pools of earlier settings, which jobs started before a change may still hand sessions to.
  std::vector<std::unique_ptr<TSessionPool>> FRetiredPools;
  std::unique_ptr<TRunner> FRunner;
  std::unique_ptr<TNotifier> FNotifier;
};

} // namespace ostrell
