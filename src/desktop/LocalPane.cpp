/*
 * Shows one folder of this computer in a tree view and makes folders, renames, opens, deletes and
 * takes drops of server items there. Navigate sets FPath, and the path bar, the model's root and
 * the file operations follow it. Refresh puts a new model under the view through MakeModel, so
 * code that keeps an index or a selection model across it holds stale objects; paths are what
 * survives. Names pass through Shown on their way to the screen, while the file operations use the
 * names as they are. Results and failures appear in the one message label, where each text
 * replaces the last.
 */
#include "desktop/LocalPane.h"

#include "desktop/Prompts.h"
#include "desktop/ShownName.h"
#include "desktop/Words.h"
#include "platform/Convert.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <set>

namespace ostrell {

namespace {

// The desktop's icon theme where there is one, the style's own icons where there is none
// (a bare X server), so that folders look like folders on both sides.
class TIconProvider final : public QFileIconProvider {
public:
  QIcon icon(const QFileInfo& AInfo) const override {
    const QIcon themed = QFileIconProvider::icon(AInfo);
    if (!themed.isNull()) {
      return themed;
    }
    return QApplication::style()->standardIcon(AInfo.isDir() ? QStyle::SP_DirIcon
                                                             : QStyle::SP_FileIcon);
  }
  using QFileIconProvider::icon;
};

// For display only: the result can hold escapes, so it must not be used as a path. The name goes
// through the file system's own encoding first, because ShownName works on bytes.
QString Shown(const QString& APath) {
  return ShownName(QFile::encodeName(APath).toStdString());
}

// Names as the server's side shows them: what would hide or reorder characters shows as an
// escape, and the name as it is shows in the tooltip.
class TNameDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Changes only the painted text. The model keeps the real name, so FModel->filePath still gives
  // a path that can be opened.
  QString displayText(const QVariant& AValue, const QLocale&) const override {
    return Shown(AValue.toString());
  }

  bool helpEvent(QHelpEvent* AEvent, QAbstractItemView* AView, const QStyleOptionViewItem& AOption,
                 const QModelIndex& AIndex) override {
    if (AEvent->type() == QEvent::ToolTip) {
      // Reads the index's data and not the painted text, so the tip starts from the unescaped
      // name. An empty tip falls through to the base class.
      const QString tip = RawNameTip(QFile::encodeName(AIndex.data().toString()).toStdString());
      if (!tip.isEmpty()) {
        QToolTip::showText(AEvent->globalPos(), tip, AView);
        return true;
      }
    }
    return QStyledItemDelegate::helpEvent(AEvent, AView, AOption, AIndex);
  }
};

// Sizes in the same units as the server's side.
class TSizeDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  // The base class fills in the model's own text first, so the override has to come after it.
  // Folders keep what the model gave them.
  void initStyleOption(QStyleOptionViewItem* AOption, const QModelIndex& AIndex) const override {
    QStyledItemDelegate::initStyleOption(AOption, AIndex);
    const auto* model = qobject_cast<const QFileSystemModel*>(AIndex.model());
    if (model != nullptr && !model->isDir(AIndex)) {
      AOption->text = QString::fromStdString(FormatBytes(model->size(AIndex)));
    }
  }
};

} // namespace

