#include "desktop/RemoteModels.h"

#include "jobs/TreeExpansion.h"
#include "platform/Convert.h"

#include <QApplication>
#include <QFont>
#include <QMimeData>
#include <QStyle>
#include <algorithm>
#include <set>
#include <unordered_map>

namespace ostrell {

// ---- files ---------------------------------------------------------------------------------

void TRemoteFileModel::SetListing(const std::string& ADir, const TStrings& AEntries) {
  beginResetModel();
  FDir = ADir;
  FRows.clear();
  FRows.reserve(AEntries.size());
  for (const std::string& entry : AEntries) {
    TRow row;
    SplitFileListEntry(entry, row.File.Name, row.File.Size);
    row.Name = QString::fromStdString(row.File.Name);
    row.Key = row.Name.toCaseFolded();
    FRows.push_back(std::move(row));
  }
  SortRows();
  endResetModel();
}

void TRemoteFileModel::Clear() {
  beginResetModel();
  FDir.clear();
  FRows.clear();
  endResetModel();
}

TRemoteItem TRemoteFileModel::Item(int ARow) const {
  const TRemoteFile& file = FRows.at(static_cast<size_t>(ARow)).File;
  return {RemotePath::Join(FDir, file.Name), false, file.Size};
}

void TRemoteFileModel::sort(int AColumn, Qt::SortOrder AOrder) {
  if (AColumn < 0 || AColumn >= cColumnCount) {
    return;
  }
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<const TRow*> moved;
  moved.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& index : before) {
    moved.push_back(&FRows[static_cast<size_t>(index.row())]);
  }
  // Rows move as a whole; remember where each persistent index's row was by its name.
  std::vector<std::string> names;
  names.reserve(moved.size());
  for (const TRow* row : moved) {
    names.push_back(row->File.Name);
  }
  FSortColumn = AColumn;
  FSortOrder = AOrder;
  SortRows();
  if (!before.isEmpty()) {
    std::unordered_map<std::string, int> rowOf;
    rowOf.reserve(FRows.size());
    for (size_t i = 0; i < FRows.size(); ++i) {
      rowOf.emplace(FRows[i].File.Name, static_cast<int>(i));
    }
    QModelIndexList after;
    for (qsizetype i = 0; i < before.size(); ++i) {
      after << index(rowOf[names[static_cast<size_t>(i)]], before[i].column());
    }
    changePersistentIndexList(before, after);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TRemoteFileModel::SortRows() {
  const bool bySize = FSortColumn == cSize;
  const auto less = [bySize](const TRow& A, const TRow& B) {
    if (bySize && A.File.Size != B.File.Size) {
      return A.File.Size < B.File.Size;
    }
    return A.Key < B.Key || (A.Key == B.Key && A.Name < B.Name);
  };
  if (FSortOrder == Qt::AscendingOrder) {
    std::sort(FRows.begin(), FRows.end(), less);
  } else {
    std::sort(FRows.begin(), FRows.end(),
              [&less](const TRow& A, const TRow& B) { return less(B, A); });
  }
}

int TRemoteFileModel::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TRemoteFileModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : cColumnCount;
}

QVariant TRemoteFileModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.row() >= static_cast<int>(FRows.size())) {
    return {};
  }
  const TRow& row = FRows[static_cast<size_t>(AIndex.row())];
  const TRemoteFile& file = row.File;
  if (AIndex.column() == cName) {
    switch (ARole) {
    case Qt::DisplayRole:
      return row.Name;
    case Qt::DecorationRole:
      return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    default:
      return {};
    }
  }
  switch (ARole) {
  case Qt::DisplayRole:
    return QString::fromStdString(FormatBytes(file.Size));
  case Qt::ToolTipRole:
    return file.Size < 0 ? QStringLiteral("The server gave no size")
                         : QStringLiteral("%L1 bytes").arg(file.Size);
  case Qt::TextAlignmentRole:
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  default:
    return {};
  }
}

QVariant TRemoteFileModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) {
    return {};
  }
  return ASection == cName ? QStringLiteral("Name") : QStringLiteral("Size");
}

Qt::ItemFlags TRemoteFileModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) {
    return Qt::NoItemFlags;
  }
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList TRemoteFileModel::mimeTypes() const {
  return {QString::fromLatin1(CSRemoteItemsMime)};
}

QMimeData* TRemoteFileModel::mimeData(const QModelIndexList& AIndexes) const {
  std::set<int> rows;
  for (const QModelIndex& index : AIndexes) {
    rows.insert(index.row());
  }
  std::vector<TRemoteItem> items;
  for (const int row : rows) {
    items.push_back(Item(row));
  }
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(CSRemoteItemsMime), EncodeRemoteItems(items));
  return data;
}

// ---- directories ---------------------------------------------------------------------------

TRemoteDirModel::TRemoteDirModel(QObject* AParent) : QStandardItemModel(AParent) {
  setHorizontalHeaderLabels({QStringLiteral("Folders")});
  Reset();
}

