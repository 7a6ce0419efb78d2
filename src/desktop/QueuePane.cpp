/*
 * Shows the transfer queue as a table with buttons and a context menu, and sends the user's
 * commands to ITransfers. The constructor wires everything up and registers Refresh as the queue's
 * change callback; the destructor takes it back. Refresh is the one path for new data: it takes a
 * snapshot, notes which states changed, updates the model, scrolls to the work and then tells its
 * listeners. FFollow carries the user's scrolling over to the next refresh. Without a queue the
 * pane still stands, with a message and its actions disabled.
 */
#include "desktop/QueuePane.h"

#include "platform/Convert.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <unordered_map>

namespace ostrell {

namespace {

// Cuts a cell's text at its end, where the view cuts its other cells in the middle.
class TElideRightDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  // The option arrives with the view's own elide mode; replacing it here changes this column
  // alone.
  void initStyleOption(QStyleOptionViewItem* AOption, const QModelIndex& AIndex) const override {
    QStyledItemDelegate::initStyleOption(AOption, AIndex);
    AOption->textElideMode = Qt::ElideRight;
  }
};

} // namespace

// ATransfers is not owned and must outlive the pane, whose destructor still calls it. The action
// handlers use FTransfers unchecked: without a queue UpdateActions keeps the actions disabled, and
// a disabled action does not trigger.
TQueuePane::TQueuePane(ITransfers* ATransfers, QWidget* AParent)
    : QWidget(AParent), FTransfers(ATransfers), FModel(new TQueueModel(this)),
      FView(new QTreeView(this)), FCancel(new QAction(QStringLiteral("&Cancel"), this)),
      FRetry(new QAction(QStringLiteral("Re&try"), this)),
      FRemove(new QAction(QStringLiteral("Re&move"), this)),
      FCancelAll(new QAction(QStringLiteral("Cancel &all"), this)),
      FClearFinished(new QAction(QStringLiteral("Clear &finished"), this)) {
  setAccessibleName(QStringLiteral("Transfer queue"));

  // The queue's own keys work while the queue has the focus; the menu names them all.
  FCancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  FRetry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  FRemove->setShortcut(QKeySequence::Delete);
  // Qt's default context is the whole window, where Delete would also fire with the focus in
  // another pane. The narrower context counts from the widgets that hold the action, so it is
  // added to the pane itself below.
  FRemove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FCancelAll->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Period));
  addAction(FRemove);
  connect(FCancel, &QAction::triggered, this, [this] {
    FTransfers->Cancel(SelectedIds());
    Refresh();
  });
  connect(FRetry, &QAction::triggered, this, [this] {
    FTransfers->Retry(SelectedIds());
    Refresh();
  });
  connect(FRemove, &QAction::triggered, this, [this] {
    FTransfers->Remove(SelectedIds());
    Refresh();
  });
  connect(FCancelAll, &QAction::triggered, this, [this] {
    FTransfers->CancelAll();
    Refresh();
  });
  FClearFinished->setToolTip(QStringLiteral("Remove the completed, skipped and cancelled rows; "
                                            "failed ones stay"));
  connect(FClearFinished, &QAction::triggered, this, [this] {
    FTransfers->ClearFinished();
    // Set before Refresh, which ends in FollowTheWork and would otherwise leave the view where it
    // was.
    FFollow = true;
    Refresh();
  });

  FView->setAccessibleName(QStringLiteral("Transfers"));
  FView->setModel(FModel);
  FView->setRootIsDecorated(false);
  // Lets the view measure one row and take its height for all, which matters with a long queue.
  FView->setUniformRowHeights(true);
  FView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FView->setItemDelegateForColumn(TQueueModel::cProgress, new TProgressDelegate(FView));
  // A row's name is its whole server path; the end of it is what tells the rows apart. A
  // reason reads from its start; the whole of it is in the tooltip and the message log.
  FView->setTextElideMode(Qt::ElideMiddle);
  FView->setItemDelegateForColumn(TQueueModel::cReason, new TElideRightDelegate(FView));
  QHeaderView* header = FView->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(TQueueModel::cName, QHeaderView::Stretch);
  // Widths from the font, not from the rows: measuring ten thousand rows would cost seconds.
  const int digit = FView->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // In digit widths, in the order of TColumn: with digits 8 pixels wide, the direction column gets
  // 9 * 8 = 72. The 0 for the name is not used, as the loop starts after it and that column
  // stretches.
  const int widths[TQueueModel::cCount] = {0, 9, 10, 12, 11, 10, 10, 28};
  for (int column = TQueueModel::cDirection; column < TQueueModel::cCount; ++column) {
    header->resizeSection(column, widths[column] * digit);
  }
  FView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FView, &QTreeView::customContextMenuRequested, this, [this](const QPoint& APosition) {
    // The menu borrows the actions, which belong to the pane, so they survive when it goes out of
    // scope. The position comes in viewport coordinates and is mapped from there.
    QMenu menu(this);
    menu.addActions({FCancel, FRetry, FRemove});
    menu.addSeparator();
    menu.addActions({FClearFinished, FCancelAll});
    menu.exec(FView->viewport()->mapToGlobal(APosition));
  });
  // Scrolled by the user (the bar, the wheel), the view stays where it was put; scrolled back
  // to the end, it follows the work again.
  QScrollBar* bar = FView->verticalScrollBar();
  // This signal comes from user actions, not from scrollTo, so the pane's own scrolling does not
  // switch following off. It is sent before the bar's value changes, hence sliderPosition: with a
  // maximum of 200, position 150 stops following and 200 resumes it.
  connect(bar, &QScrollBar::actionTriggered, this,
          [this, bar](int) { FFollow = bar->sliderPosition() >= bar->maximum(); });
  // Must come after setModel, which gives the view a new selection model.
  connect(FView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TQueuePane::UpdateActions);

  auto* buttons = new QHBoxLayout;
  for (QAction* action : {FCancel, FRetry, FRemove, FClearFinished, FCancelAll}) {
    auto* button = new QToolButton(this);
    button->setDefaultAction(action);
    // Screen readers get the text without the mnemonic mark: "Re&try" becomes "Retry". The text is
    // a copy, so the action keeps its own.
    button->setAccessibleName(action->text().remove(QLatin1Char('&')));
    buttons->addWidget(button);
  }
  buttons->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (FTransfers == nullptr) {
    auto* absent = new QLabel(
        QStringLiteral("Transfers are not available in this build: the transfer queue is not "
                       "part of it yet."),
        this);
    absent->setAccessibleName(QStringLiteral("Transfer queue message"));
    absent->setWordWrap(true);
    layout->addWidget(absent);
  }
  layout->addWidget(FView, 1);
  layout->addLayout(buttons);

  if (FTransfers != nullptr) {
    FTransfers->SetOnChange([this] { Refresh(); });
  }
  UpdateActions();
}

