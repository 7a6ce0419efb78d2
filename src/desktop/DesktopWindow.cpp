/*
 * Builds the main window and joins its parts around one session: the connection bar logs in, the
 * panes show the two sides, and the queue moves files between them. A selection or a drop becomes
 * a list of requests, is checked against what exists at the target, and goes to the queue; a
 * finished batch comes back as folders for a pane to show again. The queue is not owned and may be
 * null, in which case the window only browses. On the way down the session is closed first, then
 * the widgets that use it are deleted, then the members go.
 */
#include "desktop/DesktopWindow.h"

#include "app/WindowArguments.h"
#include "desktop/ConnectionBar.h"
#include "desktop/LocalPane.h"
#include "desktop/MessageLog.h"
#include "desktop/Prompts.h"
#include "desktop/QueueModel.h"
#include "desktop/QueuePane.h"
#include "desktop/RemotePane.h"
#include "desktop/RemotePath.h"
#include "desktop/SettingsDialog.h"
#include "desktop/ShownName.h"
#include "desktop/SiteManager.h"
#include "platform/Convert.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <filesystem>

namespace ostrell {

namespace {

// How long closing waits for running transfers to end after cancelling them.
constexpr int CICloseWaitMS = 2000;

// Shown in the status bar when a transfer is asked for, and as the tip of the disabled actions,
// when the window was given no queue.
const char* const CSNoQueue = "Transfers are not available in this build.";
// As LICENSE says; the packages carry its text in their copyright file.
const char* const CSLicence =
    "MIT. Copyright (c) 2026-2027 the Ostrell developers. The whole text is in "
    "/usr/share/doc/ostrell/copyright (LICENSE in the sources).";

// Adding AContent to the layout makes the box its parent, so the box deletes it. The panes
// therefore go with the central widget in the destructor.
QGroupBox* Framed(const QString& ATitle, QWidget* AContent, QWidget* AParent) {
  auto* box = new QGroupBox(ATitle, AParent);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(AContent);
  return box;
}

} // namespace

// FConnection and FRemote take *FSession while they are built, so the class must declare FSession
// before them: members are initialised in the order of declaration, not of this list.
TDesktopWindow::TDesktopWindow(TDesktopSettings& ASettings, IPasswordStore& AStore,
                               IPrompts& APrompts, ITransfers* ATransfers, QWidget* AParent)
    : QMainWindow(AParent), FSettings(ASettings), FPrompts(APrompts), FStore(AStore),
      FTransfers(ATransfers), FLog(std::make_unique<TMessageLog>()),
      FSession(std::make_unique<TRemoteSession>()),
      FConnection(new TConnectionBar(*FSession, ASettings, AStore, APrompts, this)),
      FLocal(new TLocalPane(ASettings.LocalPath(), APrompts, this)),
      FRemote(new TRemotePane(*FSession, APrompts, this)), FQueue(new TQueuePane(ATransfers, this)),
      FTotals(new QLabel(this)), FUpload(new QAction(QIcon::fromTheme(QStringLiteral("go-next")),
                                                     QStringLiteral("&Upload"), this)),
      FDownload(new QAction(QIcon::fromTheme(QStringLiteral("go-previous")),
                            QStringLiteral("&Download"), this)) {
  setAccessibleName(QStringLiteral("ostrell-desktop"));
  FSession->SetLog(FLog.get());

  FUpload->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
  FUpload->setToolTip(QStringLiteral("Upload the selected local files and folders into the "
                                     "server's folder (Ctrl+U)"));
  FDownload->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  FDownload->setToolTip(QStringLiteral("Download the selected server files or folder into the "
                                       "local folder (Ctrl+D)"));
  // The selection and the target folder are read when the action fires, so it acts on what the
  // panes show at that moment.
  connect(FUpload, &QAction::triggered, this,
          [this] { Upload(FLocal->SelectedPaths(), FRemote->Path()); });
  connect(FDownload, &QAction::triggered, this,
          [this] { Download(FRemote->SelectedItems(), FLocal->Path()); });
  // The panes and the menus share these two action objects, so enabling or disabling one in
  // UpdateTransferActions takes effect wherever it is offered.
  FLocal->SetUploadAction(FUpload);
  FRemote->SetDownloadAction(FDownload);
  // A drop ends in the same Upload and Download as the actions do, so the questions about existing
  // files apply to it as well.
  connect(FRemote, &TRemotePane::UploadDropped, this, &TDesktopWindow::Upload);
  connect(FLocal, &TLocalPane::DownloadDropped, this, &TDesktopWindow::Download);
  connect(FLocal, &TLocalPane::PathChanged, this,
          [this](const QString& APath) { FSettings.SetLocalPath(APath); });

  auto* sides = new QSplitter(Qt::Horizontal, this);
  sides->addWidget(Framed(QStringLiteral("This computer"), FLocal, sides));
  sides->addWidget(Framed(QStringLiteral("Server"), FRemote, sides));
  sides->setChildrenCollapsible(false);
  // These factors divide the room gained or lost when the window is resized; showEvent sets the
  // first sizes.
  sides->setStretchFactor(0, 2);
  sides->setStretchFactor(1, 3);
  auto* stack = new QSplitter(Qt::Vertical, this);
  stack->addWidget(sides);
  stack->addWidget(Framed(QStringLiteral("Transfers"), FQueue, stack));
  stack->setChildrenCollapsible(false);
  stack->setStretchFactor(0, 3);
  stack->setStretchFactor(1, 2);
  FSides = sides;
  FStack = stack;

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(FConnection);
  layout->addWidget(stack, 1);
  setCentralWidget(central);

  FTotals->setAccessibleName(QStringLiteral("Transfer totals"));
  statusBar()->addPermanentWidget(FTotals);
  connect(FConnection, &TConnectionBar::Notice, this,
          [this](const QString& AText) { statusBar()->showMessage(AText, 10000); });
  connect(FConnection, &TConnectionBar::SitesRequested, this, &TDesktopWindow::OpenSites);
  connect(FQueue, &TQueuePane::TotalsChanged, this, &TDesktopWindow::TotalsChanged);
  connect(FQueue, &TQueuePane::RowsChanged, this, &TDesktopWindow::TransfersEnded);

  // F5 and F7 act on the pane that has the focus; from the parts without a folder of their
  // own they act on the server's.
  for (QWidget* part : std::initializer_list<QWidget*>{FConnection, FQueue}) {
    part->addActions({FRemote->RefreshAction(), FRemote->NewFolderAction()});
  }

  FLogDock = new TMessageLogDock(*FLog, this);
  addDockWidget(Qt::BottomDockWidgetArea, FLogDock);
  connect(FLogDock, &QDockWidget::visibilityChanged, this, [this](bool AVisible) {
    // Hidden as a tab behind another dock is still shown; closed is off.
    FLog->SetEnabled(AVisible || !FLogDock->isHidden());
  });
  // Turns the log on or off directly, not by way of the dock's visibility signal, because the
  // window is not on screen yet.
  ShowLog(FSettings.MessageLogShown());

  // Tab goes through the connection bar, then the panes from left to right, then the queue.
  setTabOrder(FConnection->LastInTabOrder(), FLocal->PathBar());
  // Each call places its second widget right after its first, so the calls have to form a chain in
  // this order.
  setTabOrder(FLocal->PathBar(), FLocal->View());
  setTabOrder(FLocal->View(), FRemote->PathBar());
  setTabOrder(FRemote->PathBar(), FRemote->TreeView());
  setTabOrder(FRemote->TreeView(), FRemote->FileView());
  setTabOrder(FRemote->FileView(), FQueue->View());

  // Has to come after the dock is created, because the View menu takes the dock's own toggle and
  // clear actions.
  BuildMenus();
  if (FTransfers != nullptr) {
    // The password travels from the login to the queue and nowhere else.
    // The transfers' own requests go to the message log too.
    connect(FSession.get(), &TRemoteSession::LoggedIn, this,
            [this](const TTransferSettings& AParams) {
              // The signal's parameters are const, so the log's hook is added to a copy before the
              // queue gets them.
              TTransferSettings settings = AParams;
              settings.Trace = FLog->TraceHook();
              FTransfers->LoggedIn(settings);
            });
    FTransfers->SetLimits(FSettings.Parallel(), FSettings.AttemptCount(),
                          FSettings.AttemptIntervalMS());
    // Once per batch, the pane it changed shows it.
    FTransfers->SetOnBatchDone(
        [this](TTransferDirection ADirection, const std::set<std::string>& ADirs) {
          // An upload changes folders on the server and a download folders on this computer, so
          // the direction picks the pane. The callback holds a bare this and must not outlast the
          // window.
          if (ADirection == TTransferDirection::Upload) {
            FRemote->Changed(ADirs);
          } else {
            FLocal->Changed(ADirs);
          }
        });
  }
  // Both the title and the transfer actions depend on whether the session is connected.
  connect(FSession.get(), &TRemoteSession::StateChanged, this, [this] {
    UpdateTitle();
    UpdateTransferActions();
  });
  // The signal tells of changes only, so the state at the start is applied by hand.
  UpdateTitle();
  UpdateTransferActions();
  // At least 1000 by 700, and larger in either direction when the contents ask for it.
  resize(sizeHint().expandedTo(QSize(1000, 700)));
}

TDesktopWindow::~TDesktopWindow() {
  if (FTransfers != nullptr) {
    // Done before anything is torn down, so that a batch ending later cannot call into panes that
    // are gone.
    FTransfers->SetOnBatchDone({}); // the queue outlives the window
  }
  // The session's answers go to the panes: end it while they still exist.
  FSession->Close();
  // The panes use the session to the last event they get, and the session, a member, would
  // die before the child widgets that QWidget's destructor deletes: the panes go first. So
  // does the log's dock, which shows the log, a member too.
  delete takeCentralWidget();
  // A QObject deleted by hand leaves its parent's list of children, so QWidget's destructor does
  // not delete the dock a second time.
  delete FLogDock;
}

// Sets the splitters on the first showing only, when the layout has given them a real size. Later
// showings keep what the user has chosen.
void TDesktopWindow::showEvent(QShowEvent* AEvent) {
  QMainWindow::showEvent(AEvent);
  if (FSized) {
    return;
  }
  // The panes' size hints differ a lot; start from proportions of the room there is, and
  // let the user move the splitters from there.
  FSized = true;
  const int width = FSides->width();
  // The second part is what remains, so rounding loses no pixel: a width of 1003 gives 401 and
  // 602, while 3/5 worked out separately would give 601.
  FSides->setSizes({width * 2 / 5, width - width * 2 / 5});
  const int height = FStack->height();
  FStack->setSizes({height * 3 / 5, height - height * 3 / 5});
}

// Most entries are actions that belong to the panes, the queue or the connection bar, so their
// state and shortcut are the same in the menu as elsewhere.
void TDesktopWindow::BuildMenus() {
  QMenu* connection = menuBar()->addMenu(QStringLiteral("&Connection"));
  connection->addAction(FConnection->ConnectAction());
  connection->addAction(FConnection->ReconnectAction());
  QAction* sites =
      connection->addAction(QStringLiteral("&Sites…"), this, &TDesktopWindow::OpenSites);
  sites->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
  connection->addMenu(FConnection->RecentMenu());
  connection->addSeparator();
  QAction* settings =
      connection->addAction(QStringLiteral("&Settings…"), this, &TDesktopWindow::OpenSettings);
  settings->setShortcut(QKeySequence::Preferences);
  // The role lets Qt move the entry to the application menu on macOS; the About entry has one for
  // the same reason.
  settings->setMenuRole(QAction::PreferencesRole);
  connection->addSeparator();
  // Goes through close() and not through the application's quit, so closeEvent can ask about
  // running transfers and save the settings.
  QAction* quit = connection->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
  quit->setShortcut(QKeySequence::Quit);

  QMenu* remote = menuBar()->addMenu(QStringLiteral("&Server"));
  remote->addAction(FDownload);
  remote->addSeparator();
  remote->addAction(FRemote->RefreshAction());
  remote->addAction(FRemote->NewFolderAction());
  remote->addAction(FRemote->DeleteAction());
  remote->addAction(FRemote->UpAction());

  QMenu* local = menuBar()->addMenu(QStringLiteral("&Local"));
  local->addAction(FUpload);
  local->addSeparator();
  local->addActions({FLocal->OpenAction(), FLocal->NewFolderAction(), FLocal->RenameAction(),
                     FLocal->DeleteAction()});
  local->addSeparator();
  local->addActions({FLocal->RefreshAction(), FLocal->UpAction()});

  QMenu* queue = menuBar()->addMenu(QStringLiteral("&Transfers"));
  queue->addActions({FQueue->CancelAction(), FQueue->RetryAction(), FQueue->RemoveAction()});
  queue->addSeparator();
  queue->addActions({FQueue->ClearFinishedAction(), FQueue->CancelAllAction()});

  // Keys that take the focus to each part, in the order the tab key visits them.
  QMenu* go = menuBar()->addMenu(QStringLiteral("&Go"));
  const auto focusAction = [&](const QString& AText, const QKeySequence& AKey, QWidget* ATarget) {
    // ATarget is captured by value because the action outlives this call of the helper.
    QAction* action = go->addAction(AText, this, [ATarget] { ATarget->setFocus(); });
    action->setShortcut(AKey);
  };
  focusAction(QStringLiteral("&Server field"), QKeySequence(Qt::CTRL | Qt::Key_L),
              FConnection->ServerField());
  focusAction(QStringLiteral("&Local files"), QKeySequence(Qt::CTRL | Qt::Key_1), FLocal->View());
  focusAction(QStringLiteral("Server &folders"), QKeySequence(Qt::CTRL | Qt::Key_2),
              FRemote->TreeView());
  focusAction(QStringLiteral("Server f&iles"), QKeySequence(Qt::CTRL | Qt::Key_3),
              FRemote->FileView());
  focusAction(QStringLiteral("&Transfers"), QKeySequence(Qt::CTRL | Qt::Key_4), FQueue->View());
  focusAction(QStringLiteral("L&ocal path"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1),
              FLocal->PathBar());
  focusAction(QStringLiteral("Server &path"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2),
              FRemote->PathBar());

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  QAction* log = FLogDock->toggleViewAction();
  log->setText(QStringLiteral("&Message log"));
  log->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  // The triggered signal comes from the user's choice of the entry or its key, not from code that
  // shows or hides the dock, so this stores a deliberate choice.
  connect(log, &QAction::triggered, this, [this](bool AChecked) {
    FSettings.SetMessageLogShown(AChecked);
    FLog->SetEnabled(AChecked);
  });
  view->addActions({log, FLogDock->ClearAction()});

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  QAction* about =
      help->addAction(QStringLiteral("&About ostrell-desktop"), this, &TDesktopWindow::ShowAbout);
  about->setMenuRole(QAction::AboutRole);
}

// Keeps three things in step: the dock on screen, the recording of messages, and the setting for
// the next run.
void TDesktopWindow::ShowLog(bool AShown) {
  FLogDock->setVisible(AShown);
  FLog->SetEnabled(AShown);
  FSettings.SetMessageLogShown(AShown);
}

void TDesktopWindow::OpenSites() {
  // The dialog lives for this call only, and its connection to the bar ends with it. exec() runs
  // its own event loop, so ConnectTo can be called while the dialog is still open.
  TSiteManager sites(FProfilesFile, FStore, FPrompts, this);
  connect(&sites, &TSiteManager::ConnectRequested, FConnection, &TConnectionBar::ConnectTo);
  sites.resize(sites.sizeHint().expandedTo(QSize(720, 440)));
  sites.exec();
}

void TDesktopWindow::OpenSettings() {
  TSettingsDialog dialog(FSettings, this);
  // A dialog that is cancelled leaves the queue's limits as they are.
  if (dialog.exec() == QDialog::Accepted) {
    ApplySettings();
  }
}

void TDesktopWindow::ApplySettings() {
  if (FTransfers != nullptr) {
    // The queue has had its limits since the constructor, so changed settings must be handed to it
    // again.
    FTransfers->SetLimits(FSettings.Parallel(), FSettings.AttemptCount(),
                          FSettings.AttemptIntervalMS());
  }
  statusBar()->showMessage(QStringLiteral("Settings saved; the time-outs count from the next "
                                          "connection on."),
                           10000);
}

QString AboutText() {
  // All three values go in with one arg() call, so a percent sign in one of them is not taken for
  // a placeholder. The path is escaped because it is placed in HTML, where "&" or "<" would be
  // read as markup.
  return QStringLiteral(
             "<h3>%1</h3>"
             "<p>This computer's files and those of an Ostrell file server side by side, with "
             "a transfer queue.</p>"
             "<p>Licence: %2</p>"
             "<p>The manual: <a href=\"man:ostrell-desktop(1)\">ostrell-desktop(1)</a> "
             "(<tt>man ostrell-desktop</tt>); the command-line tool: "
             "<a href=\"man:ostrell-cli(1)\">ostrell-cli(1)</a>; the server: "
             "<a href=\"man:ostrell-server(8)\">ostrell-server(8)</a>.</p>"
             "<p>Settings: %3</p>")
      .arg(QString::fromStdString(VersionLine("ostrell-desktop")), QString::fromLatin1(CSLicence),
           DefaultSettingsFile().toHtmlEscaped());
}

void TDesktopWindow::ShowAbout() {
  QMessageBox box(QMessageBox::Information, QStringLiteral("About ostrell-desktop"), AboutText(),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::RichText);
  // Lets the user select the text and follow the links with the mouse or the keyboard.
  box.setTextInteractionFlags(Qt::TextBrowserInteraction);
  box.exec();
}

// Rebuilds the title from the session and FPercent each time instead of editing the old one.
// Connected and at 42 percent it reads "42% — user@host — ostrell-desktop".
void TDesktopWindow::UpdateTitle() {
  QString title = QStringLiteral("ostrell-desktop");
  if (FSession->State() == TRemoteSession::TState::Connected) {
    title = QStringLiteral("%1@%2 — %3")
                .arg(QString::fromStdString(FSession->User()),
                     QString::fromStdString(FSession->Host()), title);
  }
  // A negative FPercent means that there is no progress to show; 0 is shown as "0%".
  if (FPercent >= 0) {
    // The title is inserted last, so a "%1" within a user or host name is not replaced by the
    // percentage.
    title = QStringLiteral("%1% — %2").arg(FPercent).arg(title);
  }
  setWindowTitle(title);
}

void TDesktopWindow::UpdateTransferActions() {
  const bool connected = FSession->State() == TRemoteSession::TState::Connected;
  for (QAction* action : {FUpload, FDownload}) {
    // Without a queue the actions stay disabled even when connected, and their tip says why.
    action->setEnabled(connected && FTransfers != nullptr);
    if (FTransfers == nullptr) {
      action->setToolTip(QString::fromLatin1(CSNoQueue));
    }
  }
}

void TDesktopWindow::TotalsChanged(const TTransferTotals& ATotals) {
  FTotals->setText(TotalsText(ATotals));
  // Has to be set before UpdateTitle, which reads it.
  FPercent = TotalPercent(ATotals);
  UpdateTitle();
}

// Makes a new choice for each batch, starting from the setting, so one batch's choice object is
// not used for another. It is shared because both the planning and the queue get it.
std::shared_ptr<TOverwriteChoice> TDesktopWindow::NewChoice() {
  // The choice can live on in the queue after the window has gone; a QPointer turns null then,
  // where a bare this would dangle.
  const QPointer<TDesktopWindow> self(this);
  return std::make_shared<TOverwriteChoice>(
      FSettings.ExistingFiles(), [self](const TTransferRequest& AItem) {
        // A window that has gone cannot ask: nothing is replaced unasked.
        return self.isNull() ? TOverwriteAnswer::Cancel : self->FPrompts.AskOverwrite(self, AItem);
      });
}

// Works in three steps: make the requests, ask the server which files the target folder holds,
// then plan and submit from the event loop. The last two run after this method has returned, so
// what they need is copied or moved into the lambdas.
void TDesktopWindow::Upload(const QStringList& ALocalPaths, const std::string& ARemoteDir) {
  if (FTransfers == nullptr) {
    statusBar()->showMessage(QString::fromLatin1(CSNoQueue), 10000);
    return;
  }
  QStringList leftOut;
  // Paths that cannot be uploaded are collected in leftOut and reported, while the others go on.
  std::vector<TTransferRequest> requests = UploadRequests(ALocalPaths, ARemoteDir, &leftOut);
  if (!leftOut.isEmpty()) {
    statusBar()->showMessage(
        QStringLiteral("Not uploaded: %1 is not there, or its name is not UTF-8 (upload the "
                       "folder that holds it)%2")
            .arg(ShownName(QFile::encodeName(leftOut.front()).toStdString()),
                 leftOut.size() > 1 ? QStringLiteral(" (and %1 more)").arg(leftOut.size() - 1)
                                    : QString()),
        10000);
  }
  // Nothing usable was left, so the server is not asked.
  if (requests.empty()) {
    return;
  }
  const QPointer<TDesktopWindow> self(this);
  FRemote->FileNames(ARemoteDir, [self, ARemoteDir, requests = std::move(requests)](
                                     const std::optional<std::map<std::string, int64_t>>& AFiles,
                                     const QString& AError) mutable {
    // The server's answer may arrive after the window has been destroyed.
    if (self.isNull()) {
      return;
    }
    // No map means that the question failed. An empty map is a folder without files and goes on
    // normally.
    if (!AFiles) {
      // Without knowing what is there, nothing may be overwritten unasked.
      self->statusBar()->showMessage(
          QStringLiteral("Nothing was queued: what %1 holds could not be checked: %2")
              .arg(ShownName(RemotePath::Display(ARemoteDir)), AError));
      return;
    }
    // The questions open dialogs: ask them from the event loop, not from inside the
    // session's answer.
    QTimer::singleShot(0, self, [self, requests = std::move(requests), files = *AFiles]() mutable {
      // The timer has the window as its context, so this does not run once the window is gone. The
      // list of files was copied into the lambda because AFiles is only a reference handed to the
      // session's callback.
      const std::shared_ptr<TOverwriteChoice> choice = self->NewChoice();
      std::vector<TTransferRequest> planned = PlanTransfers(
          std::move(requests),
          [&](const TTransferRequest& AItem) -> std::optional<int64_t> {
            // The map holds the names within ARemoteDir only, so the target is looked up by its
            // name and not by its whole path. No value tells the plan that nothing is there;
            // otherwise it gets the existing size.
            const auto found = files.find(RemotePath::Name(AItem.Target));
            return found == files.end() ? std::nullopt : std::optional<int64_t>(found->second);
          },
          *choice);
      // The answers may have left nothing to transfer.
      if (!planned.empty() && self->FTransfers != nullptr) {
        self->FTransfers->Submit(planned, *self->FSession, choice);
        self->FQueue->Refresh();
      }
    });
  });
}

// Unlike Upload it can plan at once, because the targets are on this computer and can be examined
// without waiting for the server.
void TDesktopWindow::Download(const std::vector<TRemoteItem>& AItems, const QString& ALocalDir) {
  if (FTransfers == nullptr) {
    statusBar()->showMessage(QString::fromLatin1(CSNoQueue), 10000);
    return;
  }
  std::vector<std::string> leftOut;
  // Items whose names cannot be used here are reported through leftOut, while the others go on.
  std::vector<TTransferRequest> requests = DownloadRequests(AItems, ALocalDir, &leftOut);
  if (!leftOut.empty()) {
    statusBar()->showMessage(
        QStringLiteral("Not downloaded: %1 cannot be the name of a file here%2")
            .arg(ShownName(RemotePath::Display(leftOut.front())),
                 leftOut.size() > 1 ? QStringLiteral(" (and %1 more)").arg(leftOut.size() - 1)
                                    : QString()),
        10000);
  }
  const std::shared_ptr<TOverwriteChoice> choice = NewChoice();
  std::vector<TTransferRequest> planned = PlanTransfers(
      std::move(requests),
      [](const TTransferRequest& AItem) -> std::optional<int64_t> {
        // Whatever is there, a link that leads nowhere too, is asked about.
        std::error_code error;
        // The form with an error code does not throw. A failure other than "not found" gives a
        // type that is not a regular file, so the target counts as existing with an unknown size.
        const auto status = std::filesystem::symlink_status(AItem.Target, error);
        if (status.type() == std::filesystem::file_type::not_found) {
          return std::nullopt;
        }
        // Only a regular file has its size read. Folders, links and the rest get the largest
        // uintmax_t, which is also what file_size returns when it fails.
        const auto size = std::filesystem::is_regular_file(status)
                              ? std::filesystem::file_size(AItem.Target, error)
                              : static_cast<std::uintmax_t>(-1);
        // The plan gets one of three answers: no value for a free target, -1 for something there
        // without a usable size, or the size in bytes. A folder in the way gives -1.
        return error || size == static_cast<std::uintmax_t>(-1) ? int64_t{-1}
                                                                : static_cast<int64_t>(size);
      },
      *choice);
  if (!planned.empty()) {
    // The queue gets the same choice object that the planning used.
    FTransfers->Submit(planned, *FSession, choice);
    FQueue->Refresh();
  }
}

// Writes a line to the log for changed rows, among them those that have just started or will be
// tried again, not only those that ended.
void TDesktopWindow::TransfersEnded(const std::vector<TTransferRow>& ARows) {
  // Leaves early so that no text is put together while the log is off.
  if (!FLog->Enabled()) {
    return;
  }
  for (const TTransferRow& row : ARows) {
    const QString what = QStringLiteral("%1 %2").arg(row.Direction == TTransferDirection::Upload
                                                         ? QStringLiteral("Upload")
                                                         : QStringLiteral("Download"),
                                                     ShownName(row.Name));
    // Carries its own ": " in front, so a row without a reason ends cleanly after the state, as in
    // "Upload a.txt: skipped".
    const QString reason = row.Reason.empty() ? QString() : QStringLiteral(": ") + ReasonText(row);
    switch (row.State) {
    case TTransferState::Running:
      FLog->Add(TLogEntry::TKind::Note, what + QStringLiteral(": started"));
      break;
    case TTransferState::Completed:
      FLog->Add(
          TLogEntry::TKind::Note,
          QStringLiteral("%1: done, %2").arg(what, QString::fromStdString(FormatBytes(row.Size))));
      break;
    case TTransferState::Retrying:
      // Logged as an error although the transfer goes on, so that a failed attempt stays visible
      // even when a later one succeeds.
      FLog->Add(TLogEntry::TKind::Error, what + QStringLiteral(": attempt failed") + reason);
      break;
    case TTransferState::Failed:
      FLog->Add(TLogEntry::TKind::Error, what + QStringLiteral(": failed") + reason);
      break;
    case TTransferState::Skipped:
      FLog->Add(TLogEntry::TKind::Note, what + QStringLiteral(": skipped") + reason);
      break;
    case TTransferState::Cancelled:
      FLog->Add(TLogEntry::TKind::Note, what + QStringLiteral(": cancelled") + reason);
      break;
    // Waiting in the queue gets no line; a row is first logged when it starts or ends. With each
    // state named and no default, a compiler can warn when a new one is added.
    case TTransferState::Queued:
      break;
    }
  }
}

// Asks before running transfers are cancelled, then stores the settings and ends the session.
// Declining leaves everything as it was.
void TDesktopWindow::closeEvent(QCloseEvent* AEvent) {
  if (FTransfers != nullptr) {
    // Brings the totals up to date first, since the question depends on the number running now.
    FQueue->Refresh();
    const size_t running = FQueue->Totals().Running;
    if (running > 0) {
      if (!FPrompts.Confirm(this, QStringLiteral("Transfers running"),
                            QStringLiteral("%1 transfers have not finished. Cancel them and "
                                           "close?")
                                .arg(running))) {
        // Ignoring the event keeps the window open, and nothing has been cancelled up to here.
        AEvent->ignore();
        return;
      }
      // Waits up to 2000 ms. The window closes even when some transfers are still stopping, so a
      // stuck one cannot hold it open.
      if (!FTransfers->CancelAllAndWait(CICloseWaitMS)) {
        statusBar()->showMessage(QStringLiteral("Some transfers did not stop in time."));
      }
    }
  }
  // Has to precede Sync, which writes the settings out to the file.
  FSettings.SetLocalPath(FLocal->Path());
  FSettings.Sync();
  // The destructor calls Close again, so Close has to work on a session that is already closed.
  FSession->Close();
  AEvent->accept();
}

} // namespace ostrell
