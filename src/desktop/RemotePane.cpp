/*
 * Shows the server's folders and files side by side and turns clicks, typed paths, menus and drops
 * into requests to the session. FPath is the folder in view: Navigate sets it first, then asks for
 * its files and brings it into sight in the tree, and late answers are checked against it. A
 * listing passes from FSession.Run through Prepare, on a second thread when it is long, to
 * ApplyPrepared, which puts listings into the models in order of arrival. FGeneration marks
 * listings of an earlier session as stale, FSelecting keeps the tree's own selection changes from
 * navigating, and FLastFocus decides what a deletion means.
 */
#include "desktop/RemotePane.h"

#include "desktop/Prompts.h"
#include "desktop/ShownName.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QSplitter>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <set>

namespace ostrell {

namespace {

// How many names a delete confirmation lists before it counts the rest.
constexpr int CIMaxNamesShown = 10;

// A listing of more names than this is read, converted and sorted on a thread of its own:
// 100,000 of them take the GUI thread a tenth of a second and more.
constexpr size_t CIPrepareAside = 2000;

// A remote path as the pane shows it ("/" first).
QString Shown(const std::string& APath) {
  return ShownName(RemotePath::Display(APath));
}

QString LeftOutText(size_t ACount, const std::string& ADir) {
  // The count goes in before the path, so a "%1" or "%2" in a folder's name arrives last and is
  // not taken for a place to fill.
  return QStringLiteral("%1 of the names the server listed in %2 are not shown: a name cannot be "
                        "empty, \".\" or \"..\", or hold \"/\" or \"\\\".")
      .arg(ACount)
      .arg(Shown(ADir));
}

QToolButton* ButtonFor(QAction* AAction, QWidget* AParent) {
  auto* button = new QToolButton(AParent);
  button->setDefaultAction(AAction);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The "&" marks the shortcut letter on screen and would be noise when read aloud: "&Refresh"
  // becomes "Refresh".
  button->setAccessibleName(AAction->text().remove(QLatin1Char('&')));
  return button;
}

// Addresses that are not local files are passed over, so a mixed drop gives only its local part.
// Null or no addresses gives an empty list, which callers take as nothing to upload.
QStringList LocalPaths(const QMimeData* AData) {
  QStringList paths;
  if (AData == nullptr || !AData->hasUrls()) {
    return paths;
  }
  for (const QUrl& url : AData->urls()) {
    if (url.isLocalFile()) {
      paths << url.toLocalFile();
    }
  }
  return paths;
}

} // namespace

TRemotePane::TRemotePane(TRemoteSession& ASession, IPrompts& APrompts, QWidget* AParent)
    : QWidget(AParent), FSession(ASession), FPrompts(APrompts),
      FDirModel(new TRemoteDirModel(this)), FFileModel(new TRemoteFileModel(this)),
      FPathBar(new QLineEdit(this)), FBusy(new QProgressBar(this)), FMessage(new QLabel(this)),
      FTree(new QTreeView(this)), FFiles(new QTreeView(this)),
      FRefresh(new QAction(QIcon::fromTheme(QStringLiteral("view-refresh")),
                           QStringLiteral("&Refresh"), this)),
      FNewFolder(new QAction(QIcon::fromTheme(QStringLiteral("folder-new")),
                             QStringLiteral("&New folder…"), this)),
      FDelete(new QAction(QIcon::fromTheme(QStringLiteral("edit-delete")),
                          QStringLiteral("&Delete…"), this)),
      FUp(new QAction(QIcon::fromTheme(QStringLiteral("go-up")), QStringLiteral("&Up"), this)) {
  setAccessibleName(QStringLiteral("Remote pane"));

  FRefresh->setShortcut(QKeySequence::Refresh); // F5
  FRefresh->setToolTip(QStringLiteral("List the server's folder again (F5)"));
  FNewFolder->setShortcut(QKeySequence(Qt::Key_F7));
  FNewFolder->setToolTip(QStringLiteral("Create a folder on the server (F7)"));
  FDelete->setShortcut(QKeySequence::Delete);
  // Del belongs to this pane: typed anywhere else (a path bar, the password) it must not
  // delete files on the server.
  FDelete->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FDelete->setToolTip(QStringLiteral("Delete the selected files or folder on the server (Del)"));
  FUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
  FUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FUp->setToolTip(QStringLiteral("Go to the parent folder on the server (Alt+Up)"));
  // A shortcut limited to a widget and its children works from the widget that holds the action.
  // On its button alone, Del or Alt+Up would do nothing while a list has the focus.
  addAction(FDelete);
  addAction(FUp);
  connect(FRefresh, &QAction::triggered, this, &TRemotePane::Refresh);
  connect(FNewFolder, &QAction::triggered, this, &TRemotePane::NewFolder);
  connect(FDelete, &QAction::triggered, this, &TRemotePane::DeleteSelected);
  connect(FUp, &QAction::triggered, this, [this] {
    if (!FPath.empty()) {
      Navigate(RemotePath::Parent(FPath));
    }
  });

  FPathBar->setAccessibleName(QStringLiteral("Remote path"));
  FPathBar->setPlaceholderText(QStringLiteral("/folder/on/the/server"));
  FPathBar->setToolTip(QStringLiteral("The folder on the server; type a path and press Enter"));
  connect(FPathBar, &QLineEdit::returnPressed, this, [this] {
    // The bar shows the path with its names escaped; left as shown, it stands for the path's
    // own bytes, which the escapes cannot be typed back into.
    const QString typed = FPathBar->text();
    Navigate(typed == Shown(FPath) ? FPath : RemotePath::FromUser(typed.toStdString()));
  });

  FBusy->setAccessibleName(QStringLiteral("Remote busy indicator"));
  // An empty range makes Qt show a moving bar without a percentage, as the length of the wait is
  // unknown.
  FBusy->setRange(0, 0);
  FBusy->setTextVisible(false);
  FBusy->setMaximumWidth(FBusy->fontMetrics().horizontalAdvance(QStringLiteral("MMMMMMMM")));
  FBusy->setToolTip(QStringLiteral("Waiting for the server"));
  FBusy->hide();

  FMessage->setAccessibleName(QStringLiteral("Remote message"));
  FMessage->setWordWrap(true);
  // A name in a message is never markup.
  FMessage->setTextFormat(Qt::PlainText);
  FMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FMessage->hide();

  FTree->setAccessibleName(QStringLiteral("Remote folders"));
  FTree->setModel(FDirModel);
  FTree->setHeaderHidden(true);
  FTree->setUniformRowHeights(true); // a folder of 100,000 folders is laid out without a look
                                     // at each row
  FTree->setSelectionMode(QAbstractItemView::SingleSelection);
  FTree->setDragEnabled(true);
  FTree->setAcceptDrops(true);
  FTree->setDragDropMode(QAbstractItemView::DragDrop);
  FTree->setDefaultDropAction(Qt::CopyAction);
  FTree->setContextMenuPolicy(Qt::CustomContextMenu);
  // Covers a folder never listed and one whose listing failed, so closing and opening a failed
  // folder tries again.
  connect(FTree, &QTreeView::expanded, this, [this](const QModelIndex& AIndex) {
    if (!TRemoteDirModel::IsLoaded(AIndex)) {
      ListDirs(TRemoteDirModel::PathOf(AIndex));
    }
  });
  // Must come after setModel, which gives the view a new selection model; a connection to the
  // earlier one would stay silent. Arrow keys and clicks both arrive here, while changes made
  // under FSelecting are passed over.
  connect(FTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& ACurrent) {
            if (FSelecting || !ACurrent.isValid() ||
                ACurrent.data(TRemoteDirModel::CPlaceholderRole).toBool()) {
              return;
            }
            Navigate(TRemoteDirModel::PathOf(ACurrent));
          });
  connect(FTree, &QTreeView::customContextMenuRequested, this,
          [this](const QPoint& APosition) { ShowContextMenu(FTree, APosition); });

