#pragma once

#include "desktop/QueueModel.h"
#include "desktop/Transfers.h"

#include <QWidget>
#include <vector>

class QAction;
class QLabel;
class QTreeView;

namespace ostrell {

// One row per transfer item with its figures, and the commands on the selection. It reads
// the queue when the queue says that something changed, which the queue does a few times a
// second at most, so a queue of many small files costs the window a bounded number of
// repaints.
class TQueuePane final : public QWidget {
  Q_OBJECT

public:
  // Without ATransfers the pane says that transfers are not available.
  explicit TQueuePane(ITransfers* ATransfers, QWidget* AParent = nullptr);
  ~TQueuePane() override;

  // Reads the queue now.
  void Refresh();
  const TTransferTotals& Totals() const { return FTotals; }
  std::vector<uint64_t> SelectedIds() const;

  QAction* CancelAction() const { return FCancel; }
  QAction* RetryAction() const { return FRetry; }
  QAction* RemoveAction() const { return FRemove; }
  QAction* CancelAllAction() const { return FCancelAll; }
  QAction* ClearFinishedAction() const { return FClearFinished; }
  // Whether the view keeps the rows at work in sight; it stops when the user scrolls away,
  // and starts again when the user scrolls back to the end or clears the finished rows.
  bool Following() const { return FFollow; }
  QTreeView* View() const { return FView; }
  TQueueModel& Model() const { return *FModel; }

signals:
  void TotalsChanged(const ostrell::TTransferTotals& ATotals);
  // Rows that came in or changed their state since the last read, as they are now.
  void RowsChanged(const std::vector<ostrell::TTransferRow>& ARows);

private:
  void UpdateActions();
  void FollowTheWork();

  ITransfers* FTransfers;
  TQueueModel* FModel;
  QTreeView* FView;
  TTransferTotals FTotals;
  std::vector<TTransferRow> FRows; // reused between reads
  QAction* FCancel;
  QAction* FRetry;
  QAction* FRemove;
  QAction* FCancelAll;
  QAction* FClearFinished;
  bool FFollow = true;
};

// "3 of 10 files, 1.2 MiB of 4.0 MiB, 2.0 MiB/s, 2 s left"; empty for an empty queue.
QString TotalsText(const TTransferTotals& ATotals);
// The overall percentage for the window's title; -1 when nothing is to be done.
int TotalPercent(const TTransferTotals& ATotals);

} // namespace ostrell
