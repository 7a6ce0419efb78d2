#pragma once

#include "desktop/Transfers.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <cstdint>
#include <vector>

namespace ostrell {

// The rows of the queue pane, as of the last Update. Items keep their rows (and so the
// user's selection) while their figures change; items removed from the queue leave and new
// ones come in at the end, as the queue orders them.
class TQueueModel final : public QAbstractTableModel {
  Q_OBJECT

public:
  enum TColumn { cName, cDirection, cSize, cProgress, cSpeed, cEta, cState, cReason, cCount };
  // The row's progress in per mille, -1 while the size is unknown.
  static constexpr int CProgressRole = Qt::UserRole + 1;

  using QAbstractTableModel::QAbstractTableModel;

  void Update(std::vector<TTransferRow> ARows);
  const std::vector<TTransferRow>& Rows() const { return FRows; }
  uint64_t IdAt(int ARow) const { return FRows.at(static_cast<size_t>(ARow)).Id; }

  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& AParent = {}) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

private:
  std::vector<TTransferRow> FRows;
};

// Draws a row's progress as a progress bar.
class TProgressDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
             const QModelIndex& AIndex) const override;
};

QString StateText(const TTransferRow& ARow);
// A row's reason whole, with the words for its kind ("refused by the server: ..."); empty
// without one.
QString ReasonText(const TTransferRow& ARow);
// "1.5 MiB/s"; empty for no speed.
QString SpeedText(int64_t ABytesPerSecond);
// "42 s", "3 min 05 s", "2 h 10 min"; empty while unknown.
QString EtaText(int64_t ASeconds);

} // namespace ostrell
