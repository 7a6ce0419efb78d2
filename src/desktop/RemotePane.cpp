#include "desktop/RemotePane.h"

#include "desktop/Prompts.h"
#include "desktop/ShownName.h"
#include "desktop/Words.h"
#include "ostrell/services/UploadSocket.h"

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
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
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

  // F5 and F7 act on the pane that has the focus; the window gives these two the parts
  // that have no folder of their own (the connection bar, the queue).
  FRefresh->setShortcut(QKeySequence::Refresh); // F5
  FRefresh->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FRefresh->setToolTip(QStringLiteral("List the server's folder again (F5)"));
  FNewFolder->setShortcut(QKeySequence(Qt::Key_F7));
  FNewFolder->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FNewFolder->setToolTip(QStringLiteral("Create a folder on the server (F7)"));
  FDelete->setShortcut(QKeySequence::Delete);
  // Del belongs to this pane: typed anywhere else (a path bar, the password) it must not
  // delete files on the server.
  FDelete->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FDelete->setToolTip(QStringLiteral("Delete the selected files or folder on the server (Del)"));
  FUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
  FUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FUp->setToolTip(QStringLiteral("Go to the parent folder on the server (Alt+Up)"));
  addActions({FRefresh, FNewFolder, FDelete, FUp});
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
  connect(FTree, &QTreeView::expanded, this, [this](const QModelIndex& AIndex) {
    if (!TRemoteDirModel::IsLoaded(AIndex)) {
      ListDirs(TRemoteDirModel::PathOf(AIndex));
    }
  });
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
  // A folder of the list opens as in a file manager: a double click, or Enter.
  connect(FFiles, &QTreeView::activated, this, [this](const QModelIndex& AIndex) {
    if (AIndex.isValid() && FFileModel->IsFolder(AIndex.row())) {
      Navigate(FFileModel->Item(AIndex.row()).Path);
    }
  });

  for (QTreeView* view : {FTree, FFiles}) {
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
  }

  auto* bar = new QHBoxLayout;
  bar->addWidget(ButtonFor(FUp, this));
  bar->addWidget(FPathBar, 1);
  bar->addWidget(FBusy);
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