// The callback holds a pointer to this pane; left in place, the queue's next report would call
// into a destroyed object.
TQueuePane::~TQueuePane() {
  if (FTransfers != nullptr) {
    FTransfers->SetOnChange({});
  }
}

void TQueuePane::Refresh() {
  if (FTransfers == nullptr) {
    return;
  }
  TTransferTotals totals;
  FTransfers->Snapshot(FRows, totals);
  // The old states must be collected before the model is updated, which overwrites them.
  std::unordered_map<uint64_t, TTransferState> before;
  before.reserve(FModel->Rows().size());
  for (const TTransferRow& row : FModel->Rows()) {
    before.emplace(row.Id, row.State);
  }
  std::vector<TTransferRow> changed;
  for (const TTransferRow& row : FRows) {
    const auto found = before.find(row.Id);
    // New rows and new states count; a row that only moved more bytes does not, and removed rows
    // are not reported.
    if (found == before.end() || found->second != row.State) {
      changed.push_back(row);
    }
  }
  // Passed as a copy, so FRows keeps its memory for the next snapshot.
  FModel->Update(FRows);
  FollowTheWork();
  if (!(totals == FTotals)) {
    // Stored before the signal, so a listener that asks Totals() gets the new figures;
    // UpdateActions below reads them too.
    FTotals = totals;
    emit TotalsChanged(FTotals);
  }
  UpdateActions();
  // Comes last, when model, totals and actions agree. The list is local, so a listener that causes
  // another Refresh does not alter it.
  if (!changed.empty()) {
    emit RowsChanged(changed);
  }
}