void TRemoteDirModel::Reset() {
  removeRows(0, rowCount());
  appendRow(NewDir("", QStringLiteral("/")));
}

QStandardItem* TRemoteDirModel::Root() const {
  return item(0);
}

QStandardItem* TRemoteDirModel::NewDir(const std::string& APath, const QString& AName) const {
  auto* dir = new QStandardItem(QApplication::style()->standardIcon(QStyle::SP_DirIcon), AName);
  dir->setData(QByteArray::fromStdString(APath), CPathRole);
  dir->setData(false, CLoadedRole);
  dir->setEditable(false);
  dir->setDragEnabled(!APath.empty());
  dir->setDropEnabled(true);
  dir->appendRow(NewPlaceholder(QStringLiteral("…")));
  return dir;
}

QStandardItem* TRemoteDirModel::NewPlaceholder(const QString& AText) {
  auto* placeholder = new QStandardItem(AText);
  placeholder->setData(true, CPlaceholderRole);
  placeholder->setFlags(Qt::ItemIsEnabled);
  QFont font = placeholder->font();
  font.setItalic(true);
  placeholder->setFont(font);
  return placeholder;
}

QStandardItem* TRemoteDirModel::Find(const std::string& APath) const {
  QStandardItem* node = Root();
  if (APath.empty()) {
    return node;
  }
  size_t start = 0;
  while (node != nullptr && start <= APath.size()) {
    const size_t slash = APath.find('/', start);
    const std::string prefix = APath.substr(0, slash);
    QStandardItem* next = nullptr;
    for (int i = 0; i < node->rowCount(); ++i) {
      QStandardItem* child = node->child(i);
      if (child->data(CPathRole).toByteArray().toStdString() == prefix) {
        next = child;
        break;
      }
    }
    node = next;
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return node;
}

std::string TRemoteDirModel::PathOf(const QModelIndex& AIndex) {
  return AIndex.data(CPathRole).toByteArray().toStdString();
}

bool TRemoteDirModel::IsLoaded(const QStandardItem* AItem) {
  return AItem != nullptr && AItem->data(CLoadedRole).toBool();
}

void TRemoteDirModel::SetChildren(const std::string& ADir, const TStrings& ANames) {
  QStandardItem* parent = Find(ADir);
  if (parent == nullptr) {
    return; // the tree was reset, or the parent went, while the listing ran
  }
  // The server's bytes stay the name; what is shown may have lost some in the decoding.
  struct TName {
    std::string Raw;
    QString Shown;
    QString Key;
  };
  std::vector<TName> names;
  names.reserve(ANames.size());
  for (const std::string& raw : ANames) {
    QString shown = QString::fromStdString(raw);
    QString key = shown.toCaseFolded();
    names.push_back({raw, std::move(shown), std::move(key)});
  }
  std::sort(names.begin(), names.end(), [](const TName& A, const TName& B) {
    return A.Key < B.Key || (A.Key == B.Key && A.Raw < B.Raw);
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const TName& A, const TName& B) { return A.Raw == B.Raw; }),
              names.end());
  std::set<std::string> kept;
  for (const TName& name : names) {
    kept.insert(name.Raw);
  }
  const auto rawName = [](const QStandardItem* AChild) {
    return RemotePath::Name(AChild->data(CPathRole).toByteArray().toStdString());
  };
  // Gone names and the placeholder leave, bottom up so that the rows stay valid.
  for (int i = parent->rowCount() - 1; i >= 0; --i) {
    QStandardItem* child = parent->child(i);
    if (child->data(CPlaceholderRole).toBool() || kept.count(rawName(child)) == 0) {
      parent->removeRow(i);
    }
  }
  // What stays is in this same order; new names go in at their place.
  int row = 0;
  for (const TName& name : names) {
    if (row < parent->rowCount() && rawName(parent->child(row)) == name.Raw) {
      ++row;
      continue;
    }
    parent->insertRow(row, NewDir(RemotePath::Join(ADir, name.Raw), name.Shown));
    ++row;
  }
  parent->setData(true, CLoadedRole);
}

void TRemoteDirModel::SetFailed(const std::string& ADir) {
  QStandardItem* parent = Find(ADir);
  if (parent == nullptr || IsLoaded(parent)) {
    return; // a tree listed before keeps what it showed; the pane says what failed
  }
  parent->removeRows(0, parent->rowCount());
  parent->appendRow(NewPlaceholder(QStringLiteral("(could not be listed)")));
}

QStringList TRemoteDirModel::mimeTypes() const {
  return {QString::fromLatin1(CSRemoteItemsMime), QStringLiteral("text/uri-list")};
}

QMimeData* TRemoteDirModel::mimeData(const QModelIndexList& AIndexes) const {
  std::vector<TRemoteItem> items;
  for (const QModelIndex& index : AIndexes) {
    if (index.data(CPlaceholderRole).toBool()) {
      continue;
    }
    const std::string path = PathOf(index);
    if (!path.empty()) {
      items.push_back({path, true, -1});
    }
  }
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(CSRemoteItemsMime), EncodeRemoteItems(items));
  return data;
}

} // namespace ostrell