  FFiles->setAccessibleName(QStringLiteral("Remote files"));
  FFiles->setModel(FFileModel);
  FFiles->setRootIsDecorated(false);
  FFiles->setUniformRowHeights(true); // what keeps 10,000 rows cheap
  FFiles->setSortingEnabled(true);
  // Sets the header's arrow and the model's order together. ListFiles reads that order back from
  // the model, so that listings arrive already sorted.
  FFiles->sortByColumn(TRemoteFileModel::cName, Qt::AscendingOrder);
  FFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FFiles->setDragEnabled(true);
  FFiles->setAcceptDrops(true);
  FFiles->setDragDropMode(QAbstractItemView::DragDrop);
  FFiles->setDefaultDropAction(Qt::CopyAction);
  FFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  FFiles->header()->setStretchLastSection(false);
  FFiles->header()->setSectionResizeMode(TRemoteFileModel::cName, QHeaderView::Stretch);
  FFiles->header()->setSectionResizeMode(TRemoteFileModel::cSize, QHeaderView::ResizeToContents);
  // Sized from the rows in view, not from all 10,000 of a large folder.
  FFiles->header()->setResizeContentsPrecision(0);
  connect(FFiles, &QTreeView::customContextMenuRequested, this,
          [this](const QPoint& APosition) { ShowContextMenu(FFiles, APosition); });

