#pragma once

#include "desktop/Transfers.h"
#include "ostrell/jobs/TransferQueue.h"
#include "ostrell/jobs/TreeExpansion.h"

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrell {

// The window's transfers on the library's transfer queue. Files go to the queue as they are;
// a directory is first walked (the local disk for an upload, "Dir" and "FileList" for a
// download), its folders are made on the target side, and then its files go to the queue.
// What a walk leaves out (a symbolic link, a name the protocol cannot carry, a folder that
// could not be made) shows as a row of its own beside the queue's items, up to
// CIMaxNoticesPerPlan rows per walk; one more row counts the rest, so that a listing of a
// million bad names cannot fill the pane with a million rows. The totals count every file.
//
// The queue logs in with the account of the window's last login. Items wait for an account
// of their own: a login as someone else, or to another server, cancels what had not
// finished, and such items are not retried for the new account.
class TQueueTransfers final : public QObject, public ITransfers {
  Q_OBJECT

public:
  struct TOptions {
    int MaxParallel = 4;
    uint16_t AttemptCount = CIDefaultAttemptCount;
    uint16_t AttemptIntervalMS = CIDefaultAttemptIntervalMS;
    uint32_t PacketSize = CIProgramPacketSize;
  };

  explicit TQueueTransfers(TOptions AOptions, QObject* AParent = nullptr);
  TQueueTransfers() : TQueueTransfers(TOptions{}) {}
  // Cancels what runs and waits for it (the queue's own rule).
  ~TQueueTransfers() override;

  // For the items started from now on; the number at once takes effect at once.
  void SetOptions(const TOptions& AOptions);
  const TOptions& Options() const { return FOptions; }

  void LoggedIn(const TTransferSettings& AParams) override;
  void SetLimits(int AParallel, int AAttemptCount, int AAttemptIntervalMS) override;
  void Submit(const std::vector<TTransferRequest>& AItems, TRemoteSession& ASession,
              std::shared_ptr<TOverwriteChoice> AChoice) override;
  void SetOnBatchDone(TBatchDone ADone) override { FOnBatchDone = std::move(ADone); }
  void SetOnChange(std::function<void()> AOnChange) override;
  void Snapshot(std::vector<TTransferRow>& ARows, TTransferTotals& ATotals) const override;
  void Cancel(const std::vector<uint64_t>& AIds) override;
  void Retry(const std::vector<uint64_t>& AIds) override;
  void Remove(const std::vector<uint64_t>& AIds) override;
  void ClearFinished() override;
  void CancelAll() override;
  bool CancelAllAndWait(int AMilliseconds) override;

  TTransferQueue& Queue() { return FQueue; }
  // Trees being walked or made on the server, not in the queue yet.
  int PendingTrees() const { return FPendingTrees; }

  // Rows that are not queue items carry ids from here on.
  static constexpr uint64_t CINoticeIdBase = uint64_t{1} << 62;
  static constexpr size_t CIMaxNoticesPerPlan = 50;

private:
  // A row beside the queue's items, and the files it stands for in the totals: one for a
  // file's own row, many for the row that counts the rest of a walk's notices.
  struct TNotice {
    TTransferRow Row;
    size_t FailedFiles = 0;
    size_t SkippedFiles = 0; // left alone: done as far as the user is concerned
    int64_t SkippedBytes = 0;
  };

  // What one Submit put into the queue, until all of it has ended.
  struct TBatch {
    TTransferDirection Direction = TTransferDirection::Upload;
    std::set<std::string> Dirs; // on the target side
    std::vector<TItemId> Items;
    size_t Ended = 0; // Items before this one have ended
    int PendingTrees = 0;
  };
  // A tree walked and made ready, waiting for its files to be decided and queued.
  struct TWalked {
    std::shared_ptr<TTreePlan> Plan;
    uint32_t Account = 0;
    std::string Name;
    std::shared_ptr<TOverwriteChoice> Choice;
    std::shared_ptr<TBatch> Batch;
  };

  // The trees walked so far, one after the other: deciding about a tree's existing files
  // may ask the user, and the next tree waits for those answers.
  void TakeWalked();
  // A tree's turn: what the walk found goes to the queue, the rest shows as notices. The
  // walk's name names it in the row that counts the notices past CIMaxNoticesPerPlan.
  void AddPlan(const TWalked& AWalked);
  std::vector<TItemId> AddItems(std::vector<TTransferItem> AItems);
  // Reports the batches whose items have all ended.
  void CheckBatches();
  void AddNotice(TTransferDirection ADirection, const std::string& AName, TTransferState AState,
                 TFailureKind AKind, const std::string& AReason, int64_t ASize = -1);
  void Changed();
  bool IsNotice(uint64_t AId) const { return AId >= CINoticeIdBase; }

  TOptions FOptions;
  TTransferQueue FQueue;
  std::function<void()> FOnChange;
  TBatchDone FOnBatchDone;
  std::vector<std::shared_ptr<TBatch>> FBatches;
  std::deque<TWalked> FWalked;
  bool FTaking = false;
  bool FStarted = false;
  bool FHasAccount = false;
  // Moves on with every login as another account; items remember the one they were for.
  uint32_t FAccount = 0;
  std::unordered_map<TItemId, uint32_t> FItemAccount;
  std::vector<TNotice> FNotices;
  uint64_t FNextNoticeId = CINoticeIdBase;
  int FPendingTrees = 0;
};

// The queue pane's row for a queue item.
TTransferRow RowOf(const TItemSnapshot& AItem);
TTransferTotals TotalsOf(const TQueueTotals& ATotals);

} // namespace ostrell