// The order matters towards the end: MakeModel needs the view, and Navigate needs the model. The
// PathChanged that Navigate emits here comes before an owner can connect to it, so an owner has to
// ask for the first folder itself.
TLocalPane::TLocalPane(const QString& APath, IPrompts& APrompts, QWidget* AParent)
    : QWidget(AParent), FPrompts(APrompts), FPathBar(new QLineEdit(this)),
      FMessage(new QLabel(this)), FView(new QTreeView(this)),
      FUp(new QAction(QIcon::fromTheme(QStringLiteral("go-up")), QStringLiteral("&Up"), this)),
      FOpen(new QAction(QIcon::fromTheme(QStringLiteral("document-open")), QStringLiteral("&Open"),
                        this)),
      FNewFolder(new QAction(QIcon::fromTheme(QStringLiteral("folder-new")),
                             QStringLiteral("&New folder…"), this)),
      FRename(new QAction(QStringLiteral("Re&name…"), this)),
      FDelete(new QAction(QIcon::fromTheme(QStringLiteral("edit-delete")),
                          QStringLiteral("&Delete"), this)),
      FRefresh(new QAction(QIcon::fromTheme(QStringLiteral("view-refresh")),
                           QStringLiteral("&Refresh"), this)) {
  setAccessibleName(QStringLiteral("Local pane"));

  FUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
  // The keys work only while the focus is within this pane, which leaves them free for use
  // elsewhere in the window.
  FUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FUp->setToolTip(QStringLiteral("Go to the parent folder on this computer (Alt+Up)"));
  FOpen->setToolTip(QStringLiteral("Open the selected files with the system's program (Enter)"));
  FNewFolder->setShortcut(QKeySequence(Qt::Key_F7));
  FNewFolder->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FNewFolder->setToolTip(QStringLiteral("Create a folder on this computer (F7)"));
  FRefresh->setShortcut(QKeySequence::Refresh);
  FRefresh->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FRefresh->setToolTip(QStringLiteral("Read this computer's folder again (F5)"));
  // Rename and delete act on the list's selection, and only while the list has the focus:
  // typed into the path bar, F2 and Del edit the path.
  FRename->setShortcut(QKeySequence(Qt::Key_F2));
  FRename->setShortcutContext(Qt::WidgetShortcut);
  FRename->setToolTip(QStringLiteral("Rename the selected file or folder (F2)"));
  FDelete->setShortcut(QKeySequence::Delete);
  FDelete->setShortcutContext(Qt::WidgetShortcut);
  FDelete->setToolTip(QStringLiteral("Move the selected files and folders to the trash, or "
                                     "delete them where there is none (Del)"));
  // A shortcut works only once its action belongs to a widget, and its context is measured from
  // that widget: the pane for these three, the list for rename and delete. FOpen has no shortcut;
  // Enter reaches the list's activated signal instead.
  addActions({FUp, FNewFolder, FRefresh});
  FView->addActions({FRename, FDelete});
  connect(FUp, &QAction::triggered, this, [this] {
    QDir dir(FPath);
    // Where cdUp fails, as it does at the root, the pane stays where it is without a message.
    if (dir.cdUp()) {
      Navigate(dir.absolutePath());
    }
  });
  connect(FOpen, &QAction::triggered, this, &TLocalPane::OpenSelected);
  connect(FNewFolder, &QAction::triggered, this, &TLocalPane::NewFolder);
  connect(FRename, &QAction::triggered, this, &TLocalPane::RenameSelected);
  connect(FDelete, &QAction::triggered, this, &TLocalPane::DeleteSelected);
  connect(FRefresh, &QAction::triggered, this, &TLocalPane::Refresh);

  FPathBar->setAccessibleName(QStringLiteral("Local path"));
  FPathBar->setToolTip(QStringLiteral("The folder on this computer; type a path and press Enter"));
  connect(FPathBar, &QLineEdit::returnPressed, this, [this] {
    // Left as shown, the bar stands for the folder itself, whose escapes cannot be typed.
    const QString typed = FPathBar->text();
    Navigate(typed == Shown(FPath) ? FPath : typed);
  });

  FMessage->setAccessibleName(QStringLiteral("Local message"));
  FMessage->setWordWrap(true);
  FMessage->setTextFormat(Qt::PlainText); // a name in a message is never markup
  FMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FMessage->hide();

  FView->setAccessibleName(QStringLiteral("Local files"));
  FView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FView->setSortingEnabled(true);
  FView->sortByColumn(0, Qt::AscendingOrder);
  FView->setUniformRowHeights(true);
  FView->setDragEnabled(true);
  FView->setAcceptDrops(true);
  FView->setDragDropMode(QAbstractItemView::DragDrop);
  FView->setDefaultDropAction(Qt::CopyAction);
  FView->setContextMenuPolicy(Qt::CustomContextMenu);
  FView->setItemDelegateForColumn(0, new TNameDelegate(FView));
  FView->setItemDelegateForColumn(1, new TSizeDelegate(FView));
  // Drag and drop events of an item view arrive at its viewport, so a filter on the view itself
  // would miss them. The filter sees them before the view can hand them to the model.
  FView->viewport()->installEventFilter(this);
  MakeModel();
  // A folder opens, a file opens with its program: a double click, or Enter.
  connect(FView, &QTreeView::activated, this, &TLocalPane::Activated);
  connect(FView, &QTreeView::customContextMenuRequested, this, [this](const QPoint& APosition) {
    QMenu menu(this);
    // The menu is built anew each time it opens, so an upload action set after construction still
    // appears in it.
    if (FUpload != nullptr) {
      menu.addAction(FUpload);
      menu.addSeparator();
    }
    menu.addActions({FOpen, FNewFolder, FRename, FDelete});
    menu.addSeparator();
    menu.addActions({FRefresh, FUp});
    // The position comes in the viewport's coordinates; mapped from the view, the menu would be
    // off by the height of the header.
    menu.exec(FView->viewport()->mapToGlobal(APosition));
  });

  auto* up = new QToolButton(this);
  up->setDefaultAction(FUp);
  up->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  up->setAccessibleName(QStringLiteral("Local up"));
  auto* bar = new QHBoxLayout;
  bar->addWidget(up);
  bar->addWidget(FPathBar, 1);
  for (QAction* action : {FRefresh, FNewFolder}) {
    auto* button = new QToolButton(this);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The name comes from the action's text without the mnemonic and the ellipsis: "&New folder…"
    // gives "Local new folder".
    button->setAccessibleName(
        QStringLiteral("Local ") +
        action->text().remove(QLatin1Char('&')).remove(QChar(0x2026)).toLower());
    bar->addWidget(button);
  }
  // Kept so that SetUploadAction can add its button after these.
  FBar = bar;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(FMessage);
  layout->addWidget(FView, 1);
  setTabOrder(FPathBar, FView);

  // When the given path is no folder, the pane starts in the home folder; that second call also
  // clears the message the first one left.
  if (!Navigate(APath)) {
    Navigate(QDir::homePath());
  }
}

