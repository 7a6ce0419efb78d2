#pragma once

#include "ostrell/platform/Failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ostrell {

class TOverwriteChoice;
class TRemoteSession;
struct TTransferSettings;

enum class TTransferDirection : uint8_t { Upload, Download };

// One thing the user asked to move. Remote paths are relative to the server's root and
// separated by "/", without a leading "/" ("" is the root); local paths are absolute.
struct TTransferRequest {
  TTransferDirection Direction = TTransferDirection::Upload;
  std::string Source; // a local path for an upload, a remote one for a download
  std::string Target; // the whole path the item gets on the other side
  bool IsDirectory = false;
  int64_t Size = -1;      // when known
  bool Overwrite = false; // the user agreed to replace what the target holds
  // The size of the file the target holds already (-1: none, or its size is not known); the
  // question about replacing it shows it.
  int64_t TargetSize = -1;

  bool operator==(const TTransferRequest&) const = default;
};

// Skipped: not sent, because the target already held the same size and the user asked to
// skip such files.
enum class TTransferState : uint8_t {
  Queued,
  Running,
  Retrying,
  Completed,
  Skipped,
  Failed,
  Cancelled
};

// What the queue pane shows of one item.
struct TTransferRow {
  uint64_t Id = 0;
  std::string Name;
  TTransferDirection Direction = TTransferDirection::Upload;
  int64_t Size = -1; // -1 while unknown
  int64_t Done = 0;
  int64_t BytesPerSecond = 0;
  int64_t EtaSeconds = -1; // -1 while unknown
  TTransferState State = TTransferState::Queued;
  int RetryInSeconds = 0; // the countdown while Retrying
  TFailureKind Kind = TFailureKind::None;
  std::string Reason; // why it failed, empty otherwise

  bool operator==(const TTransferRow&) const = default;
};

struct TTransferTotals {
  size_t Files = 0;
  size_t FilesDone = 0;
  size_t Running = 0; // items queued, running or retrying: work that closing would cancel
  size_t Failed = 0;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
  int64_t BytesPerSecond = 0;
  int64_t EtaSeconds = -1;

  bool operator==(const TTransferTotals&) const = default;
};

// The desktop program's view of a transfer queue: the panes hand it what the user dropped
// or picked, and the queue pane reads it when told of a change and sends the user's
// commands back. Calls come from the GUI thread only; an implementation that runs jobs on
// other threads keeps its own locking behind this.
class ITransfers {
public:
  virtual ~ITransfers() = default;

  // The account the window logged in with; transfers from now on go there.
  virtual void LoggedIn(const TTransferSettings& AParams) = 0;
  // How many run at once (at once), and how often a file is tried and after what pause (for
  // the files started from now on).
  virtual void SetLimits(int AParallel, int AAttemptCount, int AAttemptIntervalMS) = 0;
  // Directories are expanded by the queue itself, so a request may stand for a whole tree;
  // ASession (logged in) reads and makes the server's side of the trees. AChoice decides
  // about the files of those trees that exist at the target, as it did for the batch's
  // other files.
  virtual void Submit(const std::vector<TTransferRequest>& AItems, TRemoteSession& ASession,
                      std::shared_ptr<TOverwriteChoice> AChoice) = 0;
  // Runs on the GUI thread once every item of a Submit has ended, with the folders on the
  // target side that it put something into (server paths for an upload, local ones for a
  // download): the panes that show them list them again, once per batch.
  using TBatchDone = std::function<void(TTransferDirection, const std::set<std::string>& ADirs)>;
  virtual void SetOnBatchDone(TBatchDone ADone) = 0;
  // Runs on the GUI thread when rows or totals may have changed, a few times a second at
  // most while transfers run; empty to stop.
  virtual void SetOnChange(std::function<void()> AOnChange) = 0;
  // Every item in queue order, and the totals, as of one moment.
  virtual void Snapshot(std::vector<TTransferRow>& ARows, TTransferTotals& ATotals) const = 0;

  virtual void Cancel(const std::vector<uint64_t>& AIds) = 0;
  virtual void Retry(const std::vector<uint64_t>& AIds) = 0;
  virtual void Remove(const std::vector<uint64_t>& AIds) = 0;
  // Forgets the rows that are done with: completed, skipped and cancelled ones. Failed rows
  // stay, to be retried or removed.
  virtual void ClearFinished() = 0;
  virtual void CancelAll() = 0;
  // Cancels every item and waits until no job runs any more, at most AMilliseconds; true
  // when all of them ended in time.
  virtual bool CancelAllAndWait(int AMilliseconds) = 0;
};

} // namespace ostrell