void TRemotePane::SessionChanged() {
  const TRemoteSession::TState state = FSession.State();
  if (state == TRemoteSession::TState::Connected || state == TRemoteSession::TState::Disconnected) {
    ++FGeneration;
  }
  const std::string account =
      FSession.User() + "@" + FSession.Host() + ":" + std::to_string(FSession.Port());
  if (state == TRemoteSession::TState::Connected) {
    ShowMessage({});
    FDirModel->Reset();
    FTree->expand(FDirModel->Root());
    // Back to the folder the user was in, after a reconnect of the same account.
    Navigate(account == FLastAccount ? FLastPath : std::string());
  } else if (state == TRemoteSession::TState::Disconnected) {
    if (FDirModel->Root().isValid()) {
      FLastAccount = account;
      FLastPath = FPath;
    }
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

void TRemotePane::Navigate(const std::string& APath) {
  if (APath != FPath) {
    ShowMessage({}); // what was said was about the folder left
  }
  FPath = APath;
  FPathBar->setText(Shown(APath));
  if (FFileModel->Dir() != APath) {
    // Never another folder's entries under this path.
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

void TRemotePane::Changed(const std::set<std::string>& ADirs) {
  if (FSession.State() != TRemoteSession::TState::Connected) {
    return;
  }
  if (ADirs.count(FPath) > 0) {
    ListFiles(FPath);
  }
  // The tree shows again what it had listed of these folders; one it never opened waits
  // until it is opened.
  for (const std::string& dir : FDirModel->ListedPaths()) {
    if (ADirs.count(dir) > 0 || (dir == FPath && ADirs.count(FPath) > 0)) {
      ListDirs(dir);
    }
  }
  if (ADirs.count(FPath) > 0 && !TRemoteDirModel::IsLoaded(FDirModel->Find(FPath))) {
    ListDirs(FPath); // its folders for the list
  }
}

TRemotePane::TPlace TRemotePane::Place() const {
  TPlace place;
  for (const QModelIndex& index : FFiles->selectionModel()->selectedRows()) {
    place.Selected.push_back(FFileModel->KeyOf(index.row()));
  }
  if (const QModelIndex current = FFiles->currentIndex(); current.isValid()) {
    place.Current = FFileModel->KeyOf(current.row());
  }
  place.Scroll = FFiles->verticalScrollBar()->value();
  return place;
}

void TRemotePane::Restore(const TPlace& APlace) {
  QItemSelection selection;
  const std::vector<int> rows = FFileModel->RowsOf(APlace.Selected);
  for (size_t i = 0; i < rows.size();) {
    size_t last = i;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1) {
      ++last;
    }
    selection.select(FFileModel->index(rows[i], 0),
                     FFileModel->index(rows[last], TRemoteFileModel::cColumnCount - 1));
    i = last + 1;
  }
  if (APlace.Current) {
    const std::vector<int> current = FFileModel->RowsOf({*APlace.Current});
    if (!current.empty()) {
      FFiles->selectionModel()->setCurrentIndex(FFileModel->index(current.front(), 0),
                                                QItemSelectionModel::NoUpdate);
    }
  }
  if (!selection.isEmpty()) {
    FFiles->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  }
  FFiles->verticalScrollBar()->setValue(APlace.Scroll);
}

void TRemotePane::ApplyToList(const std::string& APath, bool AFolders,
                              TRemoteFileModel::TListing AListing) {
  // The same folder again keeps the user's place in it; another one starts at its top.
  const bool same = FFileModel->Dir() == APath && FFileModel->rowCount() > 0;
  const TPlace place = same ? Place() : TPlace{};
  if (FFileModel->Dir() != APath) {
    FLeftOutFiles = FLeftOutFolders = 0;
  }
  const size_t leftOut = AFolders ? FFileModel->SetFolders(APath, std::move(AListing))
                                  : FFileModel->SetListing(APath, std::move(AListing));
  (AFolders ? FLeftOutFolders : FLeftOutFiles) = leftOut;
  if (same) {
    Restore(place);
  }
  // A listing that came whole clears what an earlier listing had to say, not what a change
  // the user made has to.
  const size_t total = FLeftOutFiles + FLeftOutFolders;
  if (total > 0) {
    ShowMessage(LeftOutText(total, APath), true);
  } else if (FListingMessage) {
    ShowMessage({});
  }
}

void TRemotePane::ListFiles(const std::string& APath) {
  FSession.Run(
      {TRemoteOpKind::ListFiles, APath, {}, {}}, this,
      [this](TRemoteResult& AResult) {
        // Cancelled: the user ended the session, or moved on before it ran.
        if (AResult.Op.Path != FPath || AResult.Kind == TFailureKind::Cancelled) {
          return;
        }
        if (!AResult.Ok) {
          FFileModel->Clear();
          ShowFailure(QStringLiteral("Could not list the files of %1").arg(Shown(FPath)), AResult,
                      true);
          return;
        }
        const size_t count = AResult.Lines.size(); // before the lines move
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
                    ApplyToList(path, false, std::move(*listing));
                  };
                });
      },
      [this, APath] { return APath == FPath; });
}