void TQueuePane::FollowTheWork() {
  // Unless the user scrolled elsewhere, the rows in view are the ones at work, or the ones
  // that wait next: finished ones above them scroll away, new ones come into sight.
  if (!FFollow) {
    return;
  }
  const std::vector<TTransferRow>& rows = FModel->Rows();
  const auto isActive = [](const TTransferRow& ARow) {
    return ARow.State == TTransferState::Running || ARow.State == TTransferState::Retrying;
  };
  const auto isQueued = [](const TTransferRow& ARow) {
    return ARow.State == TTransferState::Queued;
  };
  auto first = std::find_if(rows.begin(), rows.end(), isActive);
  // Searched from the end, so first and last bracket the work; finished or queued rows may lie
  // between them.
  auto last = std::find_if(rows.rbegin(), rows.rend(), isActive);
  if (first == rows.end()) {
    first = std::find_if(rows.begin(), rows.end(), isQueued);
    last = std::find_if(rows.rbegin(), rows.rend(), isQueued);
  }
  // Nothing runs or waits, so the view stays where it is.
  if (first == rows.end()) {
    return;
  }
  const QRect shown = FView->viewport()->rect();
  const QModelIndex top = FModel->index(static_cast<int>(first - rows.begin()), 0);
  // Turns the reverse iterator into a row number: with 10 rows and the last match in row 6, rend()
  // - last is 7, and less 1 gives 6.
  const QModelIndex bottom = FModel->index(static_cast<int>(rows.rend() - last) - 1, 0);
  // Scrolls only when an end of the span is not wholly in sight, so the view does not jump at
  // every refresh. If the span is taller than the view, its top wins.
  if (!shown.contains(FView->visualRect(top)) || !shown.contains(FView->visualRect(bottom))) {
    FView->scrollTo(top, QAbstractItemView::PositionAtTop);
  }
}

std::vector<uint64_t> TQueuePane::SelectedIds() const {
  // The set sorts the rows, so the ids come in the order of the table and not in the order of the
  // clicks.
  std::set<int> rows;
  for (const QModelIndex& index : FView->selectionModel()->selectedRows()) {
    rows.insert(index.row());
  }
  std::vector<uint64_t> ids;
  for (const int row : rows) {
    ids.push_back(FModel->IdAt(row));
  }
  return ids;
}

void TQueuePane::UpdateActions() {
  const bool available = FTransfers != nullptr;
  const bool selected = available && FView->selectionModel()->hasSelection();
  FCancel->setEnabled(selected);
  FRetry->setEnabled(selected);
  FRemove->setEnabled(selected);
  // Running in the totals that TotalsOf builds includes queued items, so this is also enabled
  // while files merely wait.
  FCancelAll->setEnabled(available && FTotals.Running > 0);
  FClearFinished->setEnabled(available);
}

QString TotalsText(const TTransferTotals& ATotals) {
  if (ATotals.Files == 0) {
    return {};
  }
  QString text = QStringLiteral("%1 of %2 files, %3 of %4")
                     .arg(ATotals.FilesDone)
                     .arg(ATotals.Files)
                     .arg(QString::fromStdString(FormatBytes(ATotals.BytesDone)),
                          QString::fromStdString(FormatBytes(ATotals.Bytes)));
  if (ATotals.Running > 0 && ATotals.BytesPerSecond > 0) {
    text += QStringLiteral(", %1").arg(SpeedText(ATotals.BytesPerSecond));
  }
  // 0 is a known time and is shown as "0 s left"; only a negative value means unknown.
  if (ATotals.Running > 0 && ATotals.EtaSeconds >= 0) {
    text += QStringLiteral(", %1 left").arg(EtaText(ATotals.EtaSeconds));
  }
  if (ATotals.Failed > 0) {
    text += QStringLiteral(", %1 failed").arg(ATotals.Failed);
  }
  return text;
}

// Gives -1 with no work left, even if some files failed, and when the byte total is 0, which also
// avoids dividing by it. Otherwise the result is cut and capped: 999 of 1000 bytes is 99, 1200 of
// 1000 is 100.
int TotalPercent(const TTransferTotals& ATotals) {
  if (ATotals.Running == 0 || ATotals.Bytes <= 0) {
    return -1;
  }
  return static_cast<int>(std::min<int64_t>(100, ATotals.BytesDone * 100 / ATotals.Bytes));
}

} // namespace ostrell