  // Focus changes reach the view itself, but drags and drops reach its viewport, so the filter has
  // to sit on both.
  for (QTreeView* view : {FTree, FFiles}) {
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
  }

  auto* bar = new QHBoxLayout;
  bar->addWidget(ButtonFor(FUp, this));
  bar->addWidget(FPathBar, 1);
  bar->addWidget(FBusy);
  // Kept for SetDownloadAction, which puts its button into this row later.
  FBar = bar;
  bar->addWidget(ButtonFor(FRefresh, this));
  bar->addWidget(ButtonFor(FNewFolder, this));
  bar->addWidget(ButtonFor(FDelete, this));

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->addWidget(FTree);
  split->addWidget(FFiles);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  split->setChildrenCollapsible(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(FMessage);
  layout->addWidget(split, 1);

  setTabOrder(FPathBar, FTree);
  setTabOrder(FTree, FFiles);

  FPrepareThread.setMaxThreadCount(1); // one listing after the other, in order

  connect(&FSession, &TRemoteSession::StateChanged, this, &TRemotePane::SessionChanged);
  connect(&FSession, &TRemoteSession::BusyChanged, this, &TRemotePane::UpdateBusy);
  // The session may be connected already, and then no signal would come; this call brings the pane
  // into line with it. It needs the models and widgets above to be in place.
  SessionChanged();
}

TRemotePane::~TRemotePane() {
  // What has not started is dropped; what runs is waited for (a fraction of a second).
  FPrepareThread.clear();
  // After this nothing posts to the pane any more, and Qt drops calls that were posted but not yet
  // delivered when the pane is destroyed.
  FPrepareThread.waitForDone();
}

// Meant to be called once, as each call adds a button. The action also heads the context menus
// from then on.
void TRemotePane::SetDownloadAction(QAction* AAction) {
  FDownload = AAction;
  // Right after the busy indicator: the transfer comes before the changes to the server.
  FBar->insertWidget(FBar->indexOf(FBusy) + 1, ButtonFor(AAction, this));
}

// A label counts as visible only while its window is shown too, so this is empty for a pane that
// is not on screen.
QString TRemotePane::Message() const {
  return FMessage->isVisible() ? FMessage->text() : QString();
}

// Connecting and disconnecting each raise the generation. A listing begun in generation 3 is
// dropped after a quick reconnect to 5, even if its path is the one in view again. Other states
// leave the folders and files alone and only update the actions.
void TRemotePane::SessionChanged() {
  const TRemoteSession::TState state = FSession.State();
  if (state == TRemoteSession::TState::Connected || state == TRemoteSession::TState::Disconnected) {
    ++FGeneration;
  }
  if (state == TRemoteSession::TState::Connected) {
    ShowMessage({});
    FDirModel->Reset();
    FTree->expand(FDirModel->Root());
    Navigate("");
  } else if (state == TRemoteSession::TState::Disconnected) {
    FFileModel->Clear();
    FDirModel->Clear();
    FPath.clear();
    FPathBar->clear();
  }
  UpdateActions();
}

void TRemotePane::UpdateActions() {
  const bool connected = FSession.State() == TRemoteSession::TState::Connected;
  FRefresh->setEnabled(connected);
  FNewFolder->setEnabled(connected);
  FDelete->setEnabled(connected);
  FUp->setEnabled(connected && !FPath.empty());
  FPathBar->setEnabled(connected);
}

// FPath changes before anything is requested, since the answers are compared with it. Files of the
// same folder stay on screen while they are listed again; those of another folder go at once. The
// tree follows last and under FSelecting, so that selecting the folder there does not lead back
// here.
void TRemotePane::Navigate(const std::string& APath) {
  FPath = APath;
  FPathBar->setText(Shown(APath));
  if (FFileModel->Dir() != APath) {
    // Never another folder's files under this path.
    FFileModel->Clear();
  }
  UpdateActions();
  ListFiles(APath);
  RevealInTree(APath);
}

// Lists the files and the direct subfolders of the folder in view; levels further down keep what
// they showed.
void TRemotePane::Refresh() {
  ListFiles(FPath);
  ListDirs(FPath);
}

// The last argument tells whether the answer is still wanted, which ends once the pane shows
// another folder. It holds its own copy of the path because it is asked after this method has
// returned.
void TRemotePane::ListFiles(const std::string& APath) {
  FSession.Run(
      {TRemoteOpKind::ListFiles, APath, {}, {}, {}}, this,
      [this](TRemoteResult& AResult) {
        // Cancelled: the user ended the session, or moved on before it ran.
        if (AResult.Op.Path != FPath || AResult.Kind == TFailureKind::Cancelled) {
          return;
        }
        if (!AResult.Ok) {
          // Unlike the tree, which keeps rows it listed before, the file list is emptied on
          // failure, so that a listing that may no longer hold cannot be selected from.
          FFileModel->Clear();
          ShowFailure(QStringLiteral("Could not list the files of %1").arg(Shown(FPath)), AResult);
          return;
        }
        const size_t count = AResult.Lines.size(); // before the lines move
        // The work may run on another thread, so it gets the lines and the sort order by value and
        // touches no member. The function it returns runs on the GUI thread, and only there are
        // FGeneration, FPath and the model used.
        Prepare(count,
                [this, generation = FGeneration, path = AResult.Op.Path,
                 items = std::move(AResult.Lines), column = FFileModel->SortColumn(),
                 order = FFileModel->SortOrder()]() -> std::function<void()> {
                  const auto listing = std::make_shared<TRemoteFileModel::TListing>(
                      TRemoteFileModel::Prepare(items, column, order));
                  return [this, generation, path, listing] {
                    if (generation != FGeneration || path != FPath) {
                      return; // another session, or another folder by now
                    }
                    const size_t leftOut = FFileModel->SetListing(path, std::move(*listing));
                    // A complete listing also clears the message left by an earlier failure.
                    ShowMessage(leftOut == 0 ? QString() : LeftOutText(leftOut, path));
                  };
                });
      },
      [this, APath] { return APath == FPath; });
}

// AThen runs only once the new rows are in the tree, and not at all after a failure, a
// cancellation or a change of session. The answer is not compared with FPath, as the tree holds
// many folders besides the one in view; SetChildren ignores a folder that has gone.
void TRemotePane::ListDirs(const std::string& APath, std::function<void()> AThen) {
  FSession.Run(
      {TRemoteOpKind::ListDirs, APath, {}, {}, {}}, this,
      [this, AThen = std::move(AThen)](TRemoteResult& AResult) {
        if (AResult.Kind == TFailureKind::Cancelled) {
          // The folder stays as it was and gets no failure row, so opening it later asks again.
          return;
        }
        if (!AResult.Ok) {
          FDirModel->SetFailed(AResult.Op.Path);
          ShowFailure(
              QStringLiteral("Could not list the folders of %1").arg(Shown(AResult.Op.Path)),
              AResult);
          return;
        }
        const size_t count = AResult.Lines.size(); // before the lines move
        Prepare(count,
                [this, generation = FGeneration, path = AResult.Op.Path,
                 names = std::move(AResult.Lines), AThen]() -> std::function<void()> {
                  // Shared because std::function must be copyable and this listing can only be
                  // moved.
                  const auto listing =
                      std::make_shared<TRemoteDirModel::TListing>(TRemoteDirModel::Prepare(names));
                  return [this, generation, path, listing, AThen] {
                    if (generation != FGeneration) {
                      return;
                    }
                    // Rows that go may take the tree's current row with them: that moves
                    // the tree's selection, not the pane.
                    const bool wasCurrent = TRemoteDirModel::PathOf(FTree->currentIndex()) == FPath;
                    FSelecting = true;
                    const size_t leftOut = FDirModel->SetChildren(path, std::move(*listing));
                    FSelecting = false;
                    // Brings the selection back when the folder in view was taken out and put in
                    // again. If it is really gone, SelectInTree finds nothing and leaves the tree
                    // as it is.
                    if (wasCurrent && TRemoteDirModel::PathOf(FTree->currentIndex()) != FPath) {
                      SelectInTree(FPath);
                    }
                    if (leftOut > 0) {
                      ShowMessage(LeftOutText(leftOut, path));
                    }
                    if (AThen) {
                      AThen();
                    }
                  };
                });
      });
}

// The job takes its place in the queue before any work is done, which keeps the order of arrival.
// If 50,000 names come first and 10 names next, the short listing is ready at once but waits until
// the long one is in.
void TRemotePane::Prepare(size_t ACount, std::function<std::function<void()>()> AWork) {
  const auto job = std::make_shared<TPreparing>();
  FPreparing.push_back(job);
  // Up to 2000 names are prepared right here; from 2001 on the thread does it.
  if (ACount <= CIPrepareAside) {
    job->Apply = AWork();
    job->Ready = true;
    ApplyPrepared();
    return;
  }
  UpdateBusy();
  // The thread runs the work and nothing else. The job is filled in by the posted call, back on
  // the GUI thread, so neither the job nor the queue needs a lock.
  FPrepareThread.start([this, job, work = std::move(AWork)] {
    std::function<void()> apply = work();
    // The pane waits for this thread before it goes, so it is there to be posted to.
    QMetaObject::invokeMethod(
        this,
        [this, job, apply = std::move(apply)]() mutable {
          job->Apply = std::move(apply);
          job->Ready = true;
          ApplyPrepared();
        },
        Qt::QueuedConnection);
  });
}

void TRemotePane::ApplyPrepared() {
  while (!FPreparing.empty() && FPreparing.front()->Ready) {
    const std::shared_ptr<TPreparing> job = FPreparing.front();
    // Taken off before it is applied: Apply may lead to Prepare and from there back into this
    // method, which would otherwise find the same job in front and apply it twice.
    FPreparing.pop_front();
    job->Apply(); // may prepare the next listing, which then waits its turn behind the rest
  }
  UpdateBusy();
}

void TRemotePane::UpdateBusy() {
  FBusy->setVisible(Busy());
}

// Goes down from the root as far as the tree knows the path. For "a/b" it looks for "a", then for
// "a/b"; if "a" was not listed yet, it selects "a", lists it and starts again when the rows are
// in. Each restart has one more level listed, and a level that is listed but lacks the next name
// ends the search, so it cannot go on for ever.
void TRemotePane::RevealInTree(const std::string& APath) {
  // The deepest level the tree holds, and whether the next one still has to be listed.
  std::string reached;
  size_t start = 0;
  while (reached != APath) {
    const size_t slash = APath.find('/', start);
    const std::string next = APath.substr(0, slash);
    if (!FDirModel->Find(next).isValid()) {
      if (!TRemoteDirModel::IsLoaded(FDirModel->Find(reached))) {
        ListDirs(reached, [this, APath] {
          if (APath == FPath) {
            RevealInTree(APath);
          }
        });
      }
      // Listed, and not there: the file listing says why the path does not exist.
      SelectInTree(reached);
      return;
    }
    reached = next;
    start = slash == std::string::npos ? APath.size() : slash + 1;
  }
  SelectInTree(APath);
  // The open folder shows what it holds, as a file manager's tree does.
  const auto expand = [this, APath] {
    // Looked up by path when it runs, since an index taken before the listing could be out of date
    // by then.
    if (const QModelIndex index = FDirModel->Find(APath); index.isValid()) {
      FTree->expand(index);
    }
  };
  // A folder that is not loaded is listed first and expanded after. Expanding it first would make
  // the expanded handler ask for the same listing as well.
  if (TRemoteDirModel::IsLoaded(FDirModel->Find(APath))) {
    expand();
  } else {
    ListDirs(APath, expand);
  }
}

// Does nothing for a path the tree does not hold. The folders above the found one must be listed
// already, so expanding them sends no request.
void TRemotePane::SelectInTree(const std::string& APath) {
  const QModelIndex index = FDirModel->Find(APath);
  if (!index.isValid()) {
    return;
  }
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
    FTree->expand(up);
  }
  FSelecting = true;
  FTree->setCurrentIndex(index);
  FSelecting = false;
  FTree->scrollTo(index);
}