// Replaces the view's model by a fresh one and sets the columns up. The view has no root folder of
// its own afterwards: the caller has to set the root index, as Navigate and Refresh do.
void TLocalPane::MakeModel() {
  auto* model = new QFileSystemModel(this);
  model->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  // Keeps the view from renaming or moving files through the model; changes go through the pane's
  // own methods with their checks.
  model->setReadOnly(true);
  // Stateless, and it has to outlive every model that uses it.
  static TIconProvider icons;
  model->setIconProvider(&icons);
  // Fetched before setModel, which gives the view a new selection model and loses sight of this
  // one. On the first call there is no old model to replace.
  QItemSelectionModel* oldSelection = FView->selectionModel();
  QFileSystemModel* oldModel = FModel;
  FModel = model;
  FView->setModel(model);
  delete oldSelection; // the view leaves the one it replaced to its owner
  if (oldModel != nullptr) {
    // Deleted from the event loop and not here, so that a signal of the old model still being
    // handled can finish.
    oldModel->deleteLater();
  }
  // A new model starts the header over.
  FView->setColumnHidden(2, true); // the type: the name and the icon tell it already
  FView->header()->setStretchLastSection(false);
  FView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  FView->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  FView->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
}

// To be called once, since each call adds a button. The action stays its owner's and has to live
// as long as the pane can show it.
void TLocalPane::SetUploadAction(QAction* AAction) {
  FUpload = AAction;
  auto* button = new QToolButton(this);
  button->setDefaultAction(AAction);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAccessibleName(QStringLiteral("Upload"));
  FBar->addWidget(button);
}

QString TLocalPane::Message() const {
  // isVisible also depends on the parents: while the window is hidden, this returns an empty
  // string even if a text is set.
  return FMessage->isVisible() ? FMessage->text() : QString();
}

// Moves the pane to another folder, or returns false and leaves it where it was, with the bar set
// back to the current folder. A link to a folder counts as a folder, and an empty path is refused.
bool TLocalPane::Navigate(const QString& APath) {
  const QFileInfo info(QDir::fromNativeSeparators(APath.trimmed()));
  if (!info.isDir()) {
    ShowMessage(QStringLiteral("%1 is no folder on this computer.").arg(Shown(APath)));
    FPathBar->setText(Shown(FPath));
    return false;
  }
  // Made absolute and clean, because Changed and Refresh compare FPath as text: "/home/u/../v/"
  // becomes "/home/v".
  FPath = QDir::cleanPath(info.absoluteFilePath());
  FPathBar->setText(Shown(FPath));
  // The model reads the folder in the background, so its entries may not be there yet when this
  // returns.
  FView->setRootIndex(FModel->setRootPath(FPath));
  // Clears the message, so a caller that wants to show one has to do so after Navigate.
  ShowMessage({});
  emit PathChanged(FPath);
  return true;
}

QStringList TLocalPane::SelectedPaths() const {
  QStringList paths;
  // selectedRows gives one index for each row whose columns are all selected, so a path does not
  // come back once per column.
  for (const QModelIndex& index : FView->selectionModel()->selectedRows()) {
    paths << FModel->filePath(index);
  }
  return paths;
}

