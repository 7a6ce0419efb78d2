#pragma once

#include "desktop/QueueModel.h"
#include "desktop/Transfers.h"

#include <QWidget>
#include <vector>

class QAction;
class QLabel;
class QTimer;
class QTreeView;

namespace ostrell {

// One row per transfer item with its figures, and the commands on the selection. It reads
// the queue on a timer rather than on every report, so a queue of many small files costs
// the window a bounded number of repaints.
class TQueuePane final : public QWidget {
  Q_OBJECT

public:
  static constexpr int CIRefreshMS = 100;

  // Without ATransfers the pane says that transfers are not available.
  explicit TQueuePane(ITransfers* ATransfers, QWidget* AParent = nullptr);

  // Reads the queue now (the timer does it CIRefreshMS after the last time).
  void Refresh();
  const TTransferTotals& Totals() const { return FTotals; }
  std::vector<uint64_t> SelectedIds() const;

  QAction* CancelAction() const { return FCancel; }
  QAction* RetryAction() const { return FRetry; }
  QAction* RemoveAction() const { return FRemove; }
  QAction* CancelAllAction() const { return FCancelAll; }
  QTreeView* View() const { return FView; }
  TQueueModel& Model() const { return *FModel; }

signals:
  void TotalsChanged(const ostrell::TTransferTotals& ATotals);

private:
  void UpdateActions();

  ITransfers* FTransfers;
  TQueueModel* FModel;
  QTreeView* FView;
  QTimer* FTimer;
  TTransferTotals FTotals;
  std::vector<TTransferRow> FRows; // reused between reads
  QAction* FCancel;
  QAction* FRetry;
  QAction* FRemove;
  QAction* FCancelAll;
};

// "3 of 10 files, 1.2 MiB of 4.0 MiB, 2.0 MiB/s, 2 s left"; empty for an empty queue.
QString TotalsText(const TTransferTotals& ATotals);
// The overall percentage for the window's title; -1 when nothing is to be done.
int TotalPercent(const TTransferTotals& ATotals);

} // namespace ostrell