void TRemotePane::NewFolder() {
  // Copied because the pane may have moved to another folder by the time the server answers; the
  // new folder and the messages about it still belong to this one.
  const std::string parent = FPath;
  const std::optional<QString> name =
      FPrompts.AskText(this, QStringLiteral("New folder"),
                       QStringLiteral("Name of the new folder in %1:").arg(Shown(parent)));
  // No value means that the question was cancelled; a name of blanks alone is treated the same
  // way. Blanks around a name are cut off.
  if (!name || name->trimmed().isEmpty()) {
    return;
  }
  const std::string dirName = name->trimmed().toStdString();
  FSession.Run(
      {TRemoteOpKind::CreateDir, parent, dirName, {}, {}}, this,
      [this, parent, dirName](const TRemoteResult& AResult) {
        if (!AResult.Ok) {
          ShowFailure(
              QStringLiteral("Could not create %1").arg(Shown(RemotePath::Join(parent, dirName))),
              AResult);
          return;
        }
        ShowMessage({});
        // The parent is listed again instead of adding a row by hand, so the new folder comes in
        // at its sorted place under the name the server gives it.
        ListDirs(parent, [this, parent] {
          if (const QModelIndex index = FDirModel->Find(parent); index.isValid()) {
            FTree->expand(index);
          }
        });
      });
}