// Reads the folder again with a new model and puts selection, current entry and scroll position
// back. They are kept as paths and a number, because the indexes go with the old model.
void TLocalPane::Refresh() {
  const QStringList selected = SelectedPaths();
  const QString current =
      FView->currentIndex().isValid() ? FModel->filePath(FView->currentIndex()) : QString();
  const int scroll = FView->verticalScrollBar()->value();
  MakeModel();
  FView->setRootIndex(FModel->setRootPath(FPath));
  // The place comes back once the folder has been read again.
  connect(
      FModel, &QFileSystemModel::directoryLoaded, this,
      [this, selected, current, scroll, model = FModel](const QString& ADir) {
        // The model differs when another Refresh came in between, and the folder differs when the
        // user has moved on; in both cases the saved place no longer applies. The captured pointer
        // is only compared, never followed.
        if (model != FModel || QDir::cleanPath(ADir) != FPath) {
          return;
        }
        QItemSelection selection;
        for (const QString& path : selected) {
          const QModelIndex index = FModel->index(path);
          // An entry that has gone has no valid index. Entries inside an expanded subfolder are
          // not selected again, only those directly in the shown folder.
          if (index.isValid() && index.parent() == FView->rootIndex()) {
            // Spans the columns from first to last, since SelectedPaths counts a row only when the
            // whole of it is selected.
            selection.select(index, index.siblingAtColumn(FModel->columnCount() - 1));
          }
        }
        FView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        if (const QModelIndex index = FModel->index(current);
            !current.isEmpty() && index.isValid()) {
          // NoUpdate moves the current entry without touching the selection just restored.
          FView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
        // Comes last, because making an entry current can scroll the view.
        FView->verticalScrollBar()->setValue(scroll);
      },
      Qt::SingleShotConnection);
}

void TLocalPane::Changed(const std::set<std::string>& ADirs) {
  // Compares whole paths byte by byte, so the set has to name folders the way FPath does:
  // "/home/u" matches, "/home/u/" does not. A change further down in a subfolder does not refresh
  // the pane.
  if (ADirs.count(QFile::encodeName(FPath).toStdString()) > 0) {
    Refresh();
  }
}

namespace {

// Why ANAME cannot be the name of a new entry of a folder; empty when it can.
QString NameProblem(const QString& AName) {
  // The texts returned here end a sentence that the caller begins, as in: Not renamed: ".." is no
  // name a file can have. Callers trim first, so a name of blanks arrives empty.
  if (AName.isEmpty() || AName == QStringLiteral(".") || AName == QStringLiteral("..")) {
    return QStringLiteral("is no name a file can have");
  }
  // With a slash the name would be a path and could lead into another folder.
  if (AName.contains(QLatin1Char('/')) || AName.contains(QChar(0))) {
    return QStringLiteral("cannot hold \"/\"");
  }
  return {};
}

} // namespace

void TLocalPane::NewFolder() {
  const std::optional<QString> typed =
      FPrompts.AskText(this, QStringLiteral("New folder"),
                       QStringLiteral("Name of the new folder in %1:").arg(Shown(FPath)), {});
  // No value means the question was cancelled, which is different from an empty name; that one
  // gets a message below.
  if (!typed) {
    return;
  }
  const QString name = typed->trimmed();
  if (const QString problem = NameProblem(name); !problem.isEmpty()) {
    ShowMessage(QStringLiteral("No folder was made: \"%1\" %2.").arg(Shown(name), problem));
    return;
  }
  const QString path = FPath + QLatin1Char('/') + name;
  // exists follows links, so a link whose target is missing counts as absent; isSymLink catches
  // that case.
  if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
    ShowMessage(QStringLiteral("%1 exists already.").arg(Shown(path)));
    return;
  }
  if (!QDir(FPath).mkdir(name)) {
    ShowMessage(QStringLiteral("Could not make the folder %1.").arg(Shown(path)));
    return;
  }
  // No refresh is needed: the model watches the folder and shows the new entry by itself.
  ShowMessage({});
}

