/*
 * Keeps a table of transfer rows in step with fresh snapshots and turns each row into cell texts,
 * tooltips and a drawn progress bar. Update compares a new list with FRows and reports the
 * differences through the model's signals, which lets a view keep its selection where rows can be
 * matched. Views then pull what they show through data, which works from FRows at the time of the
 * call and leans on the text helpers at the end. The progress delegate reads through data as well,
 * so the model holds the one formula for progress.
 */
#include "desktop/QueueModel.h"

#include "desktop/RemoteSession.h"
#include "desktop/ShownName.h"
#include "platform/Convert.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QTextDocument>
#include <algorithm>
#include <unordered_set>

namespace ostrell {

// Matches rows by id in three steps: drop, refresh, append. With ids 1, 2, 3 held and 2, 3, 4
// coming in, 1 is removed, 2 and 3 are compared in place and 4 goes in at the end. An empty list
// removes every row.
void TQueueModel::Update(std::vector<TTransferRow> ARows) {
  // Rows that left the queue go first, bottom up, so that the rows above stay valid.
  std::unordered_set<uint64_t> ids;
  ids.reserve(ARows.size());
  for (const TTransferRow& row : ARows) {
    ids.insert(row.Id);
  }
  // The index is signed so that the loop can end at -1; with no rows held it starts there and does
  // nothing.
  for (int i = static_cast<int>(FRows.size()) - 1; i >= 0; --i) {
    if (ids.count(FRows[static_cast<size_t>(i)].Id) == 0) {
      // Qt needs the change to FRows to happen between the begin and end calls, with row numbers
      // that hold at that moment, so rows leave one at a time.
      beginRemoveRows({}, i, i);
      FRows.erase(FRows.begin() + i);
      endRemoveRows();
    }
  }
  // What stays must be the queue's first rows, in its order; when it is not (the queue
  // reordered itself), start over.
  const bool prefix =
      FRows.size() <= ARows.size() &&
      std::equal(FRows.begin(), FRows.end(), ARows.begin(),
                 [](const TTransferRow& A, const TTransferRow& B) { return A.Id == B.Id; });
  // A reset makes views drop their selection, so it is kept for lists that cannot be matched by
  // position. ARows is moved from here, hence the return.
  if (!prefix) {
    beginResetModel();
    FRows = std::move(ARows);
    endResetModel();
    return;
  }
  // Changed figures: one signal for the span that changed.
  int first = -1;
  int last = -1;
  for (size_t i = 0; i < FRows.size(); ++i) {
    if (!(FRows[i] == ARows[i])) {
      FRows[i] = ARows[i];
      first = first < 0 ? static_cast<int>(i) : first;
      last = static_cast<int>(i);
    }
  }
  // The span may take in rows that stayed the same: changes in rows 2 and 5 give one signal for 2
  // to 5.
  if (first >= 0) {
    emit dataChanged(index(first, 0), index(last, cCount - 1));
  }
  // The last row number is inclusive: with 2 rows held and 5 given, rows 2 to 4 are announced. The
  // refresh above copied its rows, so the tail can still be moved out of ARows.
  if (ARows.size() > FRows.size()) {
    const int begin = static_cast<int>(FRows.size());
    beginInsertRows({}, begin, static_cast<int>(ARows.size()) - 1);
    FRows.insert(FRows.end(), std::make_move_iterator(ARows.begin() + begin),
                 std::make_move_iterator(ARows.end()));
    endInsertRows();
  }
}

// Rows have no children. A tree view asks about them by passing a row as the parent, and must get
// 0 to show a flat list.
int TQueueModel::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TQueueModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : cCount;
}

QVariant TQueueModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.row() >= static_cast<int>(FRows.size())) {
    return {};
  }
  const TTransferRow& row = FRows[static_cast<size_t>(AIndex.row())];
  // Per mille in whole numbers: 1500 of 4000 bytes gives 375, and more bytes than the size still
  // gives 1000. An empty file has nothing to divide by, so it counts as -1 until it completes and
  // as 1000 then.
  const int progress = row.Size > 0
                           ? static_cast<int>(std::min<int64_t>(1000, row.Done * 1000 / row.Size))
                       : row.Size == 0 && row.State == TTransferState::Completed ? 1000
                                                                                 : -1;
  if (ARole == CProgressRole) {
    return progress;
  }
  if (ARole == Qt::TextAlignmentRole) {
    const int column = AIndex.column();
    if (column == cSize || column == cSpeed || column == cEta) {
      return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
  }
  if (ARole == Qt::ToolTipRole && (AIndex.column() == cReason || AIndex.column() == cState) &&
      !row.Reason.empty()) {
    // The reason whole, which the column cuts. A tooltip that looks like markup is read as
    // markup; a server's words are none.
    return Qt::convertFromPlainText(ReasonText(row), Qt::WhiteSpaceNormal);
  }
  if (ARole == Qt::ToolTipRole && AIndex.column() == cName) {
    const QString tip = RawNameTip(row.Name);
    return tip.isEmpty() ? QVariant() : QVariant(tip);
  }
  if (ARole != Qt::DisplayRole) {
    return {};
  }
  switch (AIndex.column()) {
  case cName:
    return ShownName(row.Name);
  case cDirection:
    return row.Direction == TTransferDirection::Upload ? QStringLiteral("Upload")
                                                       : QStringLiteral("Download");
  case cSize:
    return row.Size < 0 ? QString() : QString::fromStdString(FormatBytes(row.Size));
  case cProgress:
    // The division cuts: 999 per mille shows as 99%, so 100% appears only at the full 1000.
    return progress < 0 ? QString() : QStringLiteral("%1%").arg(progress / 10);
  case cSpeed:
    return row.State == TTransferState::Running ? SpeedText(row.BytesPerSecond) : QString();
  case cEta:
    return row.State == TTransferState::Running ? EtaText(row.EtaSeconds) : QString();
  case cState:
    return StateText(row);
  case cReason:
    return ReasonText(row);
  default:
    return {};
  }
}

