/*
 * Two Qt item models show a server's directories: a flat table with the folders and files of one
 * directory, and a tree of folders filled in level by level as listings arrive. Both work in two
 * stages: a Prepare step turns raw names into filtered, sorted rows without reading the model,
 * then a Set call puts the result in place between Qt's begin and end signals and returns how many
 * names were left out. The server's bytes identify an entry throughout; the shown text and the
 * sort key are derived from them. The tree finds its folder by path when the result comes, so a
 * result for a folder that has gone is dropped.
 */
#include "desktop/RemoteModels.h"

#include "desktop/ShownName.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "platform/Convert.h"

#include <QApplication>
#include <QFont>
#include <QMimeData>
#include <QStyle>
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace ostrell {

namespace {

// Both panes order names alike: by the name without case, then by the server's bytes, which
// tell apart names that differ only in case or in what cannot be decoded.
QString SortKey(std::string_view ARaw) {
  // Bytes that are not valid UTF-8 decode to replacement characters, so different names can share
  // one key. A key alone must therefore not be taken for identity.
  return QString::fromUtf8(ARaw.data(), static_cast<qsizetype>(ARaw.size())).toCaseFolded();
}

// "README" and "readme" share the key "readme"; the byte comparison then puts "README" first, as
// 'R' is below 'r'. T's Name must be the raw bytes, which rules out the table's TRow, whose Name
// is the shown text; SortRows spells the same rule out on File.Name.
template <typename T> bool NameBefore(const T& A, const T& B) {
  return A.Key < B.Key || (A.Key == B.Key && A.Name < B.Name);
}

} // namespace

// ---- files ---------------------------------------------------------------------------------

TRemoteFileModel::TRemoteFileModel(QObject* AParent)
    : QAbstractTableModel(AParent),
      FFileIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon)),
      FFolderIcon(QApplication::style()->standardIcon(QStyle::SP_DirIcon)) {}

// Reads no member, so the sort order comes in as arguments and travels with the listing; SetPart
// compares it with the order in force when the listing arrives.
TRemoteFileModel::TListing TRemoteFileModel::Prepare(const TStrings& AItems, int ASortColumn,
                                                     Qt::SortOrder ASortOrder) {
  std::vector<TRemoteFile> files;
  files.reserve(AItems.size());
  for (const std::string& item : AItems) {
    files.push_back(ParseFileItem(item));
  }
  return MakeListing(std::move(files), false, ASortColumn, ASortOrder);
}

TRemoteFileModel::TListing TRemoteFileModel::PrepareFolders(const TStrings& ANames, int ASortColumn,
                                                            Qt::SortOrder ASortOrder) {
  std::vector<TRemoteFile> folders;
  folders.reserve(ANames.size());
  for (const std::string& name : ANames) {
    // -1 stands for no size, the same value Item() gives for a folder.
    folders.push_back({name, -1});
  }
  return MakeListing(std::move(folders), true, ASortColumn, ASortOrder);
}

// Both Prepare functions end here. The sort has to come before the removal of duplicates, and
// LeftOut counts refused names but not folded duplicates.
TRemoteFileModel::TListing TRemoteFileModel::MakeListing(std::vector<TRemoteFile> AEntries,
                                                         bool AFolders, int ASortColumn,
                                                         Qt::SortOrder ASortOrder) {
  TListing listing;
  listing.SortColumn = ASortColumn;
  listing.SortOrder = ASortOrder;
  listing.Rows.reserve(AEntries.size());
  for (TRemoteFile& entry : AEntries) {
    if (!RemotePath::IsEntryName(entry.Name)) {
      ++listing.LeftOut;
      continue;
    }
    TRow row;
    row.Folder = AFolders;
    row.Name = ShownName(entry.Name);
    row.Key = SortKey(entry.Name);
    // Moved last, because the shown name and the key above are made from entry.Name.
    row.File = std::move(entry);
    listing.Rows.push_back(std::move(row));
  }
  SortRows(listing.Rows, ASortColumn, ASortOrder);
  // std::unique folds neighbours only. Equal names have equal keys, so the sort has put them side
  // by side in either direction. Files are not folded: two entries of one name may differ in size.
  if (AFolders) {
    // A server may list a folder twice; one row is enough. Folders sort by name alone.
    listing.Rows.erase(
        std::unique(listing.Rows.begin(), listing.Rows.end(),
                    [](const TRow& A, const TRow& B) { return A.File.Name == B.File.Name; }),
        listing.Rows.end());
  }
  return listing;
}