void TLocalPane::RenameSelected() {
  const QStringList paths = SelectedPaths();
  if (paths.size() != 1) {
    ShowMessage(QStringLiteral("Select the one file or folder to rename first."));
    return;
  }
  const QFileInfo info(paths.front());
  // The question shows the escaped name, but the field starts with the real one, so that leaving
  // it alone changes nothing.
  const std::optional<QString> typed = FPrompts.AskText(
      this, QStringLiteral("Rename"), QStringLiteral("New name of %1:").arg(Shown(info.fileName())),
      info.fileName());
  // Compared before trimming: a name that ends in a blank and is left as it was is not renamed by
  // accident.
  if (!typed || *typed == info.fileName()) {
    return;
  }
  const QString name = typed->trimmed();
  if (const QString problem = NameProblem(name); !problem.isEmpty()) {
    ShowMessage(QStringLiteral("Not renamed: \"%1\" %2.").arg(Shown(name), problem));
    return;
  }
  // Built from the entry's own folder and not from FPath, because the entry may be in an expanded
  // subfolder.
  const QString target = info.absolutePath() + QLatin1Char('/') + name;
  // Never over another file: a rename that replaces is a delete nobody asked for.
  if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
    ShowMessage(QStringLiteral("Not renamed: %1 exists already.").arg(Shown(target)));
    return;
  }
  if (!QDir(info.absolutePath()).rename(info.fileName(), name)) {
    ShowMessage(QStringLiteral("Could not rename %1.").arg(Shown(paths.front())));
    return;
  }
  ShowMessage({});
}

// Hands each selected entry to the system, folders too, whereas Activated opens a folder in the
// pane. It stops at the first failure; what was opened before that stays open.
void TLocalPane::OpenSelected() {
  const QStringList paths = SelectedPaths();
  if (paths.isEmpty()) {
    ShowMessage(QStringLiteral("Select the files to open first."));
    return;
  }
  for (const QString& path : paths) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
      ShowMessage(QStringLiteral("No program of this system opens %1.").arg(Shown(path)));
      return;
    }
  }
  ShowMessage({});
}

void TLocalPane::Activated(const QModelIndex& AIndex) {
  if (!AIndex.isValid()) {
    return;
  }
  if (FModel->isDir(AIndex)) {
    Navigate(FModel->filePath(AIndex));
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(FModel->filePath(AIndex)))) {
    ShowMessage(
        QStringLiteral("No program of this system opens %1.").arg(Shown(FModel->filePath(AIndex))));
  }
}

// Tries the trash first and asks only about what cannot go there. Without a trash, the whole
// selection goes to DeleteForGood.
void TLocalPane::DeleteSelected() {
  const QStringList paths = SelectedPaths();
  if (paths.isEmpty()) {
    ShowMessage(QStringLiteral("Select the files or folders to delete first."));
    return;
  }
  const QString trash = DesktopTrash();
  if (trash.isEmpty()) {
    DeleteForGood(
        paths,
        QStringLiteral("This desktop has no trash (%1).")
            .arg(Shown(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                       QStringLiteral("/Trash"))));
    return;
  }
  // What goes to the trash can be had back: no question.
  QStringList left;
  for (const QString& path : paths) {
    if (!QFile::moveToTrash(path)) {
      left << path;
    }
  }
  if (left.isEmpty()) {
    ShowMessage(QStringLiteral("%1 moved to the trash.")
                    .arg(paths.size() == 1 ? Shown(QFileInfo(paths.front()).fileName())
                                           : QStringLiteral("%1 entries").arg(paths.size())));
    return;
  }
  // Only the entries that were refused are asked about; those already in the trash stay there even
  // if the answer is no.
  DeleteForGood(left, QStringLiteral("The trash did not take them."));
}