// Goes by the view that last had the focus and not by the one that has it now, since a click on a
// button may take it away. The tree gives one folder at most and never the root, whose path is
// empty. If neither view had the focus yet, the file selection counts.
std::vector<TRemoteItem> TRemotePane::SelectedItems() const {
  std::vector<TRemoteItem> items;
  if (FLastFocus == FTree) {
    const QModelIndex current = FTree->currentIndex();
    if (current.isValid() && !current.data(TRemoteDirModel::CPlaceholderRole).toBool() &&
        !TRemoteDirModel::PathOf(current).empty()) {
      items.push_back({TRemoteDirModel::PathOf(current), true, -1});
    }
    return items;
  }
  for (const QModelIndex& index : FFiles->selectionModel()->selectedRows()) {
    items.push_back(FFileModel->Item(index.row()));
  }
  return items;
}

void TRemotePane::DeleteSelected() {
  if (FSession.State() != TRemoteSession::TState::Connected) {
    return;
  }
  const std::vector<TRemoteItem> items = SelectedItems();
  if (items.empty()) {
    ShowMessage(QStringLiteral("Select the files or the folder to delete first."));
    return;
  }
  // SelectedItems returns either a single folder or files alone, so the first item tells which
  // case this is.
  if (items.front().IsDirectory) {
    const std::string path = items.front().Path;
    const QString shown = Shown(path);
    if (!FPrompts.Confirm(this, QStringLiteral("Delete folder"),
                          QStringLiteral("Delete the folder %1 on the server?\n\nOnly an empty "
                                         "folder can be deleted.")
                              .arg(shown))) {
      return;
    }
    const std::string parent = RemotePath::Parent(path);
    FSession.Run({TRemoteOpKind::DeleteDir, parent, RemotePath::Name(path), {}, {}}, this,
                 [this, parent, path, shown](const TRemoteResult& AResult) {
                   if (!AResult.Ok) {
                     ShowFailure(QStringLiteral("Could not delete %1").arg(shown), AResult);
                     return;
                   }
                   ShowMessage({});
                   // The "/" keeps siblings apart: deleting "a/b" leaves "a/b/c" without a folder,
                   // but "a/bc" begins with the same letters and stays.
                   if (FPath == path || FPath.rfind(path + "/", 0) == 0) {
                     Navigate(parent);
                   }
                   // Needed even after Navigate, which does not list a parent the tree has loaded
                   // already; the deleted folder would stay in view.
                   ListDirs(parent);
                 });
    return;
  }
  // The file list shows one folder at a time, so the first item's parent holds for all of them.
  const std::string dir = RemotePath::Parent(items.front().Path);
  TStrings names;
  QStringList shownNames;
  for (const TRemoteItem& item : items) {
    names.push_back(RemotePath::Name(item.Path));
    if (shownNames.size() < CIMaxNamesShown) {
      shownNames << ShownName(names.back());
    }
  }
  QString list = shownNames.join(QLatin1Char('\n'));
  // With 13 files the question shows ten names and "… and 3 more". All 13 names go to the server,
  // as it sent them and not as shown.
  if (static_cast<int>(names.size()) > CIMaxNamesShown) {
    list += QStringLiteral("\n… and %1 more").arg(names.size() - CIMaxNamesShown);
  }
  const QString where = Shown(dir);
  // Path and list are put in by one call, which fills both places in a single pass, so a "%" and a
  // digit in a file's name stay as they are.
  const QString question =
      names.size() == 1
          ? QStringLiteral("Delete this file from %1 on the server?\n\n%2").arg(where, list)
          : QStringLiteral("Delete these %1 files from %2 on the server?\n\n%3")
                .arg(names.size())
                .arg(where, list);
  if (!FPrompts.Confirm(this, QStringLiteral("Delete files"), question)) {
    return;
  }
  FSession.Run({TRemoteOpKind::DeleteFiles, dir, {}, names, {}}, this,
               [this, dir, where](const TRemoteResult& AResult) {
                 if (!AResult.Ok) {
                   ShowFailure(QStringLiteral("Could not delete every file in %1").arg(where),
                               AResult);
                 } else {
                   ShowMessage({});
                 }
                 // Some may have gone even when others could not.
                 if (dir == FPath) {
                   ListFiles(dir);
                 }
               });
}