size_t TRemoteFileModel::SetListing(const std::string& ADir, TListing AListing) {
  return SetPart(ADir, false, std::move(AListing));
}

size_t TRemoteFileModel::SetListing(const std::string& ADir, const TStrings& AItems) {
  return SetListing(ADir, Prepare(AItems, FSortColumn, FSortOrder));
}

size_t TRemoteFileModel::SetFolders(const std::string& ADir, TListing AListing) {
  return SetPart(ADir, true, std::move(AListing));
}

// Replaces one half of the table, folders or files, and keeps the other half if it belongs to the
// same directory, so the two listings may arrive in either order. With rows a/, b/, x, y, a folder
// listing of c/ leaves c/, x, y.
size_t TRemoteFileModel::SetPart(const std::string& ADir, bool AFolders, TListing AListing) {
  if (AListing.SortColumn != FSortColumn || AListing.SortOrder != FSortOrder) {
    SortRows(AListing.Rows, FSortColumn, FSortOrder); // the user sorted otherwise meanwhile
  }
  // A reset, unlike sort(), drops the persistent indexes; a caller that wants its selection back
  // can take KeyOf before and RowsOf after.
  beginResetModel();
  if (ADir != FDir) {
    FRows.clear(); // never another folder's entries beside these
  }
  // Must follow the comparison above, which needs the old directory.
  FDir = ADir;
  // The part that stays, moved beside the new one: folders always come first.
  const auto firstFile =
      std::find_if(FRows.begin(), FRows.end(), [](const TRow& ARow) { return !ARow.Folder; });
  std::vector<TRow> rows = std::move(AListing.Rows);
  // firstFile points into FRows, so the file rows are moved out through it before FRows is
  // assigned anew below.
  if (AFolders) {
    rows.reserve(rows.size() + static_cast<size_t>(FRows.end() - firstFile));
    rows.insert(rows.end(), std::make_move_iterator(firstFile),
                std::make_move_iterator(FRows.end()));
  } else {
    // The old files are the tail of FRows. Once they are cut off, the new ones are appended behind
    // the folders that stay, and the whole goes to rows so that both branches end alike.
    FRows.erase(firstFile, FRows.end());
    FRows.reserve(FRows.size() + rows.size());
    FRows.insert(FRows.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
    rows = std::move(FRows);
  }
  FRows = std::move(rows);
  endResetModel();
  // Only Rows was moved out of the listing; the count is still good.
  return AListing.LeftOut;
}

void TRemoteFileModel::Clear() {
  beginResetModel();
  FDir.clear();
  FRows.clear();
  endResetModel();
}

// at() throws for a row out of range, and for a negative one too, since the cast makes it a huge
// number.
TRemoteItem TRemoteFileModel::Item(int ARow) const {
  const TRow& row = FRows.at(static_cast<size_t>(ARow));
  return {RemotePath::Join(FDir, row.File.Name), row.Folder, row.Folder ? -1 : row.File.Size};
}

// Row numbers change with each sort or listing; this key does not. The folder flag is part of it
// because a folder and a file may carry the same name.
TRemoteFileModel::TRowKey TRemoteFileModel::KeyOf(int ARow) const {
  const TRow& row = FRows.at(static_cast<size_t>(ARow));
  return {row.Folder, row.File.Name};
}

// The set borrows the names in AKeys, which outlives it, and folds repeated keys. Rows come back
// in ascending order, and a key without a row adds nothing.
std::vector<int> TRemoteFileModel::RowsOf(const std::vector<TRowKey>& AKeys) const {
  std::set<std::pair<bool, std::string_view>> wanted;
  for (const TRowKey& key : AKeys) {
    wanted.emplace(key.Folder, key.Name);
  }
  std::vector<int> rows;
  for (size_t i = 0; i < FRows.size() && rows.size() < wanted.size(); ++i) {
    if (wanted.count({FRows[i].Folder, FRows[i].File.Name}) > 0) {
      rows.push_back(static_cast<int>(i));
    }
  }
  return rows;
}

// Keeps selection and current row on their entries by moving the persistent indexes along with the
// rows. A column outside the table, such as -1, leaves both the rows and the stored order alone.
void TRemoteFileModel::sort(int AColumn, Qt::SortOrder AOrder) {
  if (AColumn < 0 || AColumn >= cColumnCount) {
    return;
  }
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Taken after the signal above, since views and selection models may create persistent indexes
  // in answer to it.
  const QModelIndexList before = persistentIndexList();
  // Rows move as a whole; remember where each persistent index's row was by its key.
  std::vector<TRowKey> keys;
  keys.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& index : before) {
    keys.push_back(KeyOf(index.row()));
  }
  // Remembered for later listings too: SetPart sorts by these again if a listing was prepared in
  // another order.
  FSortColumn = AColumn;
  FSortOrder = AOrder;
  SortRows(FRows, FSortColumn, FSortOrder);
  if (!before.isEmpty()) {
    // The views point at names inside FRows, so this map can only be built once the sort has
    // stopped moving them.
    std::map<std::pair<bool, std::string_view>, int> rowOf;
    for (size_t i = 0; i < FRows.size(); ++i) {
      rowOf.emplace(std::make_pair(FRows[i].Folder, std::string_view(FRows[i].File.Name)),
                    static_cast<int>(i));
    }
    QModelIndexList after;
    for (qsizetype i = 0; i < before.size(); ++i) {
      const TRowKey& key = keys[static_cast<size_t>(i)];
      after << index(rowOf[{key.Folder, key.Name}], before[i].column());
    }
    changePersistentIndexList(before, after);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Descending swaps the operands instead of negating the result, so equal rows still compare as not
// less both ways, which std::sort requires. Files of equal size fall back to the name, in the same
// direction: a and b of 5 bytes each come as b, a when descending. A file of unknown size, held as
// -1, sorts below one of 0 bytes.
void TRemoteFileModel::SortRows(std::vector<TRow>& ARows, int ASortColumn,
                                Qt::SortOrder ASortOrder) {
  const bool bySize = ASortColumn == cSize;
  const bool descending = ASortOrder == Qt::DescendingOrder;
  // Folders above files whichever way; folders have no size and go by name.
  std::sort(ARows.begin(), ARows.end(), [bySize, descending](const TRow& A, const TRow& B) {
    if (A.Folder != B.Folder) {
      return A.Folder;
    }
    const TRow& first = descending ? B : A;
    const TRow& second = descending ? A : B;
    if (bySize && !A.Folder && first.File.Size != second.File.Size) {
      return first.File.Size < second.File.Size;
    }
    return first.Key < second.Key ||
           (first.Key == second.Key && first.File.Name < second.File.Name);
  });
}

// A valid parent is a cell of this flat table, and cells have no children.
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
      return row.Folder ? FFolderIcon : FFileIcon;
    case Qt::ToolTipRole: {
      // An empty tip becomes an invalid QVariant, which tells the view that there is no tooltip.
      const QString tip = RawNameTip(file.Name);
      return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    default:
      return {};
    }
  }
  if (row.Folder) {
    return {}; // a folder's size is what it holds, which no listing tells
  }
  switch (ARole) {
  case Qt::DisplayRole:
    return QString::fromStdString(FormatBytes(file.Size));
  case Qt::ToolTipRole:
    // %L1 groups the digits by locale: 1234567 reads 1,234,567 in an English one.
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

// A selected row brings one index per column; the set folds them to one item per row and puts them
// in table order. The caller owns the returned object, as Qt's drag code expects.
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

struct TRemoteDirModel::TNode {
  // A NotListed folder can be opened although it has no rows, a Failed one holds a placeholder
  // row, and a Listed one may be truly empty.
  enum class TState : uint8_t { NotListed, Listed, Failed };

  // Not owning: the parent owns the node through Children. Null for FTop and for nodes not
  // inserted yet; InsertRows sets it.
  TNode* Parent = nullptr;
  // Stored so that IndexOf need not search the siblings; Renumber has to run after each change to
  // Children.
  int Row = 0;      // its row below Parent
  std::string Name; // the server's bytes; "" for the root folder
  QString Shown;
  QString Key; // the order of the rows below Parent: see SortKey
  TState State = TState::NotListed;
  // The row that tells of a failed listing. It has no name, so path lookups and the merge in
  // SetChildren must test this flag first.
  bool Placeholder = false;
  // Model indexes carry raw TNode pointers. Holding nodes by unique_ptr keeps their addresses
  // fixed while this vector grows or shifts.
  std::vector<std::unique_ptr<TNode>> Children;
};

namespace {

// At most this many separate insertions and removals for one listing; past it the folder's
// rows are taken out and put back in two steps, so that a listing that changed everywhere
// costs two passes over the rows rather than one per change.
constexpr size_t CIMaxRunsPerListing = 64;

} // namespace

// These four are defined here, below TNode, because destroying or moving a vector of unique_ptr
// needs the complete type.
TRemoteDirModel::TListing::TListing() = default;
TRemoteDirModel::TListing::~TListing() = default;
TRemoteDirModel::TListing::TListing(TListing&&) noexcept = default;
TRemoteDirModel::TListing& TRemoteDirModel::TListing::operator=(TListing&&) noexcept = default;

TRemoteDirModel::TRemoteDirModel(QObject* AParent)
    : QAbstractItemModel(AParent), FTop(std::make_unique<TNode>()),
      FFolderIcon(QApplication::style()->standardIcon(QStyle::SP_DirIcon)) {
  // FTop is the unseen node behind the invalid index. As Listed it reports no children after
  // Clear(), where NotListed would claim there were some to fetch.
  FTop->State = TNode::TState::Listed;
  Reset();
}

TRemoteDirModel::~TRemoteDirModel() = default;

// Leaves one root row, "/", with an empty name and not listed yet, so a view can open it.
void TRemoteDirModel::Reset() {
  Clear();
  auto root = std::make_unique<TNode>();
  root->Shown = QStringLiteral("/");
  std::vector<std::unique_ptr<TNode>> nodes;
  nodes.push_back(std::move(root));
  InsertRows(FTop.get(), 0, std::move(nodes));
}

// Afterwards there is no root: Root() is invalid and FindNode finds nothing, so a listing still on
// its way is dropped. The test matters because RemoveRows needs at least one row.
void TRemoteDirModel::Clear() {
  if (!FTop->Children.empty()) {
    RemoveRows(FTop.get(), 0, static_cast<int>(FTop->Children.size()));
  }
}

QModelIndex TRemoteDirModel::Root() const {
  return FTop->Children.empty() ? QModelIndex() : IndexOf(FTop->Children.front().get());
}

// The pointer in an index is good only while its node is in the tree, so an index must not be kept
// across removals unless it is persistent.
TRemoteDirModel::TNode* TRemoteDirModel::NodeOf(const QModelIndex& AIndex) const {
  return AIndex.isValid() ? static_cast<TNode*>(AIndex.internalPointer()) : FTop.get();
}

QModelIndex TRemoteDirModel::IndexOf(const TNode* ANode) const {
  if (ANode == nullptr || ANode == FTop.get()) {
    return {};
  }
  return createIndex(ANode->Row, 0, const_cast<TNode*>(ANode));
}

// The empty path is the root. For "a/b" the first round takes "a" and moves start to 2, the second
// takes "b" and moves it to 4, past the size of 3, which ends the walk. A name that is not there
// makes node null and ends it too. A trailing slash yields one more, empty name to look for.
TRemoteDirModel::TNode* TRemoteDirModel::FindNode(const std::string& APath) const {
  if (FTop->Children.empty()) {
    return nullptr;
  }
  TNode* node = FTop->Children.front().get();
  size_t start = 0;
  while (node != nullptr && !APath.empty() && start <= APath.size()) {
    const size_t slash = std::min(APath.find('/', start), APath.size());
    const std::string_view name = std::string_view(APath).substr(start, slash - start);
    TNode* next = nullptr;
    for (const std::unique_ptr<TNode>& child : node->Children) {
      if (!child->Placeholder && child->Name == name) {
        next = child.get();
        break;
      }
    }
    node = next;
    start = slash + 1;
  }
  return node;
}

QModelIndex TRemoteDirModel::Find(const std::string& APath) const {
  return IndexOf(FindNode(APath));
}

// Climbs while the node has a grandparent, so neither FTop nor the root adds a name and both give
// the empty path.
std::string TRemoteDirModel::PathOfNode(const TNode* ANode) {
  std::vector<const std::string*> names;
  for (const TNode* node = ANode;
       node != nullptr && node->Parent != nullptr && node->Parent->Parent != nullptr;
       node = node->Parent) {
    names.push_back(&node->Name);
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path = RemotePath::Join(path, **name);
  }
  return path;
}

// Asks by role instead of reading the internal pointer, so an index from a proxy model works as
// well. A placeholder or an invalid index gives "", the same as the root.
std::string TRemoteDirModel::PathOf(const QModelIndex& AIndex) {
  return AIndex.data(CPathRole).toByteArray().toStdString();
}

// Depth first, each folder before those below it. Children are pushed in reverse so that they are
// popped in row order. Restoring the tree from this list thus meets parents first.
std::vector<std::string> TRemoteDirModel::ListedPaths() const {
  std::vector<std::string> paths;
  std::vector<const TNode*> stack;
  for (const std::unique_ptr<TNode>& top : FTop->Children) {
    stack.push_back(top.get());
  }
  while (!stack.empty()) {
    const TNode* node = stack.back();
    stack.pop_back();
    if (node->Placeholder || node->State != TNode::TState::Listed) {
      continue;
    }
    paths.push_back(PathOfNode(node));
    for (auto child = node->Children.rbegin(); child != node->Children.rend(); ++child) {
      // Only the listed ones lead further; the others are not looked into.
      if ((*child)->State == TNode::TState::Listed) {
        stack.push_back(child->get());
      }
    }
  }
  return paths;
}

bool TRemoteDirModel::IsLoaded(const QModelIndex& AIndex) {
  return AIndex.isValid() && AIndex.data(CLoadedRole).toBool();
}

void TRemoteDirModel::Renumber(TNode* AParent, size_t AFrom) {
  for (size_t i = AFrom; i < AParent->Children.size(); ++i) {
    AParent->Children[i]->Row = static_cast<int>(i);
  }
}

// ACount must be at least 1, as Qt takes an inclusive last row. The removed nodes are destroyed
// with everything below them.
void TRemoteDirModel::RemoveRows(TNode* AParent, int AFirst, int ACount) {
  beginRemoveRows(IndexOf(AParent), AFirst, AFirst + ACount - 1);
  auto& children = AParent->Children;
  children.erase(children.begin() + AFirst, children.begin() + AFirst + ACount);
  Renumber(AParent, static_cast<size_t>(AFirst));
  endRemoveRows();
}

// Takes over the nodes together with any subtrees they bring; their children's Parent pointers
// stay right because the nodes themselves do not move. An empty list returns early, since it would
// give Qt a last row before the first.
void TRemoteDirModel::InsertRows(TNode* AParent, int ARow,
                                 std::vector<std::unique_ptr<TNode>> ANodes) {
  if (ANodes.empty()) {
    return;
  }
  for (std::unique_ptr<TNode>& node : ANodes) {
    node->Parent = AParent;
  }
  beginInsertRows(IndexOf(AParent), ARow, ARow + static_cast<int>(ANodes.size()) - 1);
  auto& children = AParent->Children;
  children.insert(children.begin() + ARow, std::make_move_iterator(ANodes.begin()),
                  std::make_move_iterator(ANodes.end()));
  Renumber(AParent, static_cast<size_t>(ARow));
  endInsertRows();
}

// Works on its own nodes and no model state. The order must be that of NameBefore, because
// SetChildren merges these nodes with the present rows by the same rule.
TRemoteDirModel::TListing TRemoteDirModel::Prepare(const TStrings& ANames) {
  TListing listing;
  std::vector<std::unique_ptr<TNode>>& nodes = listing.FNodes;
  nodes.reserve(ANames.size());
  for (const std::string& name : ANames) {
    if (!RemotePath::IsEntryName(name)) {
      ++listing.FLeftOut;
      continue;
    }
    auto node = std::make_unique<TNode>();
    node->Name = name;
    node->Key = SortKey(name);
    nodes.push_back(std::move(node));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const auto& A, const auto& B) { return NameBefore(*A, *B); });
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const auto& A, const auto& B) { return A->Name == B->Name; }),
              nodes.end());
  // Done after duplicates are gone, so that each remaining name is converted once.
  for (const std::unique_ptr<TNode>& node : nodes) {
    node->Shown = ShownName(node->Name);
  }
  return listing;
}

