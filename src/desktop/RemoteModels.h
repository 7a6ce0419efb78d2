#pragma once

#include "desktop/RemotePath.h"
#include "desktop/TransferPlan.h"
#include "ostrell/platform/NameValue.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <memory>
#include <string>
#include <vector>

namespace ostrell {

// What one remote directory holds: its folders first, then its files, with name and size.
// A listing of 100,000 names goes in with one reset, and the view asks only for the rows it
// shows. The two parts come from two requests ("Dir" and "FileList") and go in one at a
// time; each keeps the other while the directory stays the same. The model sorts itself:
// names are converted and case-folded once per listing, so that sorting compares ready-made
// keys instead of converting two names for every comparison; that work can be done on
// another thread (Prepare). Folders stay above the files in either order and sort by name
// only. A name shows as ShownName shows it; the server's bytes stay the name.
class TRemoteFileModel final : public QAbstractTableModel {
  Q_OBJECT

  struct TRow {
    TRemoteFile File;
    bool Folder = false;
    QString Name; // as shown
    QString Key;  // the name case-folded
  };

public:
  enum TColumn { cName, cSize, cColumnCount };

  // A listing made ready for SetListing or SetFolders: read, converted and sorted. Making one
  // is what a big listing costs; it may run on any thread.
  struct TListing {
    std::vector<TRow> Rows;
    size_t LeftOut = 0;
    int SortColumn = cName;
    Qt::SortOrder SortOrder = Qt::AscendingOrder;
  };

  // What identifies a row across listings: a folder and a file may share a name.
  struct TRowKey {
    bool Folder = false;
    std::string Name;
    bool operator==(const TRowKey&) const = default;
  };

  explicit TRemoteFileModel(QObject* AParent = nullptr);

  // AItems as the server sends them (ParseFileItem), sorted as given. Names that cannot name
  // an entry of the folder (RemotePath::IsEntryName) are left out, and counted.
  static TListing Prepare(const TStrings& AItems, int ASortColumn, Qt::SortOrder ASortOrder);
  // The same for the folder names of a "Dir" answer.
  static TListing PrepareFolders(const TStrings& ANames, int ASortColumn, Qt::SortOrder ASortOrder);
  // The files of ADir (a listing of Prepare); its folders stay when ADir is the directory
  // shown already. Returns how many names were left out.
  size_t SetListing(const std::string& ADir, TListing AListing);
  size_t SetListing(const std::string& ADir, const TStrings& AItems);
  // The folders of ADir (a listing of PrepareFolders); its files stay likewise.
  size_t SetFolders(const std::string& ADir, TListing AListing);
  int SortColumn() const { return FSortColumn; }
  Qt::SortOrder SortOrder() const { return FSortOrder; }
  void Clear();
  const std::string& Dir() const { return FDir; }
  TRemoteItem Item(int ARow) const;
  TRowKey KeyOf(int ARow) const;
  bool IsFolder(int ARow) const { return FRows.at(static_cast<size_t>(ARow)).Folder; }
  // The rows that stand for AKeys, in order; keys no row has are left out.
  std::vector<int> RowsOf(const std::vector<TRowKey>& AKeys) const;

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
  static void SortRows(std::vector<TRow>& ARows, int ASortColumn, Qt::SortOrder ASortOrder);
  // The rows of AEntries (all folders, or all files), converted and sorted; names that cannot
  // name an entry of the folder left out, and counted.
  static TListing MakeListing(std::vector<TRemoteFile> AEntries, bool AFolders, int ASortColumn,
                              Qt::SortOrder ASortOrder);
  // Puts APart (folders or files, as AFolders says) in place of that part of the rows.
  size_t SetPart(const std::string& ADir, bool AFolders, TListing AListing);

  std::string FDir;
  std::vector<TRow> FRows; // the folders, then the files
  int FSortColumn = cName;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
  QIcon FFileIcon;
  QIcon FFolderIcon;
};

// The remote directory tree, filled one level at a time as the user opens it. A folder that
// was never listed has no rows below it yet but says that it may have some, so that it can be
// opened; opening it is what lists it. A folder costs one node, whose icon is shared by all of
// them, and a listing goes in with one insertion per run of new names, so that a folder of
// 100,000 subfolders goes in with one. Converting and sorting the names of a listing can be
// done on another thread (Prepare).
class TRemoteDirModel final : public QAbstractItemModel {
  Q_OBJECT

  struct TNode;

public:
  // The names of a listing made ready for SetChildren: converted, sorted, without twins. Making
  // one is what a big listing costs; it may run on any thread.
  class TListing {
  public:
    TListing();
    ~TListing();
    TListing(TListing&&) noexcept;
    TListing& operator=(TListing&&) noexcept;

  private:
    friend class TRemoteDirModel;
    std::vector<std::unique_ptr<TNode>> FNodes; // in the tree's order
    size_t FLeftOut = 0;
  };

  // The server's bytes of the folder's path (a QByteArray; "" is the root).
  static constexpr int CPathRole = Qt::UserRole + 1;
  static constexpr int CLoadedRole = Qt::UserRole + 2;
  // The row that says a folder could not be listed.
  static constexpr int CPlaceholderRole = Qt::UserRole + 3;

  explicit TRemoteDirModel(QObject* AParent = nullptr);
  ~TRemoteDirModel() override;

  // Starts over with the root alone, not listed yet.
  void Reset();
  // No session, no tree.
  void Clear();
  // Invalid while the tree is cleared.
  QModelIndex Root() const;
  // The folder APath when the tree holds it; invalid otherwise.
  QModelIndex Find(const std::string& APath) const;
  static std::string PathOf(const QModelIndex& AIndex);
  static bool IsLoaded(const QModelIndex& AIndex);
  // The folders the tree has listed, parents first.
  std::vector<std::string> ListedPaths() const;
  // Names that cannot name an entry of a folder (RemotePath::IsEntryName) are left out, and
  // counted.
  static TListing Prepare(const TStrings& ANames);
  // Puts the names under the folder ADir: names that stay keep their node and what was listed
  // below it, gone ones go, new ones come in sorted. Returns how many names were left out.
  size_t SetChildren(const std::string& ADir, TListing AListing);
  size_t SetChildren(const std::string& ADir, const TStrings& ANames);
  // The listing of ADir failed: a row says so, and opening it tries again.
  void SetFailed(const std::string& ADir);

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = {}) const override;
  QModelIndex parent(const QModelIndex& AIndex) const override;
  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& AParent = {}) const override;
  bool hasChildren(const QModelIndex& AParent = {}) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& AIndexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }

private:
  TNode* NodeOf(const QModelIndex& AIndex) const;
  QModelIndex IndexOf(const TNode* ANode) const;
  TNode* FindNode(const std::string& APath) const;
  static std::string PathOfNode(const TNode* ANode);
  void RemoveRows(TNode* AParent, int AFirst, int ACount);
  void InsertRows(TNode* AParent, int ARow, std::vector<std::unique_ptr<TNode>> ANodes);
  static void Renumber(TNode* AParent, size_t AFrom);

  // Holds the root folder "/" as its one child, or nothing while cleared.
  std::unique_ptr<TNode> FTop;
  QIcon FFolderIcon;
};

} // namespace ostrell