// ADone gets either the names or no value with the reason. No value means unknown and must not be
// read as an empty folder. A cancelled request ends there too, so the caller still hears of it.
void TRemotePane::FileNames(const std::string& ADir, TNamesDone ADone) {
  // Asked afresh even when the list shows ADir: the answer decides what gets overwritten.
  FSession.Run({TRemoteOpKind::ListFiles, ADir, {}, {}, {}}, this,
               [ADone = std::move(ADone)](const TRemoteResult& AResult) {
                 if (!AResult.Ok && AResult.Kind != TFailureKind::Refused) {
                   ADone(std::nullopt, QStringLiteral("%1: %2").arg(FailureWords(AResult.Kind),
                                                                    OneLine(AResult.Error)));
                   return;
                 }
                 // A folder the server refuses to list (one that does not exist yet)
                 // holds nothing to overwrite.
                 std::set<std::string> names;
                 for (const std::string& item : AResult.Lines) {
                   names.insert(ParseFileItem(item).Name);
                 }
                 ADone(names, {});
               });
}

// An empty text hides the label, which gives its space back to the lists.
void TRemotePane::ShowMessage(const QString& AText) {
  FMessage->setText(AText);
  FMessage->setVisible(!AText.isEmpty());
}

// The three parts are filled in at once, so a "%2" in a path or in the server's answer is not
// replaced by another part.
void TRemotePane::ShowFailure(const QString& AWhat, const TRemoteResult& AResult) {
  ShowMessage(
      QStringLiteral("%1: %2: %3").arg(AWhat, FailureWords(AResult.Kind), OneLine(AResult.Error)));
}