size_t TRemoteDirModel::SetChildren(const std::string& ADir, const TStrings& ANames) {
  return SetChildren(ADir, Prepare(ANames));
}

// Merges the listing into the rows instead of replacing them, so a folder that is still there
// keeps its node and what was listed below it.
size_t TRemoteDirModel::SetChildren(const std::string& ADir, TListing AListing) {
  TNode* parent = FindNode(ADir);
  if (parent == nullptr) {
    return 0; // the tree was reset, or the parent went, while the listing ran
  }
  std::vector<std::unique_ptr<TNode>>& children = parent->Children;
  std::vector<std::unique_ptr<TNode>>& names = AListing.FNodes;
  // Rows and names are in the same order: one pass over both tells the rows that stay (and
  // keep their node), the rows that go and the names that come, and how many runs they make.
  enum class TStep : uint8_t { Keep, Go, Come };
  std::vector<TStep> steps;
  steps.reserve(children.size() + names.size());
  size_t runs = 0;
  // Counts stretches of equal Go or Come steps: Go, Go, Come, Keep, Come makes three runs, each
  // costing about one pair of model signals.
  const auto step = [&](TStep AStep) {
    if (AStep != TStep::Keep && (steps.empty() || steps.back() != AStep)) {
      ++runs;
    }
    steps.push_back(AStep);
  };
  // Rows a, b, d against names a, c, d give Keep a, Go b, Come c, Keep d. A placeholder has no
  // place in the order and goes at once, which clears an earlier failure.
  for (size_t row = 0, name = 0; row < children.size() || name < names.size();) {
    const TNode* child = row < children.size() ? children[row].get() : nullptr;
    const TNode* next = name < names.size() ? names[name].get() : nullptr;
    if (child != nullptr && next != nullptr && !child->Placeholder && child->Name == next->Name) {
      step(TStep::Keep);
      ++row;
      ++name;
    } else if (child != nullptr &&
               (next == nullptr || child->Placeholder || NameBefore(*child, *next))) {
      step(TStep::Go);
      ++row;
    } else {
      step(TStep::Come);
      ++name;
    }
  }

  if (runs > CIMaxRunsPerListing) {
    // Everything out, then everything in: the nodes that stay keep what was listed below them.
    std::vector<std::unique_ptr<TNode>> old;
    if (!children.empty()) {
      // Qt drops the persistent indexes of these rows and of what lies below them, so views forget
      // their state there even though the nodes live on in old.
      beginRemoveRows(IndexOf(parent), 0, static_cast<int>(children.size()) - 1);
      old = std::move(children);
      children.clear();
      endRemoveRows();
    }
    std::vector<std::unique_ptr<TNode>> rows;
    rows.reserve(names.size());
    size_t row = 0;
    size_t name = 0;
    // Replays the merge: row moves on for Keep and Go, name for Keep and Come. Nodes left in old
    // by a Go are destroyed with it at the end of the block.
    for (const TStep each : steps) {
      if (each == TStep::Keep) {
        rows.push_back(std::move(old[row++]));
        ++name;
      } else if (each == TStep::Go) {
        ++row;
      } else {
        rows.push_back(std::move(names[name++]));
      }
    }
    InsertRows(parent, 0, std::move(rows));
  } else {
    // Gone rows leave a run at a time, bottom up, so that the rows above keep their numbers.
    std::vector<bool> goes;
    // One flag per present row; a Come step has no row yet and gets none.
    goes.reserve(children.size());
    for (const TStep each : steps) {
      if (each != TStep::Come) {
        goes.push_back(each == TStep::Go);
      }
    }
    // With rows 1, 2 and 4 going, row 4 is removed first, then 1 and 2 in one call.
    for (int last = static_cast<int>(goes.size()) - 1; last >= 0;) {
      if (!goes[static_cast<size_t>(last)]) {
        --last;
        continue;
      }
      int first = last;
      while (first > 0 && goes[static_cast<size_t>(first - 1)]) {
        --first;
      }
      RemoveRows(parent, first, last - first + 1);
      last = first - 1;
    }
    // What stays is now the rows in order; new names go in between, a run at a time.
    int row = 0;
    // row counts positions in the live children, while name counts positions in the listing; they
    // drift apart only if a name was passed without a row, so each is moved on by its own steps.
    size_t name = 0;
    for (size_t i = 0; i < steps.size();) {
      if (steps[i] == TStep::Go) {
        ++i;
      } else if (steps[i] == TStep::Keep) {
        ++row;
        ++name;
        ++i;
      } else {
        std::vector<std::unique_ptr<TNode>> run;
        // Runs on across Go steps, whose rows have left already, so that Come, Go, Come becomes a
        // single insertion. It starts at a Come, so the run is not empty.
        for (; i < steps.size() && steps[i] != TStep::Keep; ++i) {
          if (steps[i] == TStep::Come) {
            run.push_back(std::move(names[name++]));
          }
        }
        // Read before the run is moved away; row then passes over the new rows to the next one
        // that stays.
        const int count = static_cast<int>(run.size());
        InsertRows(parent, row, std::move(run));
        row += count;
      }
    }
  }
  // Sent last, so that whoever reacts to the loaded role finds the new rows in place. A repeated
  // listing changes no state and sends nothing here.
  if (parent->State != TNode::TState::Listed) {
    parent->State = TNode::TState::Listed;
    const QModelIndex index = IndexOf(parent);
    emit dataChanged(index, index, {CLoadedRole});
  }
  return AListing.FLeftOut;
}