QVariant TQueueModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) {
    return {};
  }
  // The titles must stand in the order of TColumn, since the section number is the index.
  static const char* const CTitles[cCount] = {"Name",  "Direction", "Size",  "Progress",
                                              "Speed", "ETA",       "State", "Reason"};
  return ASection >= 0 && ASection < cCount ? QString::fromLatin1(CTitles[ASection]) : QVariant();
}

void TProgressDelegate::paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
                              const QModelIndex& AIndex) const {
  const int progress = AIndex.data(TQueueModel::CProgressRole).toInt();
  // Without a known progress the display text is empty as well, so the default painting leaves a
  // plain cell, with its selection background, instead of a bar at zero.
  if (progress < 0) {
    QStyledItemDelegate::paint(APainter, AOption, AIndex);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = AOption.rect.adjusted(1, 2, -1, -2);
  bar.minimum = 0;
  bar.maximum = 1000;
  bar.progress = progress;
  bar.text = AIndex.data(Qt::DisplayRole).toString();
  bar.textVisible = true;
  // The flag tells the style that the bar runs horizontally; the view's own state is kept beside
  // it for looks such as disabled.
  bar.state = AOption.state | QStyle::State_Horizontal;
  QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, APainter);
}

QString StateText(const TTransferRow& ARow) {
  switch (ARow.State) {
  case TTransferState::Queued:
    return QStringLiteral("Queued");
  case TTransferState::Running:
    return QStringLiteral("Running");
  case TTransferState::Retrying:
    // Once the countdown has reached 0 there is no time left to name, so the number is dropped.
    return ARow.RetryInSeconds > 0 ? QStringLiteral("Retry in %1 s").arg(ARow.RetryInSeconds)
                                   : QStringLiteral("Retrying");
  case TTransferState::Completed:
    return QStringLiteral("Completed");
  case TTransferState::Skipped:
    return QStringLiteral("Skipped");
  case TTransferState::Failed:
    return QStringLiteral("Failed");
  case TTransferState::Cancelled:
    return QStringLiteral("Cancelled");
  }
  return {};
}

// Both texts go into one arg call, which fills the places in a single pass; a "%1" inside a
// server's words therefore stays as it is.
QString ReasonText(const TTransferRow& ARow) {
  if (ARow.Reason.empty()) {
    return {};
  }
  // A reason without a failure kind is a remark (a link left out, a file left alone).
  return ARow.Kind == TFailureKind::None
             ? OneLine(ARow.Reason)
             : QStringLiteral("%1: %2").arg(FailureWords(ARow.Kind), OneLine(ARow.Reason));
}

QString SpeedText(int64_t ABytesPerSecond) {
  if (ABytesPerSecond <= 0) {
    return {};
  }
  return QString::fromStdString(FormatBytes(ABytesPerSecond)) + QStringLiteral("/s");
}

QString EtaText(int64_t ASeconds) {
  if (ASeconds < 0) {
    return {};
  }
  if (ASeconds < 60) {
    return QStringLiteral("%1 s").arg(ASeconds);
  }
  if (ASeconds < 3600) {
    // 185 seconds give 3 and a remainder of 5, padded to two digits: "3 min 05 s".
    return QStringLiteral("%1 min %2 s").arg(ASeconds / 60).arg(ASeconds % 60, 2, 10, QChar('0'));
  }
  // From an hour on the seconds are cut, not rounded: 3659 seconds read "1 h 00 min".
  return QStringLiteral("%1 h %2 min")
      .arg(ASeconds / 3600)
      .arg((ASeconds % 3600) / 60, 2, 10, QChar('0'));
}

} // namespace ostrell