// Works in three steps: count what would go, ask, then delete. Nothing is removed before the
// answer, and AWhy opens the question with the reason the trash is not used.
void TLocalPane::DeleteForGood(const QStringList& APaths, const QString& AWhy) {
  // How much goes, within a bound: a question must not take minutes to ask.
  constexpr size_t CIMaxCounted = 100000;
  size_t files = 0;
  size_t folders = 0;
  int64_t bytes = 0;
  bool more = false;
  for (const QString& path : APaths) {
    const QFileInfo info(path);
    // A link counts as one file of no size, even when it leads to a folder, matching the deletion
    // below, which removes only the link.
    if (!info.isDir() || info.isSymLink()) {
      ++files;
      bytes += info.isSymLink() ? 0 : info.size();
      continue;
    }
    ++folders;
    QDirIterator walk(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    // The bound holds for the whole selection, not for each folder: once it is reached, later
    // folders add only themselves to the count.
    while (walk.hasNext() && !more) {
      walk.next();
      const QFileInfo entry = walk.fileInfo();
      if (entry.isDir() && !entry.isSymLink()) {
        ++folders;
      } else {
        ++files;
        bytes += entry.isSymLink() ? 0 : entry.size();
      }
      // Files and folders count together, so 60000 files and 40000 folders reach the bound.
      more = files + folders >= CIMaxCounted;
    }
  }
  QStringList names;
  // Keeps the question short: of 13 entries it lists ten names and then "… and 3 more".
  for (const QString& path : APaths.mid(0, 10)) {
    names << Shown(QFileInfo(path).fileName());
  }
  if (APaths.size() > 10) {
    names << QStringLiteral("… and %1 more").arg(APaths.size() - 10);
  }
  const QString question =
      QStringLiteral("%1 Delete %2 from %3 for good? This cannot be undone.\n\n%4\n\n"
                     "That is %5%6 in all.")
          .arg(AWhy,
               APaths.size() == 1 ? QStringLiteral("this entry")
                                  : QStringLiteral("these %1 entries").arg(APaths.size()),
               Shown(FPath), names.join(QLatin1Char('\n')),
               more ? QStringLiteral("more than ") : QString(), ContentText(files, bytes, folders));
  if (!FPrompts.Confirm(this, QStringLiteral("Delete for good"), question)) {
    return;
  }
  QStringList failed;
  for (const QString& path : APaths) {
    // Looked up again, since the entry may have changed while the question was open.
    const QFileInfo info(path);
    // A link goes as a link, never what it leads to.
    const bool gone =
        info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
    // A failure does not stop the rest. A folder that could not be removed may still have lost
    // part of its content.
    if (!gone) {
      failed << path;
    }
  }
  // Names the first failure and counts the others: with three failures the text ends in "(and 2
  // more)". Full success clears the message.
  ShowMessage(failed.isEmpty()
                  ? QString()
                  : QStringLiteral("Could not delete %1%2.")
                        .arg(Shown(failed.front()),
                             failed.size() > 1
                                 ? QStringLiteral(" (and %1 more)").arg(failed.size() - 1)
                                 : QString()));
}

void TLocalPane::ShowMessage(const QString& AText) {
  FMessage->setText(AText);
  // An empty text hides the label and gives its space back to the list; that is how
  // ShowMessage({}) clears it.
  FMessage->setVisible(!AText.isEmpty());
}

// Takes a position in the viewport. Over a folder's row the target is that folder; over a file or
// the empty area it is the shown folder.
QString TLocalPane::DropTarget(const QPoint& APosition) const {
  const QModelIndex index = FView->indexAt(APosition);
  if (index.isValid() && FModel->isDir(index)) {
    return FModel->filePath(index);
  }
  return FPath;
}

// Returning true ends the event here, so the view does not act on it as well. Events not handled
// here go on to the base class.
bool TLocalPane::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched != FView->viewport()) {
    return QWidget::eventFilter(AWatched, AEvent);
  }
  const QString mime = QString::fromLatin1(CSRemoteItemsMime);
  switch (AEvent->type()) {
  case QEvent::DragEnter:
  case QEvent::DragMove: {
    // Only the server's items come down here; local files dragged within the pane are
    // not moved about.
    auto* drag = static_cast<QDragMoveEvent*>(AEvent);
    // The cast above serves both cases, because a drag enter event is a kind of drag move event.
    if (drag->mimeData()->hasFormat(mime)) {
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
    } else {
      drag->ignore();
    }
    return true;
  }
  case QEvent::Drop: {
    auto* drop = static_cast<QDropEvent*>(AEvent);
    const std::vector<TRemoteItem> items = DecodeRemoteItems(drop->mimeData()->data(mime));
    // Data that yields no items, such as a drop without the server's format, is refused but still
    // counts as handled.
    if (items.empty()) {
      drop->ignore();
      return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    // The pane copies nothing itself; it passes on the items and the target folder, and whoever is
    // connected does the download.
    emit DownloadDropped(items, DropTarget(drop->position().toPoint()));
    return true;
  }
  default:
    return QWidget::eventFilter(AWatched, AEvent);
  }
}

// Gives the trash folder, or an empty string that sends DeleteSelected to the question. With the
// data location at /home/u/.local/share it looks for /home/u/.local/share/Trash. It checks at each
// call, so a trash that appears later is used.
QString DesktopTrash() {
  const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QStringLiteral("/Trash");
  // Made by a desktop that empties it; a trash this program made would only fill the disk.
  return QFileInfo(trash).isDir() ? trash : QString();
}

} // namespace ostrell