void TRemoteDirModel::SetFailed(const std::string& ADir) {
  TNode* parent = FindNode(ADir);
  if (parent == nullptr || parent->State == TNode::TState::Listed) {
    return; // a tree listed before keeps what it showed; the pane says what failed
  }
  parent->State = TNode::TState::Failed;
  // A folder that is not Listed can hold nothing but the placeholder of an earlier failure, which
  // is replaced so that two do not pile up.
  if (!parent->Children.empty()) {
    RemoveRows(parent, 0, static_cast<int>(parent->Children.size()));
  }
  auto placeholder = std::make_unique<TNode>();
  placeholder->Placeholder = true;
  placeholder->Shown = QStringLiteral("(could not be listed)");
  std::vector<std::unique_ptr<TNode>> nodes;
  nodes.push_back(std::move(placeholder));
  InsertRows(parent, 0, std::move(nodes));
}

QModelIndex TRemoteDirModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  const TNode* parent = NodeOf(AParent);
  if (AColumn != 0 || ARow < 0 || static_cast<size_t>(ARow) >= parent->Children.size()) {
    return {};
  }
  return createIndex(ARow, 0, parent->Children[static_cast<size_t>(ARow)].get());
}

// The root's parent is FTop, which IndexOf turns into the invalid index Qt expects for a top-level
// row.
QModelIndex TRemoteDirModel::parent(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) {
    return {};
  }
  return IndexOf(NodeOf(AIndex)->Parent);
}

