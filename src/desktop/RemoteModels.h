#pragma once

#include "desktop/RemotePath.h"
#include "desktop/TransferPlan.h"
#include "platform/NameValue.h"

#include <QAbstractTableModel>
#include <QStandardItemModel>
#include <string>
#include <vector>

namespace ostrell {

// The files of one remote directory: name and size. A listing of 10,000 names goes in
// with one reset, and the view asks only for the rows it shows. The model sorts itself:
// names are converted and case-folded once per listing, so that sorting compares
// ready-made keys instead of converting two names for every comparison.
class TRemoteFileModel final : public QAbstractTableModel {
  Q_OBJECT

public:
  enum TColumn { cName, cSize, cColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  // AEntries as FileList gives them ("name=size").
  void SetListing(const std::string& ADir, const TStrings& AEntries);
  void Clear();
  const std::string& Dir() const { return FDir; }
  TRemoteItem Item(int ARow) const;

  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& AParent = {}) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& AIndexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  void sort(int AColumn, Qt::SortOrder AOrder = Qt::AscendingOrder) override;

private:
  struct TRow {
    TRemoteFile File;
    QString Name;
    QString Key; // case-folded name
  };
  void SortRows();

  std::string FDir;
  std::vector<TRow> FRows;
  int FSortColumn = cName;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
};

// The remote directory tree, filled one level at a time as the user opens it. An item
// whose children were never listed carries one placeholder child, so that it can be opened.
class TRemoteDirModel final : public QStandardItemModel {
  Q_OBJECT

public:
  static constexpr int CPathRole = Qt::UserRole + 1;
  static constexpr int CLoadedRole = Qt::UserRole + 2;
  static constexpr int CPlaceholderRole = Qt::UserRole + 3;

  explicit TRemoteDirModel(QObject* AParent = nullptr);

  // Starts over with the root alone, not listed yet.
  void Reset();
  // No session, no tree.
  void Clear() { removeRows(0, rowCount()); }
  // Null while the tree is cleared.
  QStandardItem* Root() const;
  // The item of APath when the tree holds it.
  QStandardItem* Find(const std::string& APath) const;
  static std::string PathOf(const QModelIndex& AIndex);
  static bool IsLoaded(const QStandardItem* AItem);
  // Puts ANames under the item of ADir: names that stay keep their item and what was
  // listed below it, gone ones go, new ones come in sorted.
  void SetChildren(const std::string& ADir, const TStrings& ANames);
  // The listing of ADir failed: the placeholder says so, and opening tries again.
  void SetFailed(const std::string& ADir);

  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& AIndexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

private:
  QStandardItem* NewDir(const std::string& APath, const QString& AName) const;
  static QStandardItem* NewPlaceholder(const QString& AText);
};

} // namespace ostrell