void TRemotePane::ListDirs(const std::string& APath, std::function<void()> AThen,
                           std::function<bool()> AWanted) {
  FDirsAsked.insert(APath);
  FSession.Run(
      {TRemoteOpKind::ListDirs, APath, {}, {}}, this,
      [this, AThen = std::move(AThen)](TRemoteResult& AResult) {
        if (const auto asked = FDirsAsked.find(AResult.Op.Path); asked != FDirsAsked.end()) {
          FDirsAsked.erase(asked);
        }
        if (AResult.Kind == TFailureKind::Cancelled) {
          return;
        }
        if (!AResult.Ok) {
          FDirModel->SetFailed(AResult.Op.Path);
          if (FReveal &&
              (FReveal->Path == AResult.Op.Path ||
               FReveal->Path.rfind(AResult.Op.Path + "/", 0) == 0 || AResult.Op.Path.empty())) {
            FReveal.reset(); // the way down is closed
          }
          ShowFailure(
              QStringLiteral("Could not list the folders of %1").arg(Shown(AResult.Op.Path)),
              AResult, true);
          return;
        }
        const size_t count = AResult.Lines.size(); // before the lines move
        // The folder the list shows gets its folders from here too.
        const bool forList = AResult.Op.Path == FPath;
        Prepare(count,
                [this, generation = FGeneration, path = AResult.Op.Path,
                 names = std::move(AResult.Lines), AThen, forList,
                 column = FFileModel->SortColumn(),
                 order = FFileModel->SortOrder()]() -> std::function<void()> {
                  const auto listing =
                      std::make_shared<TRemoteDirModel::TListing>(TRemoteDirModel::Prepare(names));
                  auto folders = std::make_shared<TRemoteFileModel::TListing>();
                  if (forList) {
                    *folders = TRemoteFileModel::PrepareFolders(names, column, order);
                  }
                  return [this, generation, path, listing, folders, forList, AThen] {
                    if (generation != FGeneration) {
                      return;
                    }
                    if (forList && path == FPath) {
                      ApplyToList(path, true, std::move(*folders));
                    }
                    // Rows that go may take the tree's current row with them: that moves
                    // the tree's selection, not the pane.
                    const bool wasCurrent = TRemoteDirModel::PathOf(FTree->currentIndex()) == FPath;
                    FSelecting = true;
                    const size_t leftOut = FDirModel->SetChildren(path, std::move(*listing));
                    FSelecting = false;
                    if (wasCurrent && TRemoteDirModel::PathOf(FTree->currentIndex()) != FPath) {
                      SelectInTree(FPath);
                    }
                    if (leftOut > 0) {
                      ShowMessage(LeftOutText(leftOut, path), true);
                    }
                    if (AThen) {
                      AThen();
                    }
                    ContinueReveal();
                  };
                });
      },
      std::move(AWanted));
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

void TRemotePane::RevealInTree(const std::string& APath) {
  FReveal = TReveal{APath, false};
  ContinueReveal();
}

void TRemotePane::ContinueReveal() {
  if (!FReveal || FReveal->Path != FPath) {
    FReveal.reset(); // the user has moved on
    return;
  }
  const std::string path = FReveal->Path;
  // The deepest level the tree holds, and whether the next one still has to be listed.
  std::string reached;
  size_t start = 0;
  while (reached != path) {
    const size_t slash = path.find('/', start);
    const std::string next = path.substr(0, slash);
    if (!FDirModel->Find(next).isValid()) {
      const QModelIndex level = FDirModel->Find(reached);
      if (level.isValid() && TRemoteDirModel::IsLoaded(level)) {
        // Listed, and not there: the file listing says why the path does not exist.
        FReveal.reset();
      } else if (level.isValid() && FDirsAsked.count(reached) == 0) {
        ListDirs(reached); // its answer goes on from here
      }
      SelectInTree(reached);
      return;
    }
    reached = next;
    start = slash == std::string::npos ? path.size() : slash + 1;
  }
  SelectInTree(path);
  if (!FReveal->Listed) {
    // The folder itself is listed afresh, for the list's folders and the tree alike; a folder
    // left before its turn is listed by the tree when it is opened there.
    FReveal->Listed = true;
    if (FDirsAsked.count(path) == 0) {
      ListDirs(path, {}, [this, path] { return path == FPath; });
    }
    return;
  }
  // The open folder shows what it holds, as a file manager's tree does.
  if (const QModelIndex index = FDirModel->Find(path); TRemoteDirModel::IsLoaded(index)) {
    FTree->expand(index);
    FReveal.reset();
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
  const std::string parent = FPath;
  const std::optional<QString> name =
      FPrompts.AskText(this, QStringLiteral("New folder"),
                       QStringLiteral("Name of the new folder in %1:").arg(Shown(parent)), {});
  if (!name || name->trimmed().isEmpty()) {
    return;
  }
  const std::string dirName = name->trimmed().toStdString();
  FSession.Run(
      {TRemoteOpKind::CreateDir, parent, dirName, {}}, this,
      [this, parent, dirName](const TRemoteResult& AResult) {
        if (!AResult.Ok) {
          ShowFailure(
              QStringLiteral("Could not create %1").arg(Shown(RemotePath::Join(parent, dirName))),
              AResult);
          return;
        }
        ShowMessage({});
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

namespace {

// "a.txt", "b.txt", ... and "… and 3 more", one a line.
QString NameList(const std::vector<TRemoteItem>& AItems) {
  QStringList shown;
  for (const TRemoteItem& item : AItems) {
    if (shown.size() == CIMaxNamesShown) {
      break;
    }
    shown << ShownName(RemotePath::Name(item.Path)) +
                 (item.IsDirectory ? QStringLiteral("/") : QString());
  }
  QString list = shown.join(QLatin1Char('\n'));
  if (static_cast<int>(AItems.size()) > CIMaxNamesShown) {
    list += QStringLiteral("\n… and %1 more").arg(AItems.size() - CIMaxNamesShown);
  }
  return list;
}

// "this file", "these 3 files", "the folder", "2 folders and 1 file".
QString WhatGoes(size_t AFolders, size_t AFiles) {
  const auto count = [](size_t ACount, const char* AOne, const char* AMany) {
    return QStringLiteral("%1 %2").arg(ACount).arg(QString::fromLatin1(ACount == 1 ? AOne : AMany));
  };
  if (AFolders == 0) {
    return AFiles == 1 ? QStringLiteral("this file") : QStringLiteral("these %1 files").arg(AFiles);
  }
  if (AFiles == 0) {
    return AFolders == 1 ? QStringLiteral("this folder")
                         : QStringLiteral("these %1 folders").arg(AFolders);
  }
  return QStringLiteral("these %1 and %2")
      .arg(count(AFolders, "folder", "folders"), count(AFiles, "file", "files"));
}

} // namespace

void TRemotePane::DeleteSelected() {
  if (FSession.State() != TRemoteSession::TState::Connected) {
    return;
  }
  const std::vector<TRemoteItem> items = SelectedItems();
  if (items.empty()) {
    ShowMessage(QStringLiteral("Select the files or the folder to delete first."));
    return;
  }
  // Everything selected sits in one folder: the list's, or the tree folder's parent.
  const std::string dir = RemotePath::Parent(items.front().Path);
  const bool folders = std::any_of(items.begin(), items.end(),
                                   [](const TRemoteItem& AItem) { return AItem.IsDirectory; });
  if (folders) {
    DeleteWithFolders(dir, items);
    return;
  }
  const QString question = QStringLiteral("Delete %1 from %2 on the server?\n\n%3")
                               .arg(WhatGoes(0, items.size()), Shown(dir), NameList(items));
  if (!FPrompts.Confirm(this, QStringLiteral("Delete files"), question)) {
    return;
  }
  const auto plan = std::make_shared<TRemoteDeletion>();
  plan->Files.emplace_back(dir, TStrings{});
  for (const TRemoteItem& item : items) {
    plan->Files.back().second.push_back(RemotePath::Name(item.Path));
  }
  Delete(dir, items, plan);
}

void TRemotePane::DeleteWithFolders(const std::string& ADir,
                                    const std::vector<TRemoteItem>& AItems) {
  // How much goes is what the question has to say; the server's tree tells it.
  std::vector<std::string> folders;
  for (const TRemoteItem& item : AItems) {
    if (item.IsDirectory) {
      folders.push_back(item.Path);
    }
  }
  const auto plan = std::make_shared<TRemoteDeletion>();
  TRemoteOp walk;
  walk.Kind = TRemoteOpKind::Custom;
  walk.Path = ADir;
  walk.Work = [plan, folders](TUploadSocket& ASocket, const std::function<bool()>& AStopped) {
    *plan = PlanRemoteDeletion(ASocket, folders, AStopped);
    return true;
  };
  ShowMessage(QStringLiteral("Looking at what %1 holds…").arg(Shown(folders.front())));
  FSession.Run(std::move(walk), this, [this, ADir, AItems, plan](const TRemoteResult& AResult) {
    if (!AResult.Ok || plan->Stopped) {
      if (AResult.Kind != TFailureKind::Cancelled) {
        ShowFailure(
            QStringLiteral("Nothing was deleted: what %1 holds could not be seen").arg(Shown(ADir)),
            AResult);
      }
      return;
    }
    ShowMessage({});
    // The question is a dialog: asked from the event loop, not inside the session's answer.
    ++FQuestionsDue;
    QTimer::singleShot(0, this, [this, ADir, AItems, plan] {
      --FQuestionsDue;
      size_t pickedFolders = 0;
      for (const TRemoteItem& item : AItems) {
        if (item.IsDirectory) {
          ++pickedFolders;
        } else {
          if (plan->Files.empty() || plan->Files.back().first != ADir) {
            plan->Files.emplace_back(ADir, TStrings{});
          }
          plan->Files.back().second.push_back(RemotePath::Name(item.Path));
          ++plan->FileCount;
          plan->Bytes += item.Size > 0 ? item.Size : 0;
        }
      }
      const QString content = ContentText(plan->FileCount, plan->Bytes, plan->Folders.size());
      QString question =
          AItems.size() == 1
              ? QStringLiteral("Delete the folder %1 on the server, with everything in it?\n\n"
                               "That is %2.")
                    .arg(Shown(AItems.front().Path), content)
              : QStringLiteral("Delete %1 from %2 on the server, with everything in the "
                               "folders?\n\n%3\n\nThat is %4 in all.")
                    .arg(WhatGoes(pickedFolders, AItems.size() - pickedFolders), Shown(ADir),
                         NameList(AItems), content);
      if (!plan->Problems.empty()) {
        const TTreeNotice& first = plan->Problems.front();
        const size_t count = plan->Problems.size();
        question +=
            count == 1
                ? QStringLiteral("\n\n1 entry cannot be deleted from here (%1: %2); it stays, "
                                 "and so does the folder that holds it.")
                      .arg(Shown(first.Path), OneLine(first.Text))
                : QStringLiteral("\n\n%1 entries cannot be deleted from here (the first: %2: "
                                 "%3); they stay, and so do the folders that hold them.")
                      .arg(QString::fromStdString(Grouped(count)), Shown(first.Path),
                           OneLine(first.Text));
      }
      if (!FPrompts.Confirm(this, QStringLiteral("Delete folders"), question)) {
        return;
      }
      Delete(ADir, AItems, plan);
    });
  });
}

void TRemotePane::Delete(const std::string& ADir, const std::vector<TRemoteItem>& AItems,
                         std::shared_ptr<TRemoteDeletion> APlan) {
  const auto done = std::make_shared<TRemoteDeleted>();
  TRemoteOp op;
  op.Kind = TRemoteOpKind::Custom;
  op.Path = ADir;
  op.Work = [APlan, done](TUploadSocket& ASocket, const std::function<bool()>& AStopped) {
    *done = DeleteRemoteTree(ASocket, *APlan, AStopped);
    return done->Failures.empty();
  };
  FSession.Run(std::move(op), this, [this, ADir, AItems, done](const TRemoteResult& AResult) {
    if (AResult.Kind == TFailureKind::Cancelled && done->Failures.empty()) {
      return; // the session ended before the delete ran
    }
    if (!done->Failures.empty()) {
      const TTreeNotice& first = done->Failures.front();
      TRemoteResult failure;
      failure.Kind = first.Kind;
      failure.Error = first.Text;
      QString what = QStringLiteral("Could not delete %1").arg(Shown(first.Path));
      if (done->Failures.size() > 1) {
        what += QStringLiteral(" (and %1 more)").arg(done->Failures.size() - 1);
      }
      ShowFailure(what, failure);
    } else {
      ShowMessage({});
    }
    // Some may have gone even when others could not.
    AfterDelete(ADir, AItems);
  });
}

void TRemotePane::AfterDelete(const std::string& ADir, const std::vector<TRemoteItem>& AItems) {
  for (const TRemoteItem& item : AItems) {
    // A folder that went may have been the one shown, or one above it: the pane goes to
    // what still exists, which lists it afresh.
    if (item.IsDirectory && (FPath == item.Path || FPath.rfind(item.Path + "/", 0) == 0)) {
      const QString said = Message();
      Navigate(ADir);
      ShowMessage(said);
      return;
    }
  }
  Changed({ADir});
}

void TRemotePane::FileNames(const std::string& ADir, TNamesDone ADone) {
  // Asked afresh even when the list shows ADir: the answer decides what gets overwritten.
  FSession.Run({TRemoteOpKind::ListFiles, ADir, {}, {}}, this,
               [ADone = std::move(ADone)](const TRemoteResult& AResult) {
                 if (!AResult.Ok && AResult.Kind != TFailureKind::Refused) {
                   ADone(std::nullopt, QStringLiteral("%1: %2").arg(FailureWords(AResult.Kind),
                                                                    OneLine(AResult.Error)));
                   return;
                 }
                 // A folder the server refuses to list (one that does not exist yet)
                 // holds nothing to overwrite.
                 std::map<std::string, int64_t> files;
                 for (const std::string& item : AResult.Lines) {
                   TRemoteFile file = ParseFileItem(item);
                   files.emplace(std::move(file.Name), file.Size);
                 }
                 ADone(files, {});
               });
}

void TRemotePane::ShowMessage(const QString& AText, bool AListing) {
  FMessage->setText(AText);
  FMessage->setVisible(!AText.isEmpty());
  FListingMessage = AListing && !AText.isEmpty();
}

void TRemotePane::ShowFailure(const QString& AWhat, const TRemoteResult& AResult, bool AListing) {
  ShowMessage(
      QStringLiteral("%1: %2: %3").arg(AWhat, FailureWords(AResult.Kind), OneLine(AResult.Error)),
      AListing);
}

std::string TRemotePane::DropTarget(QObject* AView, const QPoint& APosition) const {
  if (AView == FTree->viewport()) {
    const QModelIndex index = FTree->indexAt(APosition);
    if (index.isValid() && !index.data(TRemoteDirModel::CPlaceholderRole).toBool()) {
      return TRemoteDirModel::PathOf(index);
    }
  }
  if (AView == FFiles->viewport()) {
    const QModelIndex index = FFiles->indexAt(APosition);
    if (index.isValid() && FFileModel->IsFolder(index.row())) {
      return FFileModel->Item(index.row()).Path; // into the folder dropped on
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