int TRemoteDirModel::rowCount(const QModelIndex& AParent) const {
  if (AParent.isValid() && AParent.column() != 0) {
    return 0;
  }
  return static_cast<int>(NodeOf(AParent)->Children.size());
}

int TRemoteDirModel::columnCount(const QModelIndex&) const {
  return 1;
}

// A placeholder keeps the default state NotListed, so it has to be excluded or it would look like
// a folder to open. A folder found empty loses its expander.
bool TRemoteDirModel::hasChildren(const QModelIndex& AParent) const {
  const TNode* node = NodeOf(AParent);
  // A folder not listed yet may hold folders: it can be opened, and opening it lists it.
  return !node->Children.empty() || (!node->Placeholder && node->State == TNode::TState::NotListed);
}

QVariant TRemoteDirModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid()) {
    return {};
  }
  const TNode* node = NodeOf(AIndex);
  switch (ARole) {
  case Qt::DisplayRole:
    return node->Shown;
  case Qt::DecorationRole:
    return node->Placeholder ? QVariant() : QVariant(FFolderIcon);
  case Qt::ToolTipRole: {
    const QString tip = node->Placeholder ? QString() : RawNameTip(node->Name);
    return tip.isEmpty() ? QVariant() : QVariant(tip);
  }
  case Qt::FontRole:
    if (node->Placeholder) {
      QFont font;
      font.setItalic(true);
      return font;
    }
    return {};
  case CPathRole:
    // Handed out as bytes, not QString, so that a name that cannot be decoded still yields the
    // exact path for FindNode and the server.
    return node->Placeholder ? QVariant() : QVariant(QByteArray::fromStdString(PathOfNode(node)));
  case CLoadedRole:
    return !node->Placeholder && node->State == TNode::TState::Listed;
  case CPlaceholderRole:
    return node->Placeholder;
  default:
    return {};
  }
}

QVariant TRemoteDirModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (ASection != 0 || AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) {
    return {};
  }
  return QStringLiteral("Folders");
}

Qt::ItemFlags TRemoteDirModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) {
    return Qt::NoItemFlags;
  }
  const TNode* node = NodeOf(AIndex);
  // Enabled so it reads as normal text, but it cannot be selected, dragged or dropped on.
  if (node->Placeholder) {
    return Qt::ItemIsEnabled;
  }
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
  if (node->Parent != FTop.get()) {
    flags |= Qt::ItemIsDragEnabled; // the root has no name to land under
  }
  return flags;
}

// The second type is there for drops of local files; mimeData fills in the first alone.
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
    // The empty path is the root, which cannot be carried elsewhere.
    if (!path.empty()) {
      items.push_back({path, true, -1});
    }
  }
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(CSRemoteItemsMime), EncodeRemoteItems(items));
  return data;
}

} // namespace ostrell