// A folder under the pointer in the tree is the target. Empty space, a failure row and the file
// list stand for the folder in view. APosition is relative to the viewport, as indexAt expects,
// and "" is a valid answer: the root.
std::string TRemotePane::DropTarget(QObject* AView, const QPoint& APosition) const {
  if (AView == FTree->viewport()) {
    const QModelIndex index = FTree->indexAt(APosition);
    if (index.isValid() && !index.data(TRemoteDirModel::CPlaceholderRole).toBool()) {
      return TRemoteDirModel::PathOf(index);
    }
  }
  return FPath;
}

// Returning true keeps a drag or drop from the view, whose own handling would judge it by the
// model's formats and flags. Focus changes are only noted and go on to the view.
bool TRemotePane::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::FocusIn && (AWatched == FTree || AWatched == FFiles)) {
    FLastFocus = static_cast<QWidget*>(AWatched);
  }
  const bool viewport = AWatched == FTree->viewport() || AWatched == FFiles->viewport();
  if (!viewport) {
    return QWidget::eventFilter(AWatched, AEvent);
  }
  const bool connected = FSession.State() == TRemoteSession::TState::Connected;
  switch (AEvent->type()) {
  case QEvent::DragEnter:
  case QEvent::DragMove: {
    // An enter event is a kind of move event in Qt, so one cast serves both.
    auto* drag = static_cast<QDragMoveEvent*>(AEvent);
    // Only local files go up; the pane's own items would only be copied onto themselves.
    if (connected && !LocalPaths(drag->mimeData()).isEmpty()) {
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
    } else {
      drag->ignore();
    }
    return true;
  }
  case QEvent::Drop: {
    auto* drop = static_cast<QDropEvent*>(AEvent);
    const QStringList paths = LocalPaths(drop->mimeData());
    if (!connected || paths.isEmpty()) {
      drop->ignore();
      return true;
    }
    // Set to copy whatever was proposed: after a move the program the files came from may delete
    // its originals.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    // The pane only announces the drop; whoever is connected to the signal does the upload.
    emit UploadDropped(paths, DropTarget(AWatched, drop->position().toPoint()));
    return true;
  }
  default:
    return QWidget::eventFilter(AWatched, AEvent);
  }
}

void TRemotePane::ShowContextMenu(QTreeView* AView, const QPoint& APosition) {
  // The menu's Delete works on the view that was clicked, even if the click did not give it the
  // focus.
  FLastFocus = AView;
  QMenu menu(this);
  if (FDownload != nullptr) {
    menu.addAction(FDownload);
    menu.addSeparator();
  }
  menu.addAction(FRefresh);
  menu.addAction(FNewFolder);
  menu.addAction(FDelete);
  menu.exec(AView->viewport()->mapToGlobal(APosition));
}

} // namespace ostrell
