// The window against the real ostrell-server on 127.0.0.1 (and, where the server has to
// misbehave, against the in-process fake one): connecting, listing, changing the server's
// tree, failures with their reasons, and the password's way.
#include "desktop/DesktopWindow.h"

#include "desktop/ConnectionBar.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/LocalPane.h"
#include "desktop/MessageLog.h"
#include "desktop/QueuePane.h"
#include "desktop/QueueTransfers.h"
#include "desktop/RemoteModels.h"
#include "desktop/RemotePane.h"
#include "ostrell/jobs/Profiles.h"
#include "ostrell/services/md5.h"
#include "support/FakeServer.h"
#include "support/TestCertificates.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::FindByName;
using test::RunEventsUntil;
using test::TServerProcess;

// The requests of the window's session that the message log shows, as "Command: lines".
QStringList Requests(const TMessageLog& ALog) {
  // Answers, errors and notes are passed over. A request's text starts with an arrow and a blank,
  // which mid(2) drops, so "→ FileList: DirName=docs" becomes "FileList: DirName=docs". Entries
  // that still wait to be flushed into the log are not seen, so callers run Flush() first.
  QStringList requests;
  for (int i = 0; i < ALog.rowCount(); ++i) {
    const TLogEntry& entry = ALog.Entry(i);
    if (entry.Kind == TLogEntry::TKind::Request) {
      requests << entry.Text.mid(2); // after the arrow
    }
  }
  return requests;
}

// A window with everything it borrows, on its own settings file.
class TWindowFixture : public ::testing::Test {
protected:
  // A null queue makes a window without transfers. GoogleTest builds fixtures without arguments,
  // so a derived fixture with a queue sets FTransfersOrNull in its own constructor, which runs
  // before SetUp() makes the window.
  explicit TWindowFixture(ITransfers* ATransfers = nullptr) : FTransfersOrNull(ATransfers) {}

  // All settings are in place before MakeWindow(), so the window finds them from its first moment.
  // A derived SetUp() that prepares files does so before calling this one, for the same reason.
  void SetUp() override {
    // Short limits, so that a failure shows in moments (the cancel tests set their own).
    FSettings.Qt.setValue("Network/ConnectTimeoutMS", 5000);
    FSettings.Qt.setValue("Network/ReadTimeoutMS", 5000);
    // Two at a time, and a dropped connection tried again at once.
    FSettings.Settings.SetTransfers(2, 3, 50);
    FSettings.Settings.SetLocalPath(QString::fromStdString(FLocal.Path().string()));
    MakeWindow();
  }

  // Called again in the middle of a test to play the next start of the program: settings, password
  // store and prompts stay as they are, the window is new. It is made the active window because Qt
  // gives the keyboard focus and runs shortcuts in the active window, and many tests work with
  // keys.
  void MakeWindow() {
    FWindow.reset(); // one window at a time, as in the program
    FWindow =
        std::make_unique<TDesktopWindow>(FSettings.Settings, FStore, FPrompts, FTransfersOrNull);
    FWindow->show();
    QApplication::setActiveWindow(FWindow.get());
  }

  // A missing widget is reported here by its name, which a crash or a failed comparison further on
  // would not tell. EXPECT is used because the function returns a value, and GoogleTest's ASSERT
  // macros need a void function.
  template <typename T = QWidget> T* Named(const char* AName) {
    T* widget = FindByName<T>(*FWindow, QString::fromLatin1(AName));
    EXPECT_NE(widget, nullptr) << "no widget named " << AName;
    return widget;
  }

  // Fills in the fields without connecting. The box is set in either case, so a tick left by an
  // earlier call or by an account shown before does not carry over.
  void Fill(int APort, const std::string& AUser, const std::string& APassword,
            bool ARemember = false) {
    Named<QLineEdit>("Server")->setText("127.0.0.1");
    Named<QSpinBox>("Port")->setValue(APort);
    Named<QLineEdit>("User")->setText(QString::fromStdString(AUser));
    Named<QLineEdit>("Password")->setText(QString::fromStdString(APassword));
    Named<QCheckBox>("Remember password")->setChecked(ARemember);
  }

  // Clicks Connect and waits until the session has settled one way or the other.
  TRemoteSession::TState Connect() {
    Named<QPushButton>("Connect")->click();
    // The state alone is not enough: once logged in, the session goes straight on with the first
    // listings, so it must also have stopped being busy. When the wait runs out, the caller sees
    // it in the returned state, which it compares with the one it expects.
    RunEventsUntil([&] {
      const auto state = FWindow->Session().State();
      return state != TRemoteSession::TState::Connecting && !FWindow->Session().Busy();
    });
    return FWindow->Session().State();
  }

  bool WaitIdle(int AMilliseconds = 20000) {
    // Asks the pane and not the session. The pane can still be busy sorting the names of a big
    // answer after the session has finished its request, and rows read in between would be the old
    // ones.
    return RunEventsUntil([&] { return !FWindow->Remote().Busy(); }, AMilliseconds);
  }

  QString StateText() { return Named<QLabel>("Connection state")->text(); }

  // The rows of a view as their first column shows them.
  static QStringList Rows(QTreeView* AView, const QModelIndex& AParent = {}) {
    // Reads through the view's model, so the names come in the order in which the view shows them.
    // With AParent they are the children of that tree node, without it the top level.
    QStringList rows;
    const QAbstractItemModel* model = AView->model();
    for (int i = 0; i < model->rowCount(AParent); ++i) {
      rows << model->index(i, 0, AParent).data().toString();
    }
    return rows;
  }

  // Goes from the tree's root row down to the node whose path is APath and returns the names below
  // it. A node keeps its path in UserRole + 1; the root's path is empty, so "" matches at once. A
  // path the tree does not hold gives a marker text, which cannot be mistaken for a folder without
  // subfolders.
  QStringList TreeChildren(const std::string& APath) {
    QTreeView* tree = FWindow->Remote().TreeView();
    const QAbstractItemModel* model = tree->model();
    for (QModelIndex index = model->index(0, 0); index.isValid();) {
      if (index.data(Qt::UserRole + 1).toString().toStdString() == APath) {
        return Rows(tree, index);
      }
      // Down the one branch that leads to APath.
      QModelIndex next;
      for (int i = 0; i < model->rowCount(index); ++i) {
        const std::string child =
            model->index(i, 0, index).data(Qt::UserRole + 1).toString().toStdString();
        // The slash keeps out a neighbour that merely begins alike: on the way to "docs/deep" the
        // child "docs" fits because of "docs/", a child "do" would not. Rows without a path are
        // skipped.
        if (!child.empty() && (APath == child || APath.rfind(child + "/", 0) == 0)) {
          next = model->index(i, 0, index);
        }
      }
      // When no child fitted, next is still invalid and the loop ends.
      index = next;
    }
    return {"(not in the tree)"};
  }

  // Selecting everything first makes the typed text replace the path shown. The keys are delivered
  // on return, but a listing they set off is still under way, so callers that type into the remote
  // bar wait with WaitIdle().
  void TypePath(QLineEdit* ABar, const QString& APath) {
    ABar->setFocus();
    ABar->selectAll();
    QTest::keyClicks(ABar, APath);
    QTest::keyClick(ABar, Qt::Key_Return);
  }

  test::TTempDir FLocal;
  test::TTestSettings FSettings;
  test::TMemoryPasswordStore FStore;
  test::TScriptedPrompts FPrompts;
  // Not owned. A queue that is a member of a derived fixture is destroyed before the members of
  // this base, so those fixtures reset FWindow in TearDown() while the queue still exists.
  ITransfers* FTransfersOrNull;
  // Stands last because members are destroyed in reverse order: the window goes before the
  // settings, the password store and the prompts it was given by reference.
  std::unique_ptr<TDesktopWindow> FWindow;
};

// ---- against the real server -------------------------------------------------------------

class RealServer : public TWindowFixture {
protected:
  // The tree is complete before the window exists. Its sizes come back in the totals of later
  // tests: top.bin has 2048 bytes, a.txt 5 and "b c.txt" none. If the server did not start, the
  // failed assertion here keeps GoogleTest from running the test's body.
  void SetUp() override {
    ASSERT_TRUE(FServer.Started()) << FServer.Errors();
    fs::create_directories(FServer.Root() / "docs" / "deep" / "er");
    fs::create_directories(FServer.Root() / "photos");
    test::WriteFile(FServer.Root() / "top.bin", std::string(2048, 't'));
    test::WriteFile(FServer.Root() / "docs" / "a.txt", "hello");
    test::WriteFile(FServer.Root() / "docs" / "b c.txt", "");
    TWindowFixture::SetUp();
  }

  // Waits in two steps: Connect() for the session to settle, then WaitIdle() for the pane to turn
  // the first listings into rows. Tests read the views right after this call.
  void ConnectAsUser() {
    Fill(FServer.Port(), TServerProcess::CUser, TServerProcess::CPassword);
    ASSERT_EQ(Connect(), TRemoteSession::TState::Connected) << StateText().toStdString();
    ASSERT_TRUE(WaitIdle());
  }

  // Selects the local entries with these names in the local pane.
  void SelectLocal(const QStringList& ANames) {
    QTreeView* view = Named<QTreeView>("Local files");
    // Taken from the view at each call, since refreshing the local pane gives the view another
    // model and an old pointer would be of no use.
    auto* model = static_cast<QFileSystemModel*>(view->model());
    const QString dir = QString::fromStdString(FLocal.Path().string());
    // The model reads the folder in the background.
    ASSERT_TRUE(RunEventsUntil([&] {
      return std::all_of(ANames.begin(), ANames.end(), [&](const QString& AName) {
        const QModelIndex index = model->index(dir + "/" + AName);
        // A valid index does not suffice: the entry must also lie directly in the folder the view
        // shows, or selecting it would mark nothing the user sees.
        return index.isValid() && index.parent() == view->rootIndex();
      });
    }));
    view->clearSelection();
    for (const QString& name : ANames) {
      // Select adds to what is marked, which is why the selection was cleared before the loop.
      // Rows takes the whole line, so the entry counts among the selected rows.
      view->selectionModel()->select(model->index(dir + "/" + name),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  TServerProcess FServer;
};

// Goes through the ways into a folder one after the other: typed, picked in the tree, opened from
// the list. Each step starts from where the last one ended, so their order matters; after each one
// the path, the list and the tree have to agree.
TEST_F(RealServer, ConnectsAndListsTheTreeAndTheFiles) {
  ConnectAsUser();
  EXPECT_EQ(StateText(), QStringLiteral("Connected as desk to 127.0.0.1:%1").arg(FServer.Port()));
  // The tree holds folders only, so top.bin is missing here, while the list below has it.
  EXPECT_EQ(TreeChildren(""), (QStringList{"docs", "photos"}));
  // The list shows the folder's folders first, then its files.
  QTreeView* files = Named<QTreeView>("Remote files");
  EXPECT_EQ(Rows(files), (QStringList{"docs", "photos", "top.bin"}));
  EXPECT_EQ(files->model()->index(2, 1).data().toString(), "2.0 KiB");
  EXPECT_EQ(files->model()->index(0, 1).data().toString(), ""); // a folder has no size to show
  EXPECT_EQ(Named<QLineEdit>("Remote path")->text(), "/");

  // Typed into the path bar: the list follows, and the tree opens down to it.
  TypePath(Named<QLineEdit>("Remote path"), "/docs/deep");
  ASSERT_TRUE(WaitIdle());
  // The pane's own path has no leading slash, the path bar shows one: "docs/deep" here is
  // "/docs/deep" there, and the root is an empty string against "/".
  EXPECT_EQ(FWindow->Remote().Path(), "docs/deep");
  EXPECT_EQ(Rows(files), QStringList{"er"});
  EXPECT_EQ(FWindow->Remote().Message(), "");
  EXPECT_EQ(TreeChildren("docs"), QStringList{"deep"});
  EXPECT_EQ(TreeChildren("docs/deep"), QStringList{"er"});

  // Picked in the tree.
  QTreeView* tree = Named<QTreeView>("Remote folders");
  // The inner index is the row of the root itself; docs is the first of its children.
  const QModelIndex docs = tree->model()->index(0, 0, tree->model()->index(0, 0));
  ASSERT_EQ(docs.data().toString(), "docs");
  tree->setCurrentIndex(docs);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Rows(files), (QStringList{"deep", "a.txt", "b c.txt"}));
  EXPECT_EQ(files->model()->index(2, 1).data().toString(), "0 B");

  // Sorted the other way, the folders stay on top.
  files->sortByColumn(0, Qt::DescendingOrder);
  // The two files change places, while deep keeps its row although the order is turned round.
  EXPECT_EQ(Rows(files), (QStringList{"deep", "b c.txt", "a.txt"}));
  files->sortByColumn(0, Qt::AscendingOrder);

  // F5 shows what changed on the server meanwhile, and keeps the selection.
  files->setFocus();
  files->selectionModel()->select(files->model()->index(2, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Selection and current row are two things in Qt. NoUpdate moves the current row without
  // touching the selection, so that both can be checked after the refresh.
  files->selectionModel()->setCurrentIndex(files->model()->index(2, 0),
                                           QItemSelectionModel::NoUpdate);
  // Written straight into the server's folder, so the window can learn of it only by asking again.
  test::WriteFile(FServer.Root() / "docs" / "new.txt", "x");
  fs::create_directories(FServer.Root() / "docs" / "fresh");
  QTest::keyClick(files, Qt::Key_F5);
  ASSERT_TRUE(WaitIdle());
  // "b c.txt" was on row 2 and is now on row 3 because fresh came in above it. The checks below
  // therefore go by the name of the selected row and not by its number.
  EXPECT_EQ(Rows(files), (QStringList{"deep", "fresh", "a.txt", "b c.txt", "new.txt"}));
  EXPECT_EQ(TreeChildren("docs"), (QStringList{"deep", "fresh"}));
  EXPECT_EQ(TreeChildren("docs/deep"), QStringList{"er"}); // kept what was listed below
  const QModelIndexList selected = files->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].data().toString(), "b c.txt"); // the same file, on its new row
  EXPECT_EQ(files->currentIndex().data().toString(), "b c.txt");

  // A folder of the list opens with a double click (or Enter), as in a file manager.
  emit files->activated(files->model()->index(0, 0));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FWindow->Remote().Path(), "docs/deep");
  EXPECT_EQ(Rows(files), QStringList{"er"});
  // The tree follows a folder that was opened from the list.
  EXPECT_EQ(tree->currentIndex().data().toString(), "deep");
}

// Deletes by way of the tree and of the list, with the disk, both views and the wording of the
// question checked after each step. The later steps build on the tree the earlier ones left, and
// the counts in the questions depend on it.
TEST_F(RealServer, CreatesAFolderAndDeletesFoldersWithWhatTheyHoldAfterSayingHowMuch) {
  ConnectAsUser();
  QTreeView* tree = Named<QTreeView>("Remote folders");
  QTreeView* files = Named<QTreeView>("Remote files");

  // Scripted before the key is pressed: a question that finds no answer waiting fails the test.
  FPrompts.Texts = {QStringLiteral("new folder")};
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_F7);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::is_directory(FServer.Root() / "new folder"));
  EXPECT_EQ(TreeChildren(""), (QStringList{"docs", "new folder", "photos"}));
  EXPECT_EQ(Rows(files), (QStringList{"docs", "new folder", "photos", "top.bin"}));

  // Del on the tree deletes the folder it has selected, once the user says yes.
  FWindow->Remote().Navigate("new folder");
  ASSERT_TRUE(WaitIdle());
  tree->setFocus();
  // One answer for each of the two presses of Del, used in this order.
  FPrompts.Confirms = {false, true};
  QTest::keyClick(tree, Qt::Key_Delete); // no: nothing happens
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::is_directory(FServer.Root() / "new folder"));
  QTest::keyClick(tree, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  // Three questions so far: the folder's name, the delete that was declined and the one that was
  // confirmed, which is at index 2. The folder itself counts, hence "1 folder" although it is
  // empty.
  ASSERT_EQ(FPrompts.Asked.size(), 3u);
  EXPECT_EQ(FPrompts.Asked[2], "Delete the folder /new folder on the server, with everything in "
                               "it?\n\nThat is 0 files (0 B) in 1 folder.");
  EXPECT_FALSE(fs::exists(FServer.Root() / "new folder"));
  EXPECT_EQ(TreeChildren(""), (QStringList{"docs", "photos"}));
  EXPECT_EQ(FWindow->Remote().Path(), ""); // back to what still exists

  // A folder with folders and files below goes whole; the question says how much.
  test::WriteFile(FServer.Root() / "docs" / "deep" / "er" / "c.bin", std::string(1000, 'c'));
  // Visiting docs/deep first makes the tree know what lies below docs, so the delete has to clear
  // away nodes at several levels and not just a leaf.
  FWindow->Remote().Navigate("docs/deep");
  ASSERT_TRUE(WaitIdle());
  FWindow->Remote().Navigate("docs");
  ASSERT_TRUE(WaitIdle());
  tree->setFocus();
  FPrompts.Confirms = {true};
  QTest::keyClick(tree, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  // The files are c.bin with 1000 bytes, a.txt with 5 and the empty "b c.txt", 1005 B together;
  // the folders are docs, deep and er.
  EXPECT_EQ(FPrompts.Asked.back(), "Delete the folder /docs on the server, with everything in "
                                   "it?\n\nThat is 3 files (1005 B) in 3 folders.");
  EXPECT_FALSE(fs::exists(FServer.Root() / "docs"));
  EXPECT_EQ(FWindow->Remote().Message(), "");
  // The folder shown is gone, so the pane has moved to its parent, the root.
  EXPECT_EQ(FWindow->Remote().Path(), "");
  EXPECT_EQ(TreeChildren(""), QStringList{"photos"});
  EXPECT_EQ(Rows(files), (QStringList{"photos", "top.bin"}));

  // From the list, folders and files together.
  fs::create_directories(FServer.Root() / "photos" / "keep" / "inner");
  fs::create_directories(FServer.Root() / "photos" / "also");
  test::WriteFile(FServer.Root() / "photos" / "keep" / "inner" / "k.txt", "kk");
  test::WriteFile(FServer.Root() / "photos" / "p.jpg", "jpg");
  test::WriteFile(FServer.Root() / "photos" / "q.jpg", "q");
  FWindow->Remote().Navigate("photos");
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Rows(files), (QStringList{"also", "keep", "p.jpg", "q.jpg"}));
  files->setFocus();
  // Rows 0 to 2 are also, keep and p.jpg. q.jpg stays unmarked and must survive.
  for (const int row : {0, 1, 2}) {
    files->selectionModel()->select(files->model()->index(row, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  FPrompts.Confirms = {true};
  QTest::keyClick(files, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  // The first sentence counts what was selected, the last one everything below it as well: p.jpg
  // with 3 bytes and k.txt with 2 make 5 B, and also, keep and keep/inner make 3 folders.
  EXPECT_EQ(FPrompts.Asked.back(),
            "Delete these 2 folders and 1 file from /photos on the server, with everything in "
            "the folders?\n\nalso/\nkeep/\np.jpg\n\nThat is 2 files (5 B) in 3 folders in all.");
  EXPECT_EQ(test::TreeContents(FServer.Root() / "photos"),
            (std::map<std::string, std::string>{{"q.jpg", "q"}}));
  EXPECT_EQ(FWindow->Remote().Message(), "");
  EXPECT_EQ(Rows(files), QStringList{"q.jpg"});
  EXPECT_EQ(TreeChildren("photos"), QStringList{});

  // Files alone: the question names each of them.
  FWindow->Remote().Navigate("");
  ASSERT_TRUE(WaitIdle());
  files->setFocus();
  // With docs gone, the root's list is photos on row 0 and top.bin on row 1.
  files->selectionModel()->select(files->model()->index(1, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FPrompts.Confirms = {true};
  QTest::keyClick(files, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  // A file has nothing below it, so this question carries no total.
  EXPECT_EQ(FPrompts.Asked.back(), "Delete this file from / on the server?\n\ntop.bin");
  EXPECT_FALSE(fs::exists(FServer.Root() / "top.bin"));
  EXPECT_EQ(Rows(files), QStringList{"photos"});
}

// A refusal is an answer: the list is emptied and the reason shown, but the session stays
// connected. The second path climbs above the server's root and goes out as typed, so the refusal
// is the server's own.
TEST_F(RealServer, ARefusedListingShowsItsReasonNotAnEmptyList) {
  ConnectAsUser();
  QTreeView* files = Named<QTreeView>("Remote files");
  // Shown is the part of the message the window writes; the server's words follow it and are left
  // open, apart from the check that there are some.
  const struct {
    const char* Typed;
    const char* Shown;
  } cases[] = {
      {"/no/such", "Could not list the files of /no/such: refused by the server: "},
      {"/docs/../..", "Could not list the files of /docs/../..: refused by the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    TypePath(Named<QLineEdit>("Remote path"), c.Typed);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(FWindow->Remote().Message().startsWith(c.Shown))
        << FWindow->Remote().Message().toStdString();
    EXPECT_GT(FWindow->Remote().Message().size(), QString(c.Shown).size()); // the server's words
    EXPECT_TRUE(Rows(files).isEmpty());
    EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Connected);
  }
  // Somewhere that exists clears the message.
  TypePath(Named<QLineEdit>("Remote path"), "/");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FWindow->Remote().Message(), "");
  EXPECT_EQ(Rows(files), (QStringList{"docs", "photos", "top.bin"}));
}

TEST_F(RealServer, AFailedConnectionSaysWhy) {
  // The first case reaches the server and is turned away at the login; the second finds no
  // listener at all. Error 111 is the number Linux gives to a refused connection, so the text is
  // bound to that platform.
  const struct {
    const char* Name;
    int Port;
    std::string Password;
    const char* Words;
  } cases[] = {
      {"wrong password", FServer.Port(), "not it", "login refused: "},
      {"nobody listens", test::ClosedPort(), TServerProcess::CPassword,
       "server unreachable: Socket Error # 111 Connection refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fill(c.Port, TServerProcess::CUser, c.Password);
    EXPECT_EQ(Connect(), TRemoteSession::TState::Disconnected);
    const QString expected =
        QStringLiteral("Could not connect as desk to 127.0.0.1:%1: %2").arg(c.Port).arg(c.Words);
    EXPECT_TRUE(StateText().startsWith(expected)) << StateText().toStdString();
    // The button offers to connect again, so a failed attempt leaves nothing to undo first.
    EXPECT_EQ(Named<QPushButton>("Connect")->text(), "&Connect");
  }
  // And a later success replaces the reason.
  ConnectAsUser();
  EXPECT_TRUE(StateText().startsWith("Connected as desk")) << StateText().toStdString();

  // A server that goes away ends the session at the next request, which says why.
  FServer.Kill();
  QTest::keyClick(Named<QTreeView>("Remote files"), Qt::Key_F5);
  ASSERT_TRUE(WaitIdle());
  // Unlike a refused listing, a server that cannot be reached ends the session.
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Disconnected);
  const QString lost =
      QStringLiteral("Disconnected from 127.0.0.1:%1: server unreachable: ").arg(FServer.Port());
  EXPECT_TRUE(StateText().startsWith(lost)) << StateText().toStdString();
  // Both listings of the refresh fail; the pane shows the last reason.
  EXPECT_TRUE(FWindow->Remote().Message().contains(" of /: server unreachable: "))
      << FWindow->Remote().Message().toStdString();
}

// The loss has to be noticed without a request of the window, and the way back has to lead to the
// same folder. A folder two levels down is used so that landing at the root would be noticed.
TEST_F(RealServer, AServerThatGoesAwayShowsAtOnceAndReconnectReturnsToTheFolder) {
  ConnectAsUser();
  FWindow->Remote().Navigate("docs/deep");
  ASSERT_TRUE(WaitIdle());
  QPushButton* reconnect = Named<QPushButton>("Reconnect");
  // While connected there is nothing to reconnect: the button is hidden and its action disabled.
  // The two have to change together, both when the connection is lost and when it is back.
  EXPECT_FALSE(reconnect->isVisible());
  EXPECT_FALSE(FWindow->Connection().ReconnectAction()->isEnabled());

  FServer.Kill();
  // Nobody asks for anything: the watch on the idle connection sees it go.
  QElapsedTimer clock;
  clock.start();
  // Nothing is clicked or listed in here, so only the window itself can bring about the change of
  // state.
  ASSERT_TRUE(RunEventsUntil(
      [&] { return FWindow->Session().State() == TRemoteSession::TState::Disconnected; }, 5000));
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(StateText().startsWith(
      QStringLiteral("Disconnected from 127.0.0.1:%1: server unreachable: ").arg(FServer.Port())))
      << StateText().toStdString();
  EXPECT_TRUE(reconnect->isVisible());
  EXPECT_TRUE(FWindow->Connection().ReconnectAction()->isEnabled());

  // Comes back on the same port, since Reconnect goes to the address of the lost connection.
  ASSERT_TRUE(FServer.Restart()) << FServer.Errors();
  reconnect->click();
  // Connected is reached before the folder has been listed again, so the wait also asks the pane.
  ASSERT_TRUE(RunEventsUntil([&] {
    return FWindow->Session().State() == TRemoteSession::TState::Connected &&
           !FWindow->Remote().Busy();
  }));
  // Back where the user was, not at the root.
  EXPECT_EQ(FWindow->Remote().Path(), "docs/deep");
  EXPECT_EQ(Rows(Named<QTreeView>("Remote files")), QStringList{"er"});
  EXPECT_EQ(Named<QTreeView>("Remote folders")->currentIndex().data().toString(), "deep");
  EXPECT_FALSE(reconnect->isVisible());

  // A user's own Disconnect is no loss: nothing to reconnect.
  Named<QPushButton>("Disconnect")->click();
  EXPECT_EQ(StateText(), "Not connected");
  EXPECT_FALSE(reconnect->isVisible());
}

// Follows the log through three stages: hidden, shown and hidden again. A full login and a refused
// listing happen while it is shown, so that it holds a request, an answer and an error when it is
// searched for the password.
TEST_F(RealServer, TheMessageLogIsOffUntilShownAndNeverHoldsThePassword) {
  QAction* toggle = nullptr;
  // Found by its text, with the "&" of the mnemonic, so a new wording of the menu entry has to be
  // repeated here.
  for (QAction* action : FWindow->findChildren<QAction*>()) {
    if (action->text() == "&Message log") {
      toggle = action;
    }
  }
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(FWindow->LogDock().isVisible());
  ConnectAsUser();
  // Entries reach the model with a flush. Without it, a count of 0 would say nothing about whether
  // something had been kept.
  FWindow->Log().Flush();
  EXPECT_EQ(FWindow->Log().rowCount(), 0); // off: nothing was kept

  toggle->trigger();
  EXPECT_TRUE(FWindow->LogDock().isVisible());
  FSettings.Qt.sync();
  EXPECT_TRUE(FSettings.Settings.MessageLogShown()); // and so it opens next time
  // Logs in a second time with the log shown, because the login request is the one that carries
  // the password.
  Named<QPushButton>("Disconnect")->click();
  ConnectAsUser();
  TypePath(Named<QLineEdit>("Remote path"), "/no/such");
  ASSERT_TRUE(WaitIdle());
  FWindow->Log().Flush();
  const TMessageLog& log = FWindow->Log();
  QStringList all;
  bool refusedInRed = false;
  for (int i = 0; i < log.rowCount(); ++i) {
    all << log.Entry(i).Text;
    // The entry must be the answer to a file listing, be filed as an error and give the view a
    // text colour of its own; an entry with normal text has no valid value for that role.
    if (log.Entry(i).Text.startsWith("← FileList: Code=") &&
        log.Entry(i).Kind == TLogEntry::TKind::Error &&
        log.index(i, TMessageLog::cText).data(Qt::ForegroundRole).isValid()) {
      refusedInRed = true;
    }
  }
  const std::string text = all.join("\n").toStdString();
  EXPECT_TRUE(all.contains("→ Login: UserName=desk, Password=***")) << text;
  EXPECT_TRUE(all.contains(QStringLiteral("Connected as desk to 127.0.0.1:%1").arg(FServer.Port())))
      << text;
  EXPECT_TRUE(all.contains("→ FileList: DirName=no/such")) << text;
  EXPECT_TRUE(refusedInRed) << text;
  EXPECT_EQ(text.find(TServerProcess::CPassword), std::string::npos);
  // The digest is looked for as well, since a log could leave out the plain text and still show
  // that.
  EXPECT_EQ(text.find(MD5Hex(TServerProcess::CPassword)), std::string::npos);

  // Hidden again, it keeps nothing new.
  toggle->trigger();
  // Counted before the refresh, whose requests would have added rows while the log was shown.
  const int rows = log.rowCount();
  FWindow->Remote().Refresh();
  ASSERT_TRUE(WaitIdle());
  FWindow->Log().Flush();
  EXPECT_EQ(log.rowCount(), rows);
}

// Runs one login for each place a site can name for its password. The profile is parsed from text,
// then ConnectTo() fetches the password from the file, the environment, the keyring or a question;
// when that brings nothing, the state line has to say why.
TEST_F(RealServer, ASiteTakesItsPasswordFromWhereItSaysAsTheCliDoes) {
  const std::string passwordFile = FLocal / "pass.txt";
  // The file has a second line, and the login still succeeds: what follows the first line is not
  // part of the password.
  test::WriteFile(passwordFile, TServerProcess::CPassword + "\nsecond line\n");
  ::chmod(passwordFile.c_str(), 0600);
  ::setenv("OSTRELL_TEST_SITE_PASSWORD", TServerProcess::CPassword.c_str(), 1);
  ::unsetenv("OSTRELL_TEST_UNSET");
  // Everything a profile needs but the password line, which each case adds from its Source.
  const std::string site = "[s]\nhost = 127.0.0.1\nport = " + std::to_string(FServer.Port()) +
                           "\nuser = " + TServerProcess::CUser + "\n";
  const QString key = PasswordKey("desk", "127.0.0.1", FServer.Port());
  const QString password = QString::fromStdString(TServerProcess::CPassword);
  const struct {
    const char* Name;
    std::string Source;                       // the profile's password line
    std::optional<QString> Kept;              // in the keyring beforehand
    std::deque<std::optional<QString>> Typed; // answers to the password question
    bool Connects;
    const char* Said; // the start of the state line when it does not
  } cases[] = {
      {"a file", "password = file:" + passwordFile, std::nullopt, {}, true, ""},
      {"a variable", "password = env:OSTRELL_TEST_SITE_PASSWORD", std::nullopt, {}, true, ""},
      {"asked", "password = prompt", std::nullopt, {password}, true, ""},
      {"the keyring", "password = keyring", password, {}, true, ""},
      {"the keyring without it asks", "password = keyring", std::nullopt, {password}, true, ""},
      {"a file that is not there",
       "password = file:" + (FLocal / "none"),
       std::nullopt,
       {},
       false,
       "Not connected to the site s: "},
      {"a variable that is not set",
       "password = env:OSTRELL_TEST_UNSET",
       std::nullopt,
       {},
       false,
       "Not connected to the site s: the environment variable OSTRELL_TEST_UNSET that the site "
       "names is not set"},
      {"a question not answered",
       "password = prompt",
       std::nullopt,
       {std::nullopt},
       false,
       "Not connected to the site s: no password was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FStore.Passwords.clear();
    // A site that does not take its password from the keyring leaves the keyring alone.
    const bool fromKeyring = c.Source == "password = keyring";
    // For a site with another source the keyring holds a text that is not the server's password.
    // Using it would make the login fail, and changing it would show in the check after the
    // connection.
    FStore.Passwords[PasswordKey("desk", "127.0.0.1", FServer.Port())] =
        c.Kept.value_or(fromKeyring ? QString() : QStringLiteral("kept for the bar"));
    // Emptied again, so that reading finds no entry at all; a stored empty password would be
    // another case.
    if (fromKeyring && !c.Kept) {
      FStore.Passwords.clear();
    }
    // Loaded afresh for each case. The check further down that the queue is empty proves that the
    // expected question was asked, and an unexpected one fails inside the scripted prompt.
    FPrompts.Passwords = c.Typed;
    const TProfiles profiles = TProfiles::Parse(site + c.Source + "\n", FLocal / "servers.ini");
    // A complaint of the parser would mean that the case tests the profile's syntax and not the
    // way of the password.
    ASSERT_EQ(profiles.Find("s")->Problem, "");
    FWindow->Connection().ConnectTo(*profiles.Find("s"));
    // The same condition as in Connect(), repeated because this connection does not start with a
    // click on the button.
    RunEventsUntil([&] {
      return FWindow->Session().State() != TRemoteSession::TState::Connecting &&
             !FWindow->Session().Busy();
    });
    EXPECT_TRUE(FPrompts.Passwords.empty());
    EXPECT_EQ(FWindow->Session().State() == TRemoteSession::TState::Connected, c.Connects)
        << StateText().toStdString();
    if (!fromKeyring) {
      EXPECT_EQ(FStore.Passwords[key], "kept for the bar");
    }
    if (!c.Connects) {
      EXPECT_TRUE(StateText().startsWith(c.Said)) << StateText().toStdString();
    }
    // The next case starts from a closed session, whether this one connected or not.
    if (FWindow->Session().State() == TRemoteSession::TState::Connected) {
      FWindow->Connection().Disconnect();
    }
  }
  ::unsetenv("OSTRELL_TEST_SITE_PASSWORD");
}

TEST_F(RealServer, F5AndF7ActOnThePaneThatHasTheFocusAndOnTheServerFromElsewhere) {
  // Requests are kept only while the log is shown, and this test counts them.
  FWindow->ShowLog(true);
  ConnectAsUser();
  const auto listings = [&] {
    FWindow->Log().Flush();
    // The root's path is empty, so its listing is the line that ends after "DirName=". count()
    // compares whole entries, and a listing of any other folder would not add to it.
    return Requests(FWindow->Log()).count("FileList: DirName=");
  };
  QTreeView* local = Named<QTreeView>("Local files");
  const int before = listings();
  // Remembered to prove that the folder was read again: the pane does that with a new model.
  const QAbstractItemModel* localModel = local->model();
  local->setFocus();
  QTest::keyClick(local, Qt::Key_F5);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(listings(), before);         // this computer's folder, not the server's
  EXPECT_NE(local->model(), localModel); // read again
  // The transfer queue and a field of the connection bar belong to neither pane. F5 pressed there
  // goes to the server, and must do so once, not once for every place that knows the key.
  for (const char* part : {"Transfers", "User"}) {
    SCOPED_TRACE(part);
    QWidget* widget = Named<QWidget>(part);
    widget->setFocus();
    const int count = listings();
    QTest::keyClick(widget, Qt::Key_F5);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(listings(), count + 1);
  }
  // F7 in the local pane makes a local folder.
  FPrompts.Texts = {QStringLiteral("made here")};
  local->setFocus();
  QTest::keyClick(local, Qt::Key_F7);
  // Checked directly after the key, without a wait: making a local folder needs no answer from the
  // server.
  EXPECT_TRUE(fs::is_directory(FLocal.Path() / "made here"));
  EXPECT_FALSE(fs::exists(FServer.Root() / "made here"));
}

// A server that closes idle connections soon (its --idle-timeout-ms).
class IdleServer : public TWindowFixture {
protected:
  // With 300 ms of patience the server hangs up several times over within the 5 s the test allows.
  TServerProcess FServer{{"--idle-timeout-ms", "300"}};
};

TEST_F(IdleServer, AnIdleConnectionTheServerClosedIsReplacedWithoutAWord) {
  ASSERT_TRUE(FServer.Started()) << FServer.Errors();
  FWindow->ShowLog(true);
  Fill(FServer.Port(), TServerProcess::CUser, TServerProcess::CPassword);
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected) << StateText().toStdString();
  // The state stays Connected throughout, so the line in the log is the only sign that one
  // connection took the place of another. The whole log is searched on each round, as the line may
  // have come at any time.
  const auto replaced = [&] {
    FWindow->Log().Flush();
    for (int i = 0; i < FWindow->Log().rowCount(); ++i) {
      if (FWindow->Log().Entry(i).Text ==
          "The server closed the idle connection; logged in again.") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(RunEventsUntil(replaced, 5000));
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Connected);
  EXPECT_TRUE(StateText().startsWith("Connected as desk")) << StateText().toStdString();
  // The next request finds a session that works.
  test::WriteFile(FServer.Root() / "later.txt", "l");
  FWindow->Remote().Refresh();
  ASSERT_TRUE(WaitIdle());
  // This fixture puts no files on the server, so the new one is all there is to list.
  EXPECT_EQ(Rows(FWindow->Remote().FileView()), QStringList{"later.txt"});
  EXPECT_EQ(FWindow->Remote().Message(), "");
}

// Follows one account over two runs of the window: remembered in the first, offered again in the
// second and then forgotten. After each run the settings file is searched as raw text, which also
// finds a password stored under an unexpected key.
TEST_F(RealServer, ThePasswordGoesToTheKeyringOnlyWhenRememberedAndNeverToTheSettingsFile) {
  const QString key = PasswordKey("desk", "127.0.0.1", FServer.Port());
  Fill(FServer.Port(), TServerProcess::CUser, TServerProcess::CPassword, true);
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected) << StateText().toStdString();
  EXPECT_EQ(FStore.Passwords[key], QString::fromStdString(TServerProcess::CPassword));
  FWindow->close();
  // The window is destroyed and the settings are synced before the file is read, so anything
  // written on closing is in it.
  FWindow.reset();
  FSettings.Qt.sync();

  const std::string file = test::ReadFile(FSettings.File);
  EXPECT_NE(file.find("desk"), std::string::npos) << file; // the account is there...
  EXPECT_EQ(file.find(TServerProcess::CPassword), std::string::npos) << file; // ...not its secret
  EXPECT_EQ(file.find(MD5Hex(TServerProcess::CPassword)), std::string::npos) << file;
  const std::vector<TRecentServer> recent = FSettings.Settings.Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0], (TRecentServer{"127.0.0.1", FServer.Port(), "desk", true}));

  // The next run offers the account with its password from the keyring.
  MakeWindow();
  // The store in memory answers within the call, so the field can be checked without waiting.
  FWindow->Connection().ShowAccount(recent[0]);
  EXPECT_EQ(Named<QLineEdit>("Password")->text(),
            QString::fromStdString(TServerProcess::CPassword));
  EXPECT_TRUE(Named<QCheckBox>("Remember password")->isChecked());

  // Unticked, the next successful connection forgets it.
  Named<QCheckBox>("Remember password")->setChecked(false);
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  // The entry itself is gone; an empty password left under the key would count as 1.
  EXPECT_EQ(FStore.Passwords.count(key), 0u);
  FWindow.reset();
  FSettings.Qt.sync();
  EXPECT_EQ(test::ReadFile(FSettings.File).find(TServerProcess::CPassword), std::string::npos);
  // The account stays in the list of recent servers, with the wish to remember it taken back.
  EXPECT_FALSE(FSettings.Settings.Recent().at(0).Remember);
}

TEST_F(RealServer, WithoutAKeyringRememberIsOffAndSaysWhy) {
  FStore.Unavailable = QStringLiteral("No keyring of the desktop answered (no D-Bus)");
  // The window of SetUp() was made while the store could still keep passwords, so another one has
  // to meet the missing keyring.
  MakeWindow();
  QCheckBox* remember = Named<QCheckBox>("Remember password");
  EXPECT_FALSE(remember->isEnabled());
  EXPECT_EQ(remember->toolTip(), FStore.Unavailable);
  // Qt lets code tick a box that is disabled for the user. The test does so on purpose: even with
  // the tick set, the password must not be kept anywhere.
  Fill(FServer.Port(), TServerProcess::CUser, TServerProcess::CPassword, true);
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  EXPECT_TRUE(FStore.Passwords.empty());
  FWindow.reset();
  FSettings.Qt.sync();
  EXPECT_EQ(test::ReadFile(FSettings.File).find(TServerProcess::CPassword), std::string::npos);
  EXPECT_FALSE(FSettings.Settings.Recent().at(0).Remember);
}

// ---- TLS and trust on first use ---------------------------------------------------------------

// ostrell-server with a TLS listener, its certificate made at test time.
class TlsServer : public TWindowFixture {
protected:
  // The queue is a member of this class and is built after the base. Its address can be passed on
  // already, as it is not used before SetUp().
  TlsServer() { FTransfersOrNull = &FQueue; }

  // Without certificates the tests are skipped rather than failed. The file of known servers is
  // set right after the window is made and before any connection, so records go to the scratch
  // folder.
  void SetUp() override {
    if (!test::TestCertificates().Made()) {
      GTEST_SKIP() << "the openssl tool could not make the certificates";
    }
    TWindowFixture::SetUp();
    FWindow->Connection().SetKnownServersFile(FKnown);
  }
  // The queue belongs to this class and would be destroyed before the base lets go of the window
  // that uses it.
  void TearDown() override { FWindow.reset(); }

  // A server whose certificate is ACert ("self", "server").
  static std::unique_ptr<TServerProcess> Server(const std::string& ACert) {
    const test::TTestCertificates& certs = test::TestCertificates();
    // The TLS listener also asks for port 0 and gets a free one, which TlsPort() gives. The plain
    // listener of TServerProcess is there as well, so one server can be reached both ways.
    return std::make_unique<TServerProcess>(std::vector<std::string>{
        "--listen-tls", "127.0.0.1:0", "--tls-cert", certs.File(ACert + ".pem"), "--tls-key",
        certs.File(ACert + ".key")});
  }

  // Connects with TLS held to AServer's CA file or pin, and waits until it has settled.
  TRemoteSession::TState ConnectTls(int APort, const TRecentServer& AServer = {}) {
    // Keeps what AServer says about trust, its CaFile or PinSha256, and overwrites the address,
    // the user and the TLS choice. The default argument has neither, which leaves the decision to
    // the file of known servers.
    TRecentServer account = AServer;
    account.Host = "127.0.0.1";
    account.Port = APort;
    account.User = QString::fromStdString(TServerProcess::CUser);
    account.Tls = true;
    FWindow->Connection().ShowAccount(account);
    FWindow->Connection().SetPassword(QString::fromStdString(TServerProcess::CPassword));
    return Connect();
  }

  test::TTempDir FConfig;
  // A path and no file yet: that the file does not exist is how a test sees that nothing was
  // recorded.
  std::string FKnown = FConfig / "known_servers";
  TQueueTransfers FQueue;
};

// Connects three times to the same server: declined, accepted, and known. What counts is how the
// number of questions and the content of the record file move: 1 question and no file, then 2
// questions and one line, then still 2 questions.
TEST_F(TlsServer, ANewServersKeyIsAskedAboutWithItsDigestRecordedOnAYesAndTrustedAfterwards) {
  const std::unique_ptr<TServerProcess> server = Server("self");
  ASSERT_TRUE(server->Started() && server->TlsPort() != 0) << server->Errors();
  const std::string name = "127.0.0.1:" + std::to_string(server->TlsPort());
  const std::string digest = test::TestCertificates().RecordedDigest("self");

  // Cancel: refused, nothing recorded.
  FPrompts.KeyAnswers = {false};
  EXPECT_EQ(ConnectTls(server->TlsPort()), TRemoteSession::TState::Disconnected);
  // The attempt has already failed when the question appears, so it is waited for and not expected
  // at once.
  ASSERT_TRUE(RunEventsUntil([&] { return FPrompts.KeysAsked.size() == 1; }));
  // This refers into the vector of questions, which the next question makes grow and may move. All
  // checks through it therefore come before the second connection.
  const TPeerCheck& asked = FPrompts.KeysAsked[0];
  EXPECT_EQ(asked.Trust, TPeerTrust::Unknown);
  EXPECT_EQ(asked.Server, name);
  EXPECT_EQ(asked.Digest, digest);
  EXPECT_EQ(asked.File, FKnown);
  EXPECT_FALSE(fs::exists(FKnown));
  EXPECT_TRUE(StateText().contains("server not trusted: the server's certificate is not trusted ("))
      << StateText().toStdString();
  EXPECT_TRUE(StateText().contains(QString::fromStdString(digest))) << StateText().toStdString();
  // The question shows the digest and where a yes records it.
  const QString question = ServerKeyQuestion(asked);
  EXPECT_TRUE(question.contains(QString::fromStdString(digest)) &&
              question.contains(QString::fromStdString(FKnown)))
      << question.toStdString();

  // Accept: recorded, and connected on a new handshake.
  FPrompts.KeyAnswers = {true};
  // The result is not compared, because the session can be disconnected for a moment between the
  // question and the new handshake; the wait that follows decides.
  ConnectTls(server->TlsPort());
  ASSERT_TRUE(RunEventsUntil([&] {
    return FWindow->Session().State() == TRemoteSession::TState::Connected &&
           !FWindow->Remote().Busy();
  })) << StateText().toStdString();
  EXPECT_EQ(FPrompts.KeysAsked.size(), 2u);
  // Exactly one line of name and digest: the declined attempt before left nothing behind.
  EXPECT_EQ(test::ReadFile(FKnown), name + " " + digest + "\n");

  // The transfers' own sessions trust the record too.
  test::WriteFile(FLocal / "over-tls.bin", std::string(200000, 'z'));
  FWindow->Upload({QString::fromStdString(FLocal / "over-tls.bin")}, "");
  // An empty queue is idle too, so the file has to be counted in the queue before idleness can
  // mean that it has been sent.
  ASSERT_TRUE(RunEventsUntil([&] { return FQueue.Queue().Totals().Files == 1; }));
  ASSERT_TRUE(RunEventsUntil([&] { return FQueue.Queue().Idle(); }, 30000));
  EXPECT_EQ(test::ReadFile(server->Root() / "over-tls.bin"), std::string(200000, 'z'));

  // The next time: no question.
  FWindow->Connection().Disconnect();
  EXPECT_EQ(ConnectTls(server->TlsPort()), TRemoteSession::TState::Connected)
      << StateText().toStdString();
  EXPECT_EQ(FPrompts.KeysAsked.size(), 2u);
}

TEST_F(TlsServer, AChangedKeyIsRefusedWithTheFileAndLineAndNeverAskedAbout) {
  const std::unique_ptr<TServerProcess> server = Server("self");
  ASSERT_TRUE(server->Started() && server->TlsPort() != 0) << server->Errors();
  const std::string name = "127.0.0.1:" + std::to_string(server->TlsPort());
  // The digest is that of another certificate: well formed, but not what this server presents.
  const std::string recorded = "# what this computer trusts\n" + name + " " +
                               test::TestCertificates().RecordedDigest("server") + "\n";
  test::WriteFile(FKnown, recorded);
  EXPECT_EQ(ConnectTls(server->TlsPort()), TRemoteSession::TState::Disconnected);
  ASSERT_TRUE(RunEventsUntil([&] { return FPrompts.Warnings.size() == 1; }));
  const QString warning = FPrompts.Warnings[0];
  EXPECT_TRUE(warning.startsWith(QString::fromStdString("THE KEY OF " + name + " HAS CHANGED")))
      << warning.toStdString();
  EXPECT_TRUE(warning.contains(QString::fromStdString(FKnown + ":2 records")))
      << warning.toStdString();
  EXPECT_TRUE(warning.contains(QString::fromStdString("delete line 2 of " + FKnown)))
      << warning.toStdString();
  EXPECT_TRUE(StateText().contains("HAS CHANGED")) << StateText().toStdString();
  EXPECT_TRUE(FPrompts.KeysAsked.empty());
  // The file is compared as a whole, comment line included: the refusal must not rewrite it.
  EXPECT_EQ(test::ReadFile(FKnown), recorded);
}

// Tries strict settings that fit and strict settings that do not, then the two ways in which
// client and server can disagree about TLS. No answer is scripted, so any question about a key
// would fail the test.
TEST_F(TlsServer, ACaFileOrAPinnedKeyAloneDecidesAndAMismatchOfTheTwoSidesSaysWhatToDo) {
  const test::TTestCertificates& certs = test::TestCertificates();
  // One certificate is signed by the test's CA, the other by itself. The first can be checked with
  // a CA file, the second needs its key pinned.
  const std::unique_ptr<TServerProcess> signedServer = Server("server");
  const std::unique_ptr<TServerProcess> selfServer = Server("self");
  ASSERT_TRUE(signedServer->Started() && selfServer->Started());
  const QString ca = QString::fromStdString(certs.File("ca.pem"));
  const QString otherCa = QString::fromStdString(certs.File("other-ca.pem"));
  const QString selfPin = QString::fromStdString(certs.KeyDigest("self"));
  // A genuine key digest that belongs to the other server, so the pin fails because it does not
  // match and not because it is malformed.
  const QString otherPin = QString::fromStdString(certs.KeyDigest("server"));
  const struct {
    const char* Name;
    int Port;
    bool Tls;
    QString CaFile;
    QString Pin;
    bool Connects;
    const char* Said; // in the state line when it does not connect
  } cases[] = {
      {"the CA that signed it", signedServer->TlsPort(), true, ca, {}, true, ""},
      {"another CA", signedServer->TlsPort(), true, otherCa, {}, false, "server not trusted: "},
      {"its pinned key", selfServer->TlsPort(), true, {}, selfPin, true, ""},
      {"another pinned key",
       selfServer->TlsPort(),
       true,
       {},
       otherPin,
       false,
       "server not trusted: "},
      {"TLS at a plain port",
       selfServer->Port(),
       true,
       {},
       selfPin,
       false,
       "the server broke the protocol: "},
      {"plain at a TLS port", selfServer->TlsPort(), false, {}, {}, false, "the server speaks TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecentServer strict;
    strict.CaFile = c.CaFile;
    strict.PinSha256 = c.Pin;
    if (c.Tls) {
      ConnectTls(c.Port, strict);
    } else {
      // Fill() leaves the TLS box alone, and the cases before ticked it through ShowAccount(), so
      // it has to be cleared here.
      Fill(c.Port, TServerProcess::CUser, TServerProcess::CPassword);
      Named<QCheckBox>("TLS")->setChecked(false);
      Connect();
    }
    EXPECT_EQ(FWindow->Session().State() == TRemoteSession::TState::Connected, c.Connects)
        << StateText().toStdString();
    if (!c.Connects) {
      EXPECT_TRUE(StateText().contains(c.Said)) << StateText().toStdString();
    }
    FWindow->Connection().Disconnect();
  }
  // Strict settings never fall back to the question, nor write a record.
  QApplication::processEvents();
  // Pending events were handled once more just before, so a question still on its way would have
  // arrived by now.
  EXPECT_TRUE(FPrompts.KeysAsked.empty());
  EXPECT_FALSE(fs::exists(FKnown));
}

// ---- transfers handed to the queue ---------------------------------------------------------

class Transfers : public RealServer {
protected:
  Transfers() { FTransfersOrNull = &FRecorder; }
  // The window's queue pane talks to the queue to its end; the queue must outlive it.
  void TearDown() override { FWindow.reset(); }

  // The local files are written before the window opens their folder. top.bin has 9 bytes here and
  // 2048 on the server, so the two sizes in a question tell the sides apart.
  void SetUp() override {
    fs::create_directories(FLocal.Path() / "tree" / "sub");
    test::WriteFile(FLocal.Path() / "top.bin", "local top"); // exists on the server too
    test::WriteFile(FLocal.Path() / "new.txt", "new");
    RealServer::SetUp();
  }

  test::TRecordingTransfers FRecorder;
};

// Three uploads to a queue that only records: a mix of entries by key, a drop on a folder in the
// tree, and a target folder that does not exist. The queue sends nothing, so the test sees exactly
// what the window decided to hand over.
TEST_F(Transfers, UploadAsksAboutFilesTheServerHasAndHandsTheRestToTheQueue) {
  ConnectAsUser();
  SelectLocal({"top.bin", "new.txt", "tree"});
  // A single answer: if the window also asked about new.txt or the folder, the script would be
  // empty and the test would fail.
  FPrompts.Overwrites = {TOverwriteAnswer::Skip};
  QTest::keyClick(Named<QTreeView>("Local files"), Qt::Key_U, Qt::ControlModifier);
  // The window first has to ask the server which targets exist, so the items arrive some time
  // after the key.
  ASSERT_TRUE(RunEventsUntil([&] { return !FRecorder.Submitted.empty(); }));
  ASSERT_EQ(FPrompts.OverwriteAsked.size(), 1u);
  EXPECT_EQ(FPrompts.OverwriteAsked[0].Target, "top.bin");
  // top.bin is missing because it was skipped. The folder goes as one item, with -1 in place of a
  // size; the size of new.txt is its 3 bytes.
  std::vector<TTransferRequest> expected = {
      {TTransferDirection::Upload, FLocal / "new.txt", "new.txt", false, 3, false},
      {TTransferDirection::Upload, FLocal / "tree", "tree", true, -1, false}};
  // Sorted by target, so the comparison does not depend on the order in which the entries were
  // selected or decided.
  std::sort(FRecorder.Submitted.begin(), FRecorder.Submitted.end(),
            [](const auto& A, const auto& B) { return A.Target < B.Target; });
  EXPECT_EQ(FRecorder.Submitted, expected);

  // Dropped on a folder of the tree: into that folder; the answer covers all.
  FRecorder.Submitted.clear();
  test::WriteFile(FServer.Root() / "docs" / "top.bin", "remote");
  QTreeView* tree = Named<QTreeView>("Remote folders");
  // A row has a rectangle only while its parent is open, and the drop needs a point on it.
  tree->expand(tree->model()->index(0, 0));
  const QModelIndex docs = tree->model()->index(0, 0, tree->model()->index(0, 0));
  ASSERT_EQ(docs.data().toString(), "docs");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(FLocal / "top.bin"))});
  const QPoint at = tree->visualRect(docs).center();
  // No real drag can be made here, so its two events are sent by hand. They go to the viewport,
  // which is the widget that receives the drag events of a Qt item view.
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tree->viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tree->viewport(), &drop);
  // Setting the answer after the drop is in time: the window asks once it has heard from the
  // server, and that happens while the next wait handles events.
  FPrompts.Overwrites = {TOverwriteAnswer::OverwriteAll};
  ASSERT_TRUE(RunEventsUntil([&] { return !FRecorder.Submitted.empty(); }));
  ASSERT_EQ(FRecorder.Submitted.size(), 1u);
  EXPECT_EQ(FRecorder.Submitted[0].Target, "docs/top.bin");
  // Tells the queue that replacing the file has been agreed to, so it need not ask again.
  EXPECT_TRUE(FRecorder.Submitted[0].Overwrite);

  // A folder the server does not have holds nothing to ask about.
  FRecorder.Submitted.clear();
  FWindow->Upload({QString::fromStdString(FLocal / "top.bin")}, "not/yet");
  ASSERT_TRUE(RunEventsUntil([&] { return !FRecorder.Submitted.empty(); }));
  EXPECT_EQ(FRecorder.Submitted[0].Target, "not/yet/top.bin");
  EXPECT_FALSE(FRecorder.Submitted[0].Overwrite);
  EXPECT_TRUE(FPrompts.Overwrites.empty());
}

// The counterpart for downloads, where existing files are found on this computer. The server's
// root then holds two folders and two files, of which top.bin alone has a local namesake.
TEST_F(Transfers, DownloadAsksAboutLocalFilesAndTakesFilesOrTheTreesFolder) {
  // A partial download resumes without a question: only the target's own name counts.
  test::WriteFile(FServer.Root() / "resume.bin", "0123456789");
  std::filesystem::create_directories(FLocal.Path() / ".ostrell-partial");
  // Half of the ten bytes, kept in the folder for partial files. There is no local resume.bin, so
  // nothing is there to be replaced.
  test::WriteFile(FLocal.Path() / ".ostrell-partial" / "partial.part", "01234");
  ConnectAsUser();
  QTreeView* files = Named<QTreeView>("Remote files");
  files->setFocus();
  files->selectAll();
  FPrompts.Overwrites = {TOverwriteAnswer::Overwrite};
  QTest::keyClick(files, Qt::Key_D, Qt::ControlModifier);
  // Without a wait, unlike the upload: whether a local file exists needs no answer from a server.
  ASSERT_EQ(FPrompts.OverwriteAsked.size(), 1u);
  EXPECT_EQ(FPrompts.OverwriteAsked[0].Source, "top.bin");
  EXPECT_EQ(FPrompts.OverwriteAsked[0].TargetSize, 9); // what this computer has there
  // The list's folders go too, with everything in them.
  ASSERT_EQ(FRecorder.Submitted.size(), 4u);
  // The items come in the order of the list, folders before files. The last one alone carries the
  // agreement to replace a file and the 9 bytes of the file that is there.
  EXPECT_EQ(FRecorder.Submitted[0], (TTransferRequest{TTransferDirection::Download, "docs",
                                                      FLocal / "docs", true, -1, false}));
  EXPECT_EQ(FRecorder.Submitted[1], (TTransferRequest{TTransferDirection::Download, "photos",
                                                      FLocal / "photos", true, -1, false}));
  EXPECT_EQ(FRecorder.Submitted[2], (TTransferRequest{TTransferDirection::Download, "resume.bin",
                                                      FLocal / "resume.bin", false, 10, false}));
  EXPECT_EQ(FRecorder.Submitted[3], (TTransferRequest{TTransferDirection::Download, "top.bin",
                                                      FLocal / "top.bin", false, 2048, true, 9}));

  // The tree's folder, dragged onto the local pane.
  FRecorder.Submitted.clear();
  QTreeView* local = Named<QTreeView>("Local files");
  QMimeData data;
  // The same format a drag from the remote views carries: path, folder or not, and size, with -1
  // for a folder.
  data.setData(CSRemoteItemsMime, EncodeRemoteItems({{"docs", true, -1}}));
  // A drop on an entry could mean that entry; in the empty corner it means the folder shown.
  const QPoint at = local->viewport()->rect().bottomRight() - QPoint(2, 2); // empty space
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(local->viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(local->viewport(), &drop);
  ASSERT_EQ(FRecorder.Submitted.size(), 1u);
  EXPECT_EQ(FRecorder.Submitted[0], (TTransferRequest{TTransferDirection::Download, "docs",
                                                      FLocal / "docs", true, -1, false}));
}

// ---- transfers on the library's queue, against the real server ------------------------------

class QueueWindow : public RealServer {
protected:
  QueueWindow() { FTransfersOrNull = &FQueue; }

  void TearDown() override {
    FWindow.reset(); // its panes listen to the queue, which outlives them as in the program
    // A server stopped by SIGSTOP would not act on the SIGTERM of its destructor until continued.
    // On a running server this signal changes nothing.
    FServer.Signal(SIGCONT);
  }

  // Two files at a time and 50 ms between attempts, the same values the base puts into the
  // settings, so a retry does not hold up a test.
  static TQueueTransfers::TOptions Options() {
    TQueueTransfers::TOptions options;
    options.MaxParallel = 2;
    options.AttemptIntervalMS = 50;
    return options;
  }

  // Nothing queued or running, and no folder being prepared.
  bool WaitQueueDone() {
    // Both halves are needed: while a folder is still being walked its files may not be queued
    // yet, and the queue would look idle too early.
    return RunEventsUntil([&] { return FQueue.PendingTrees() == 0 && FQueue.Queue().Idle(); },
                          60000);
  }

  // What the queue pane shows in a column, row by row.
  QStringList Column(int AColumn) {
    // Reads what the pane has drawn so far. Tests that need the latest state call
    // Queue().Refresh() first.
    const TQueueModel& model = FWindow->Queue().Model();
    QStringList cells;
    for (int i = 0; i < model.rowCount(); ++i) {
      cells << model.index(i, AColumn).data().toString();
    }
    return cells;
  }

  // A drag of AData that ends on AView at AAt; true when the view took it.
  static bool Drop(QTreeView* AView, const QPoint& AAt, const QMimeData& AData) {
    // Sends both events whatever becomes of the first; the drag counts as taken only if the view
    // accepted both.
    QDragEnterEvent enter(AAt, Qt::CopyAction, &AData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(AView->viewport(), &enter);
    QDropEvent drop(AAt, Qt::CopyAction, &AData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(AView->viewport(), &drop);
    return enter.isAccepted() && drop.isAccepted();
  }

  // The index of the server folder "docs" in the tree.
  QModelIndex DocsInTree() {
    QTreeView* tree = Named<QTreeView>("Remote folders");
    // Opened so that the row has a place on the screen, which callers ask for to drop on it.
    tree->expand(tree->model()->index(0, 0));
    const QModelIndex docs = tree->model()->index(0, 0, tree->model()->index(0, 0));
    EXPECT_EQ(docs.data().toString(), "docs");
    return docs;
  }

  TQueueTransfers FQueue{Options()};
};

// Watches how many listings a batch causes. Each case shows a folder, selects a row, starts an
// upload and then compares the requests in the log before and after; path and selection must have
// stayed where they were.
TEST_F(QueueWindow, WhatABatchChangedListsItselfAgainOnceWhenItEndsKeepingThePlace) {
  for (const char* name : {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"}) {
    test::WriteFile(FLocal / name, name);
  }
  fs::create_directories(FLocal.Path() / "pack" / "inner");
  test::WriteFile(FLocal.Path() / "pack" / "inner" / "p.txt", "p");
  // One file beforehand, so photos holds 6 entries once the five others have arrived.
  test::WriteFile(FServer.Root() / "photos" / "keep.txt", "k");
  FWindow->ShowLog(true);
  ConnectAsUser();
  QTreeView* files = Named<QTreeView>("Remote files");
  const auto local = [&](const char* AName) { return QString::fromStdString(FLocal / AName); };
  // Counts the entries that equal the request exactly; a request for a subfolder does not add to
  // it.
  const auto asked = [&](const QString& ARequest) {
    FWindow->Log().Flush();
    return Requests(FWindow->Log()).count(ARequest);
  };
  // What each change shows where, without anyone pressing F5.
  const struct {
    const char* Name;
    std::string Shown; // the server folder the pane shows meanwhile
    std::function<void()> Change;
    std::function<bool()> Seen; // what the window shows once the batch has ended
    QString Listed;             // a listing that follows the batch
    int Listings; // how often it goes out for the batch (a file listing also checks first)
  } cases[] = {
      {"five files into the folder shown", "photos",
       [&] {
         FWindow->Upload(
             {local("f1.txt"), local("f2.txt"), local("f3.txt"), local("f4.txt"), local("f5.txt")},
             "photos");
       },
       [&] { return Rows(files).size() == 6; }, "FileList: DirName=photos", 2},
      {"a folder into the folder shown: the list and the tree", "photos",
       [&] { FWindow->Upload({local("pack")}, "photos"); },
       [&] {
         return Rows(files).value(0) == "pack" && TreeChildren("photos") == QStringList{"pack"};
       },
       "Dir: ParentDir=photos", 1},
      {"a folder into a folder the tree has open, while the list shows another", "",
       [&] { FWindow->Upload({local("pack")}, "docs"); },
       [&] {
         return TreeChildren("docs") == (QStringList{"deep", "pack"});
       },
       "Dir: ParentDir=docs", 1},
  };
  // The tree knows docs already.
  FWindow->Remote().Navigate("docs");
  ASSERT_TRUE(WaitIdle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FWindow->Remote().Navigate(c.Shown);
    ASSERT_TRUE(WaitIdle());
    // The user's place: the last row picked.
    files->setFocus();
    // The last row, so that a new folder comes in above it and moves it down. What is compared
    // afterwards is its name.
    const int picked = Rows(files).size() - 1;
    files->selectionModel()->select(files->model()->index(picked, 0),
                                    QItemSelectionModel::ClearAndSelect |
                                        QItemSelectionModel::Rows);
    const QString pickedName = Rows(files).value(picked);
    const int before = asked(c.Listed);
    c.Change();
    // Waits for the change to be visible, then for the queue, then for the pane once more. A
    // listing too many that came late would therefore still be counted.
    ASSERT_TRUE(RunEventsUntil([&] { return c.Seen() && !FWindow->Remote().Busy(); }, 30000))
        << Rows(files).join("|").toStdString();
    ASSERT_TRUE(WaitQueueDone());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(asked(c.Listed) - before, c.Listings)
        << Requests(FWindow->Log()).join("\n").toStdString();
    EXPECT_EQ(FWindow->Remote().Path(), c.Shown);
    const QModelIndexList selected = files->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data().toString(), pickedName);
  }

  // A download shows in the local pane the same way.
  QTreeView* localView = Named<QTreeView>("Local files");
  auto* localModel = static_cast<QFileSystemModel*>(localView->model());
  FWindow->Download({{"top.bin", false, 2048}}, QString::fromStdString(FLocal.Path().string()));
  ASSERT_TRUE(WaitQueueDone());
  ASSERT_TRUE(RunEventsUntil([&] {
    // Fetched again on each round, because the pane may have given its view another model in the
    // meantime.
    localModel = static_cast<QFileSystemModel*>(localView->model());
    const QModelIndex index = localModel->index(local("top.bin"));
    return index.isValid() && index.parent() == localView->rootIndex();
  }));
  EXPECT_EQ(test::ReadFile(FLocal / "top.bin"), std::string(2048, 't'));
}

// One upload that works and one into a folder the server does not have. The reason in the pane's
// row is then looked for word for word in the log, and clearing must take the finished row and
// leave the failed one.
TEST_F(QueueWindow, AFailedFilesWholeReasonIsInTheLogAndClearingTheFinishedRowsKeepsIt) {
  test::WriteFile(FLocal / "ok.txt", "ok");
  test::WriteFile(FLocal / "lost.txt", "lost");
  FWindow->ShowLog(true);
  ConnectAsUser();
  FWindow->Upload({QString::fromStdString(FLocal / "ok.txt")}, "photos");
  FWindow->Upload({QString::fromStdString(FLocal / "lost.txt")}, "no/such");
  // Both files must have been counted before waiting for idleness; between the two calls the queue
  // could otherwise pass for done.
  ASSERT_TRUE(RunEventsUntil([&] { return FQueue.Queue().Totals().Files == 2; }));
  ASSERT_TRUE(WaitQueueDone());
  FWindow->Queue().Refresh();
  // In the order of submission, so row 1 is the failed file.
  ASSERT_EQ(Column(TQueueModel::cState), (QStringList{"Completed", "Failed"}));
  const QString reason = Column(TQueueModel::cReason).at(1);
  EXPECT_TRUE(reason.startsWith("refused by the server: ")) << reason.toStdString();
  FWindow->Log().Flush();
  QStringList entries;
  QStringList errors;
  for (int i = 0; i < FWindow->Log().rowCount(); ++i) {
    const TLogEntry& entry = FWindow->Log().Entry(i);
    entries << entry.Text;
    if (entry.Kind == TLogEntry::TKind::Error) {
      errors << entry.Text;
    }
  }
  EXPECT_TRUE(entries.contains("Upload /photos/ok.txt: done, 2 B"))
      << entries.join("\n").toStdString();
  // The transfer's own requests and answers are in it too, from the queue's connections.
  EXPECT_TRUE(entries.contains("→ Upload: DirName=photos, FileName=ok.txt"))
      << entries.join("\n").toStdString();
  EXPECT_TRUE(entries.contains("→ Eof: FileSize=2")) << entries.join("\n").toStdString();
  EXPECT_TRUE(errors.contains("Upload /no/such/lost.txt: failed: " + reason))
      << errors.join("\n").toStdString();

  FWindow->Queue().ClearFinishedAction()->trigger();
  EXPECT_EQ(Column(TQueueModel::cName), QStringList{"/no/such/lost.txt"});
  // The finished item has left the queue itself and is not merely hidden by the pane.
  EXPECT_EQ(FQueue.Queue().Items().size(), 1u);
}

// Sends a folder up and brings it back, and compares whole trees each time: names, contents and
// empty folders. Its entries are the awkward ones: a large file, an empty one, an empty folder, a
// blank and a "=" in names, and a link.
TEST_F(QueueWindow, AFolderUploadedWithTheButtonAndDroppedBackDownComesBackIdentical) {
  const fs::path album = FLocal / "album";
  fs::create_directories(album / "sub" / "empty");
  std::string bytes(300 * 1024 + 7, '\0'); // several packets, and a short last one
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Makes the bytes depend on their position, so a packet that is missing, repeated or out of
    // place changes the content. A file of equal bytes would hide that.
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  test::WriteFile(album / "a.bin", bytes);
  test::WriteFile(album / "sub" / "b c.txt", "text");
  test::WriteFile(album / "zero", "");
  // A name goes to the server in a line such as "Item=ok.txt", so one with a "=" of its own shows
  // whether the line is split at the right place.
  test::WriteFile(album / "x=1", "a name that holds \"=\" and looks like a size");
  fs::create_symlink(album / "a.bin", album / "link");
  std::map<std::string, std::string> expected = test::TreeContents(album);
  expected.erase("link"); // links inside a tree are left out, and said so

  ConnectAsUser();
  SelectLocal({"album"});
  QTest::keyClick(Named<QTreeView>("Local files"), Qt::Key_U, Qt::ControlModifier);
  // The folder's walk may be over by the time anyone looks; its files are in the queue then.
  ASSERT_TRUE(RunEventsUntil([&] { return FQueue.Queue().Totals().Files >= 4; }));
  ASSERT_TRUE(WaitQueueDone());
  EXPECT_EQ(test::TreeContents(FServer.Root() / "album"), expected);
  FWindow->Queue().Refresh();
  const TTransferTotals totals = FWindow->Queue().Totals();
  EXPECT_EQ(totals.Files, 4u);
  EXPECT_EQ(totals.FilesDone, 4u);
  EXPECT_EQ(totals.Failed, 0u);
  // a.bin has 307207 bytes, "text" adds 4 and the file x=1 adds 43, while zero adds nothing:
  // 307254 in all.
  EXPECT_EQ(totals.BytesDone, static_cast<int64_t>(bytes.size() + 4 + 43));
  // The link has a row that says why it was left out, but it is counted neither as a file nor as a
  // failure.
  EXPECT_TRUE(Column(TQueueModel::cReason).contains("symbolic link not followed"))
      << Column(TQueueModel::cReason).join("|").toStdString();
  EXPECT_TRUE(Column(TQueueModel::cName).contains("/album/sub/b c.txt"));
  EXPECT_EQ(Column(TQueueModel::cState).count("Completed"), 4);

  // The folder dragged from the server onto another local folder.
  fs::create_directories(FLocal / "back");
  // The new folder is empty, so a drop on the middle of the view hits no entry and means the
  // folder itself.
  ASSERT_TRUE(FWindow->Local().Navigate(QString::fromStdString(FLocal / "back")));
  QTreeView* local = Named<QTreeView>("Local files");
  QMimeData data;
  data.setData(CSRemoteItemsMime, EncodeRemoteItems({{"album", true, -1}}));
  ASSERT_TRUE(Drop(local, local->viewport()->rect().center(), data));
  ASSERT_TRUE(WaitQueueDone());
  EXPECT_EQ(test::TreeContents(fs::path(FLocal / "back") / "album"), expected);
  FWindow->Queue().Refresh();
  // The totals go on from the upload: 4 files up and 4 down.
  EXPECT_EQ(FWindow->Queue().Totals().FilesDone, 8u);
  EXPECT_TRUE(FPrompts.OverwriteAsked.empty()); // nothing was there to replace

  // The queue logged in with the password, which still went nowhere near the settings.
  FWindow.reset();
  FSettings.Qt.sync();
  EXPECT_EQ(test::ReadFile(FSettings.File).find(TServerProcess::CPassword), std::string::npos);
}

// Drops a file and a folder together, once for each way of answering. All of it is one batch and
// shares one decision, so an answer for all given about top.bin also holds for the files the
// folder turns out to contain.
TEST_F(QueueWindow, EachFileOfAFolderThatExistsIsAskedAboutAndAnAllAnswerHoldsForTheBatch) {
  const fs::path pack = FLocal / "pack";
  fs::create_directories(pack);
  // As long as the server's copy, 5 bytes, but with other content: equal sizes must not pass for
  // equal files.
  test::WriteFile(pack / "same.txt", "abcde");
  test::WriteFile(pack / "diff.txt", "newer");
  test::WriteFile(pack / "new.txt", "n");
  test::WriteFile(FLocal / "top.bin", "local top");
  const fs::path docs = FServer.Root() / "docs";
  ConnectAsUser();
  QTreeView* tree = Named<QTreeView>("Remote folders");
  QMimeData data;
  // Both go in one drop, which makes them one batch; two drops would be asked about separately.
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(FLocal / "top.bin")),
                QUrl::fromLocalFile(QString::fromStdString(pack.string()))});

  // The batch's end: every file of the drop decided and moved (or left).
  int batches = 0;
  FQueue.SetOnBatchDone([&](TTransferDirection, const std::set<std::string>&) { ++batches; });

  using A = TOverwriteAnswer;
  // A null in SameAfter or DiffAfter means that the result depends on which of the two files was
  // asked about first, which the test leaves open. The last two cases have Cancel as the answer
  // for top.bin: if the question came up in spite of the settings, the results would show it.
  const struct {
    const char* Name;
    TExistingFiles Default;
    A Top;                 // the answer about docs/top.bin
    std::vector<A> InPack; // the answers about the folder's files, in turn
    size_t Asked;
    const char* TopAfter;
    const char* SameAfter;
    const char* DiffAfter;
    bool NewSent;
  } cases[] = {
      {"each file asked",
       TExistingFiles::Ask,
       A::Skip,
       {A::Overwrite, A::Skip},
       3,
       "remote",
       nullptr,
       nullptr,
       true},
      {"overwrite all at the first",
       TExistingFiles::Ask,
       A::OverwriteAll,
       {},
       1,
       "local top",
       "abcde",
       "newer",
       true},
      {"skip all in the folder",
       TExistingFiles::Ask,
       A::Overwrite,
       {A::SkipAll},
       2,
       "local top",
       "12345",
       "old",
       true},
      {"cancel in the folder",
       TExistingFiles::Ask,
       A::Overwrite,
       {A::Cancel},
       2,
       "local top",
       "12345",
       "old",
       false},
      {"the settings say overwrite",
       TExistingFiles::Overwrite,
       A::Cancel,
       {},
       0,
       "local top",
       "abcde",
       "newer",
       true},
      {"the settings say skip",
       TExistingFiles::Skip,
       A::Cancel,
       {},
       0,
       "remote",
       "12345",
       "old",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears what the case before sent, new.txt above all, so that its presence afterwards tells
    // something about this case.
    fs::remove_all(docs / "pack");
    fs::create_directories(docs / "pack");
    test::WriteFile(docs / "pack" / "same.txt", "12345"); // the size of the local one
    test::WriteFile(docs / "pack" / "diff.txt", "old");
    test::WriteFile(docs / "top.bin", "remote");
    FSettings.Settings.SetExistingFiles(c.Default);
    FPrompts.OverwriteAsked.clear();
    size_t inPack = 0;
    std::map<std::string, A> answered;
    FPrompts.OverwriteBy = [&](const TTransferRequest& AItem) {
      // at() throws when there are more questions than answers, so one too many cannot go
      // unnoticed.
      const A answer = AItem.Target == "docs/top.bin" ? c.Top : c.InPack.at(inPack++);
      answered[AItem.Target] = answer;
      return answer;
    };
    const int before = batches;
    ASSERT_TRUE(Drop(tree, tree->visualRect(DocsInTree()).center(), data));
    ASSERT_TRUE(RunEventsUntil([&] { return batches > before; }, 60000));
    ASSERT_TRUE(WaitQueueDone());
    EXPECT_EQ(FPrompts.OverwriteAsked.size(), c.Asked);
    // Each question names the file and shows what is there beside what would replace it.
    for (const TTransferRequest& asked : FPrompts.OverwriteAsked) {
      // The local size first, then the server's: 9 against 6 for top.bin, 5 against 5, and 5
      // against 3. new.txt is not in the map, since nothing on the server could be replaced by it.
      const std::map<std::string, std::pair<int64_t, int64_t>> sizes = {
          {"docs/top.bin", {9, 6}}, {"docs/pack/same.txt", {5, 5}}, {"docs/pack/diff.txt", {5, 3}}};
      ASSERT_EQ(sizes.count(asked.Target), 1u) << asked.Target;
      EXPECT_EQ(std::make_pair(asked.Size, asked.TargetSize), sizes.at(asked.Target))
          << asked.Target;
    }
    EXPECT_EQ(test::ReadFile(docs / "top.bin"), c.TopAfter);
    // Where the answer went by file, the file shows it.
    const auto expectedOf = [&](const char* AFixed, const std::string& ATarget, const char* ANew,
                                const char* AOld) {
      // In the first case, if diff.txt is asked about first, it gets Overwrite and ends as
      // "newer", while same.txt gets Skip and keeps "12345"; the other way round both results
      // turn.
      if (AFixed != nullptr) {
        return std::string(AFixed);
      }
      return std::string(answered.at(ATarget) == A::Overwrite ? ANew : AOld);
    };
    EXPECT_EQ(test::ReadFile(docs / "pack" / "same.txt"),
              expectedOf(c.SameAfter, "docs/pack/same.txt", "abcde", "12345"));
    EXPECT_EQ(test::ReadFile(docs / "pack" / "diff.txt"),
              expectedOf(c.DiffAfter, "docs/pack/diff.txt", "newer", "old"));
    // No question concerns this file, and skipping the others does not hold it back. Cancel does,
    // because it ends the rest of the batch.
    EXPECT_EQ(fs::exists(docs / "pack" / "new.txt"), c.NewSent);
  }
  // The pane still holds the rows of all the cases, so the reasons are looked for anywhere in the
  // column.
  FWindow->Queue().Refresh();
  EXPECT_TRUE(Column(TQueueModel::cReason)
                  .contains("left alone: the server has a file of this "
                            "name there"));
  EXPECT_TRUE(Column(TQueueModel::cReason)
                  .contains("cancelled: not sent: cancelled at the question about the files "
                            "that exist"))
      << Column(TQueueModel::cReason).join("|").toStdString();
}

// Closes the window twice in the middle of an upload, declining first and then agreeing. The
// server is stopped, not ended, so its connections stay open and silent: the hardest case for a
// transfer that has to stop quickly.
TEST_F(QueueWindow, ClosingDuringTransfersAsksThenCancelsAndJoinsThemWithinTwoSeconds) {
  const fs::path big = FLocal / "big.bin";
  test::WriteFile(big, "");
  fs::resize_file(big, 512u << 20); // sparse: reading it costs no disk
  test::WriteFile(FLocal / "small.txt", "small");
  test::WriteFile(FLocal / "third.txt", "third");
  ConnectAsUser();
  FWindow->Upload({QString::fromStdString(big.string()),
                   QString::fromStdString(FLocal / "small.txt"),
                   QString::fromStdString(FLocal / "third.txt")},
                  "photos");
  // Bytes are on their way; then the server stops reading and answering.
  ASSERT_TRUE(RunEventsUntil([&] {
    // The upload must have begun to send; a file that still waits in the queue would be cancelled
    // without touching a connection.
    for (const TItemSnapshot& item : FQueue.Queue().Items()) {
      if (item.Item.Source == big.string() && item.DoneBytes > 0) {
        return true;
      }
    }
    return false;
  }));
  FServer.Signal(SIGSTOP);
  ASSERT_TRUE(RunEventsUntil([&] { return FWindow->Queue().Totals().Running > 0; }));

  // Not cancelled: the window stays and so do the transfers.
  FPrompts.Confirms = {false};
  // close() returns false when the window turns the close event down.
  EXPECT_FALSE(FWindow->close());
  EXPECT_TRUE(FWindow->isVisible());
  EXPECT_FALSE(FQueue.Queue().Idle());
  ASSERT_EQ(FPrompts.Asked.size(), 1u);
  EXPECT_TRUE(FPrompts.Asked[0].contains("have not finished")) << FPrompts.Asked[0].toStdString();

  FPrompts.Confirms = {true};
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(FWindow->close());
  // Less than the 5 s limit on reading set in SetUp(), so the close cannot have waited for the
  // silent server to time out.
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_FALSE(FWindow->isVisible());
  // Joined, not merely asked to stop.
  EXPECT_TRUE(FQueue.Queue().Idle());
  for (const TItemSnapshot& item : FQueue.Queue().Items()) {
    SCOPED_TRACE(item.Item.Source);
    // The small files may have gone through before the server was stopped, so both endings are
    // allowed. Failed or still running is not.
    EXPECT_TRUE(item.State == TItemState::Cancelled || item.State == TItemState::Completed)
        << ItemStateName(item.State);
  }
  // What had arrived of the big file must not stand under its final name.
  EXPECT_FALSE(fs::exists(FServer.Root() / "photos" / "big.bin"));
}

// ---- a server that misbehaves ----------------------------------------------------------------

class FakeServerWindow : public TWindowFixture {
protected:
  // Replaces the 5 s the base has just set. The window exists by then but has not connected, and
  // the new limits are in force from its first connection.
  void SetUp() override {
    TWindowFixture::SetUp();
    // Long limits: only a cancel can end these waits in time.
    FSettings.Qt.setValue("Network/ConnectTimeoutMS", 60000);
    FSettings.Qt.setValue("Network/ReadTimeoutMS", 60000);
  }
};

// The login waits for an answer that does not come. That the window is alive is measured by a
// timer; that closing cancels the login is measured by a clock against the limit of 60 s.
TEST_F(FakeServerWindow, ASilentServerFreezesNeitherTheWindowNorItsClose) {
  test::TFakeServer server([](const test::TFakeRequest&) {
    return test::TFakeReply{{}, false, true}; // not a word, ever
  });
  Fill(server.Port(), "u", "p");
  Named<QPushButton>("Connect")->click();
  // The window keeps handling events while the login waits for an answer.
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  // Twenty ticks of 5 ms are some 100 ms of handled events. A login that blocked the window's
  // thread would hold them back.
  tick.start(5);
  ASSERT_TRUE(RunEventsUntil([&] { return ticks >= 20; }));
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Connecting);
  EXPECT_TRUE(StateText().startsWith("Connecting as u to 127.0.0.1")) << StateText().toStdString();

  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(FWindow->close());
  EXPECT_LT(clock.elapsed(), 5000); // cancelled, not waited out (the limit is 60 s)
  // close() hides the window without destroying it, so its session can still be asked.
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Disconnected);
}

// Counts requests on the server's side. "Active" is the probe whether a connection still lives;
// sent before each request, it would double the exchanges on a connection that has just proved
// itself.
TEST_F(FakeServerWindow, ARequestOnASessionThatHasJustAnsweredCostsOneExchange) {
  // Atomic because the handler counts while the test's thread reads.
  std::atomic<int> actives{0};
  std::atomic<int> requests{0};
  test::TFakeServer server([&](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "Active") {
      ++actives;
    } else if (ARequest.Command != "Login") {
      ++requests;
    }
    // A success without items, which serves as an answer to the login and as an empty listing
    // alike.
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  FWindow->Remote().Refresh();
  ASSERT_TRUE(WaitIdle());
  EXPECT_GE(requests, 4); // two listings at the start, two for the refresh
  EXPECT_EQ(actives, 0) << "no probe: the connection has just stood, or just answered";
}

// The login is answered and the listings are not, so the session is connected and busy when the
// click comes. The click is made from a timer, which runs only if events are handled during the
// wait.
TEST_F(FakeServerWindow, DisconnectWhileARequestWaitsEndsAtOnce) {
  // Logged in; then the server falls silent on the first listing.
  std::atomic<int> listings{0};
  test::TFakeServer server([&listings](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir" || ARequest.Command == "FileList") {
      ++listings;
      return test::TFakeReply{{}, false, true};
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  // The click comes from an event while the listing waits, as a user's would.
  bool clicked = false;
  bool busyWhenClicked = false;
  QElapsedTimer clock;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // Waits until the server has received a listing, and then acts once; the timer goes on ticking
    // afterwards.
    if (clicked || listings < 1) {
      return;
    }
    clicked = true;
    // Read before the click, which ends the very request this is to prove.
    busyWhenClicked = FWindow->Session().Busy();
    clock.start();
    Named<QPushButton>("Disconnect")->click();
  });
  tick.start(5);
  Named<QPushButton>("Connect")->click();
  // The session also starts out disconnected, so the state says something only together with the
  // click.
  ASSERT_TRUE(RunEventsUntil([&] {
    return clicked && FWindow->Session().State() == TRemoteSession::TState::Disconnected;
  }));
  EXPECT_LT(clock.elapsed(), 5000); // the limit is 60 s
  EXPECT_TRUE(busyWhenClicked);     // the first listing waited for its answer
  EXPECT_FALSE(FWindow->Session().Busy());
  EXPECT_EQ(StateText(), "Not connected");
  EXPECT_EQ(FWindow->Remote().Message(), ""); // the user ended it: no failure to show
}

// Only the file listing is held back, so the tree has its answer and the list is still waiting. On
// each tick from then on the list is repainted, and the 20th closes the window.
TEST_F(FakeServerWindow, ClosingDuringAListingCancelsItAndTheWindowRepaintsMeanwhile) {
  test::TFakeServer server([](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "FileList") {
      return test::TFakeReply{{}, false, true}; // holds the listing
    }
    if (ARequest.Command == "Dir") {
      return test::TFakeServer::Reply({"Code=0", "Item=x"});
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  Named<QPushButton>("Connect")->click();

  // While the listing hangs on the session's worker the window goes on handling events;
  // what the test does then comes from them, as a user's clicks would.
  int ticksDuringListing = 0;
  bool closed = false;
  QElapsedTimer clock;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // The server's own record tells when the listing has arrived, so ticks during the login do not
    // count.
    const auto requests = server.Requests();
    const bool listing = std::any_of(requests.begin(), requests.end(),
                                     [](const auto& R) { return R.Command == "FileList"; });
    if (!listing) {
      return;
    }
    // repaint() draws at once, within this call, so the view is drawn for certain while its
    // listing is missing.
    FWindow->Remote().FileView()->viewport()->repaint();
    if (++ticksDuringListing == 20 && !closed) {
      closed = true;
      clock.start();
      FWindow->close(); // while the listing waits
    }
  });
  tick.start(5);
  // 20 s is well below the limit of 60 s on reading, so a time-out cannot be what lets the window
  // go.
  ASSERT_TRUE(RunEventsUntil([&] { return closed && !FWindow->isVisible(); }, 20000));
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Disconnected);
  EXPECT_GE(ticksDuringListing, 20);
}

// Shows the difference between an answer cut short, which is reported, and the next request, which
// finds its own way back by logging in on a new connection.
TEST_F(FakeServerWindow, AConnectionLostMidListingSaysSoAndTheNextRequestReconnects) {
  // The first answer to "FileList" breaks off after its length words; a listing that got no
  // byte of an answer would be sent again unseen, one cut short is not.
  std::atomic<int> fileLists{0};
  test::TFakeServer server([&fileLists](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return test::TFakeServer::Reply({"Code=0"});
    }
    // An item of a file listing is a name, the byte 0x01 and the size. The text is split in two
    // because "\x011" would be read as a single escape: a hexadecimal escape takes all the digits
    // that follow.
    test::TFakeReply reply = test::TFakeServer::Reply({"Code=0", "Item=f\x01"
                                                                 "1"});
    // The command is compared first, so other requests do not use up the count. The first file
    // listing alone gets 8 bytes and then the end of the connection.
    if (ARequest.Command == "FileList" && fileLists++ == 0) {
      reply.Send.resize(8);
      reply.Close = true;
    }
    return reply;
  });
  Fill(server.Port(), "u", "p");
  // The login itself went well, so the session counts as connected; the loss is told in the pane's
  // message.
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  EXPECT_EQ(FWindow->Remote().Message(), "Could not list the files of /: connection lost: "
                                         "Connection Closed Gracefully.");
  EXPECT_TRUE(Rows(FWindow->Remote().FileView()).isEmpty());

  FWindow->Remote().RefreshAction()->trigger();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FWindow->Remote().Message(), "");
  EXPECT_EQ(Rows(FWindow->Remote().FileView()), QStringList{"f"});
  EXPECT_EQ(FWindow->Session().State(), TRemoteSession::TState::Connected);
  EXPECT_GE(server.ConnectionCount(), 2); // logged in again on a new connection
}

// Here the server hangs up before it sends a byte. The same listing then goes out on a second
// connection, and the user is told nothing.
TEST_F(FakeServerWindow, AListingThatFindsTheConnectionGoneIsSentAgainUnseen) {
  std::atomic<int> fileLists{0};
  test::TFakeServer server([&fileLists](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "FileList" && fileLists++ == 0) {
      // Sends nothing and closes, in contrast to an answer that stays silent on an open
      // connection.
      return test::TFakeReply{{}, true}; // hangs up instead of answering
    }
    return test::TFakeServer::Reply(ARequest.Command == "Dir" ? TStrings{"Code=0"}
                                                              : TStrings{"Code=0", "Item=f\x01"
                                                                                   "1"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FWindow->Remote().Message(), "");
  EXPECT_EQ(Rows(FWindow->Remote().FileView()), QStringList{"f"});
  // Exactly two: the one that was dropped and the one the listing was repeated on. Further
  // attempts would show here and in the count of listings below.
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(fileLists, 2);
}

// Four folders are visited without a pause. The first request is under way at once and cannot be
// taken back; of those that wait, the one still wanted when the session is free goes out.
TEST_F(FakeServerWindow, FoldersLeftBeforeTheirTurnAreNotListed) {
  test::TFakeServer server;
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  // Arrow keys through a tree: each folder is left before its listing's turn comes.
  for (const char* path : {"a", "b", "c", "d"}) {
    // Returns before the listing is there, and no events are handled between the calls, so all
    // four are asked for before the first answer can be dealt with.
    FWindow->Remote().Navigate(path);
  }
  ASSERT_TRUE(WaitIdle());
  std::vector<std::string> listed;
  for (const test::TFakeRequest& request : server.Requests()) {
    if (request.Command == "FileList") {
      // The folder is in the last line of the request, for example "DirName=a"; a request without
      // lines is noted as an empty text.
      listed.push_back(request.Lines.empty() ? "" : request.Lines.back());
    }
  }
  // The root at connect, "a" (already on its way), then only the last one.
  EXPECT_EQ(listed, (std::vector<std::string>{"DirName=", "DirName=a", "DirName=d"}));
  EXPECT_EQ(FWindow->Remote().Path(), "d");
}

// The name is shown in one form and sent in another. The byte 0xE9 alone is not valid UTF-8, so
// the tree writes it as "<0xE9>", while the requests must carry the byte itself, or the server
// would not know the folder.
TEST_F(FakeServerWindow, AFolderNameThatIsNoUtf8IsAskedForWithTheServersOwnBytes) {
  test::TFakeServer server([](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return test::TFakeServer::Reply({"Code=0", "Item=caf\xe9", "Item=B", "Item=a"});
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  QTreeView* tree = FWindow->Remote().TreeView();
  const QModelIndex root = tree->model()->index(0, 0);
  // a stands before B, so upper and lower case are sorted together; by byte values B would come
  // first.
  ASSERT_EQ(Rows(tree, root), (QStringList{"a", "B", "caf<0xE9>"}));
  tree->setCurrentIndex(tree->model()->index(2, 0, root));
  ASSERT_TRUE(WaitIdle());
  std::vector<std::string> asked;
  for (const test::TFakeRequest& request : server.Requests()) {
    if (request.Command == "FileList" || request.Command == "Dir") {
      asked.push_back(request.Lines.back());
    }
  }
  // Both requests for the folder are checked, since the files and the subfolders are asked for
  // separately, with the name in differently named lines.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "DirName=caf\xe9"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "ParentDir=caf\xe9"), asked.end());
  EXPECT_EQ(FWindow->Remote().Path(), "caf\xe9");
}

// Measures nothing but demands that such a folder works at all: listing, opening in the tree, and
// reaching its last entry. The waits of up to two minutes are a ceiling for slow machines and not
// an expected time.
TEST_F(FakeServerWindow, AFolderOf100000FoldersOpensInTheTreeAndItsLastFolderOpensToo) {
  TStrings many = {"Code=0"};
  for (int i = 0; i < 100000; ++i) {
    char line[32];
    // Six digits with leading zeros make the order by name the same as the order by number, so the
    // last folder is on row 99999.
    std::snprintf(line, sizeof line, "Item=d%06d", i);
    many.emplace_back(line);
  }
  test::TFakeServer server([&many](const test::TFakeRequest& ARequest) {
    // A request without a ParentDir line gives "-", which keeps it apart from the root, whose
    // ParentDir line is there but empty.
    const std::string parent(FindValue(ARequest.Lines, "ParentDir").value_or("-"));
    if (ARequest.Command == "Dir" && parent.empty()) {
      return test::TFakeServer::Reply({"Code=0", "Item=big"});
    }
    if (ARequest.Command == "Dir" && parent == "big") {
      // The list is captured by reference and not copied per request; it is declared before the
      // server and so outlives it.
      return test::TFakeServer::Reply(many);
    }
    if (ARequest.Command == "Dir" && parent == "big/d099999") {
      return test::TFakeServer::Reply({"Code=0", "Item=inner"});
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  QTreeView* tree = FWindow->Remote().TreeView();
  const auto* model = static_cast<const TRemoteDirModel*>(tree->model());

  FWindow->Remote().Navigate("big");
  ASSERT_TRUE(WaitIdle(120000));
  const QModelIndex big = model->Find("big");
  ASSERT_EQ(model->rowCount(big), 100000);
  // Navigating has also opened the node, which no click in this test did.
  EXPECT_TRUE(tree->isExpanded(big));
  EXPECT_EQ(model->index(99999, 0, big).data().toString(), "d099999");
  // The list shows them too, as folders.
  const auto* list = static_cast<const TRemoteFileModel*>(FWindow->Remote().FileView()->model());
  // The file listing of this server is empty, so all these rows come from the listing of folders.
  ASSERT_EQ(list->rowCount(), 100000);
  EXPECT_TRUE(list->IsFolder(99999));
  EXPECT_EQ(list->index(99999, 0).data().toString(), "d099999");

  FWindow->Remote().Navigate("big/d099999");
  ASSERT_TRUE(WaitIdle(120000));
  const QModelIndex last = model->Find("big/d099999");
  // Selected and opened at the far end of 100000 rows, with its own content listed below it.
  EXPECT_EQ(tree->currentIndex(), last);
  EXPECT_TRUE(tree->isExpanded(last));
  EXPECT_EQ(Rows(tree, last), QStringList{"inner"});
  EXPECT_EQ(FWindow->Remote().Message(), "");
}

// Destroys the window at the one moment when the session is done but the names are still being
// prepared. The work under way refers to the window's data, so the destructor has to wait for it,
// and its result must not reach a window that is gone.
TEST_F(FakeServerWindow, AWindowClosedWhileABigListingIsMadeReadyWaitsForItAndDropsIt) {
  TStrings many = {"Code=0"};
  for (int i = 0; i < 100000; ++i) {
    many.push_back("Item=folder " + std::to_string(i));
  }
  test::TFakeServer server([&many](const test::TFakeRequest& ARequest) {
    return test::TFakeServer::Reply(ARequest.Command == "Dir" ? many : TStrings{"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  Named<QPushButton>("Connect")->click();
  // The moment the last answer is in, its names are still being sorted aside.
  bool closing = false;
  bool preparing = false;
  QObject::connect(
      &FWindow->Session(), &TRemoteSession::BusyChanged, FWindow.get(), [&](bool ABusy) {
        // Acts once, at the first moment the session is connected and idle. Earlier signals come
        // while it is still logging in or listing.
        if (ABusy || closing || FWindow->Session().State() != TRemoteSession::TState::Connected) {
          return;
        }
        closing = true;
        // Put off to the next round of the event loop: the signal comes from the window's own
        // session, and destroying the window here would delete the sender while it is still
        // emitting.
        QTimer::singleShot(0, [&] {
          // Noted before the window goes. Without it, the test would pass even if the names had
          // long been sorted and nothing was left to wait for.
          preparing = FWindow->Remote().Busy();
          FWindow.reset();
        });
      });
  ASSERT_TRUE(RunEventsUntil([&] { return closing && !FWindow; }, 60000));
  EXPECT_TRUE(preparing);
  // What the window posted to itself went with it.
  QApplication::processEvents();
}

// ---- names that hide or disguise themselves ------------------------------------------------

TEST_F(FakeServerWindow, HostileNamesShowAsEscapesAndEveryRequestCarriesTheServersBytes) {
  // The names hold characters that do not show or that turn the text round. U+202E makes what
  // follows run from right to left, so "doc", that character and "fdp.exe" would look like
  // "docexe.pdf". The server answers every folder alike, so the same rows appear again further
  // down the test.
  test::TFakeServer server([](const test::TFakeRequest& ARequest) {
    if (ARequest.Command == "Dir") {
      return test::TFakeServer::Reply(
          {"Code=0", "Item=invoice\u202Efdp", "Item=ctl\x01x", "Item=..", "Item=a/b"});
    }
    if (ARequest.Command == "FileList") {
      return test::TFakeServer::Reply({"Code=0",
                                       "Item=doc\u202Efdp.exe\x01"
                                       "5",
                                       "Item=f\x01x\x01"
                                       "7",
                                       "Item=zw\u200B.txt\x01"
                                       "1",
                                       "Item=<b>bold\x01"
                                       "2"});
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  TRemotePane& remote = FWindow->Remote();
  QTreeView* tree = remote.TreeView();
  QTreeView* files = remote.FileView();
  const QModelIndex root = tree->model()->index(0, 0);
  // "." and "/" cannot be part of one name: left out, and the pane says so.
  EXPECT_EQ(Rows(tree, root), (QStringList{"ctl<U+0001>x", "invoice<U+202E>fdp"}));
  // The two are ".." and "a/b", either of which would lead to another folder than the one listed.
  EXPECT_TRUE(remote.Message().startsWith("2 of the names the server listed in / are not shown"))
      << remote.Message().toStdString();
  // The folders first (the same names as in the tree), then the files.
  ASSERT_EQ(Rows(files), (QStringList{"ctl<U+0001>x", "invoice<U+202E>fdp", "<b>bold",
                                      "doc<U+202E>fdp.exe", "f<U+0001>x", "zw<U+200B>.txt"}));
  // Row 4 is the file with the byte 0x01 in its name. The size still reads right, although 0x01
  // also separates name and size.
  EXPECT_EQ(files->model()->index(4, 1).data().toString(), "7 B");
  EXPECT_EQ(files->model()->index(4, 0).data(Qt::ToolTipRole).toString(),
            "Without escapes, the name reads:\nf\x01x");
  // Row 2 is "<b>bold": odd to look at, but with nothing hidden, so there is no second reading to
  // offer.
  EXPECT_FALSE(files->model()->index(2, 0).data(Qt::ToolTipRole).isValid()); // nothing hidden
  EXPECT_EQ(tree->model()->index(1, 0, root).data(Qt::ToolTipRole).toString(),
            QString::fromUtf8("Without escapes, the name reads:\ninvoice\u202Efdp"));
  // As plain text, a name such as "<b>bold" in a message is shown and not taken for markup.
  EXPECT_EQ(Named<QLabel>("Remote message")->textFormat(), Qt::PlainText);

  // Gives the last line of the latest request of that kind: the loop runs on and overwrites
  // earlier finds. For these commands that line holds the name.
  const auto lastLine = [&](const char* ACommand) {
    std::string line;
    for (const test::TFakeRequest& request : server.Requests()) {
      if (request.Command == ACommand) {
        line = request.Lines.back();
      }
    }
    return line;
  };
  // Into the folder with 0x01 in its name: asked for with its bytes; the path bar shows the
  // escape, and Enter there goes to the folder itself, not to a folder named like the escape.
  tree->setCurrentIndex(tree->model()->index(0, 0, root));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(remote.Path(), "ctl\x01x");
  EXPECT_EQ(lastLine("FileList"), "DirName=ctl\x01x");
  EXPECT_EQ(remote.PathBar()->text(), "/ctl<U+0001>x");
  // The request after Enter looks just like the one before, so the count is needed to prove that
  // Enter sent one.
  const size_t before = server.Requests().size();
  remote.PathBar()->setFocus();
  QTest::keyClick(remote.PathBar(), Qt::Key_Return);
  ASSERT_TRUE(WaitIdle());
  EXPECT_GT(server.Requests().size(), before);
  EXPECT_EQ(lastLine("FileList"), "DirName=ctl\x01x");
  EXPECT_EQ(remote.Path(), "ctl\x01x");

  // Deleting the file with 0x01 in its name: the question shows the escape, the request the
  // bytes.
  files->setFocus();
  // Row 4 is the same file as before, since this folder's listing equals the root's.
  files->selectionModel()->select(files->model()->index(4, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FPrompts.Confirms = {true};
  QTest::keyClick(files, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  ASSERT_FALSE(FPrompts.Asked.empty());
  EXPECT_TRUE(FPrompts.Asked.back().contains("f<U+0001>x")) << FPrompts.Asked.back().toStdString();
  EXPECT_TRUE(FPrompts.Asked.back().contains("/ctl<U+0001>x"))
      << FPrompts.Asked.back().toStdString();
  EXPECT_EQ(lastLine("DeleteFile"), "Item=f\x01x");

  // Dragged out, the file travels with its bytes.
  QMimeData* drag = files->model()->mimeData({files->model()->index(4, 0)});
  // The path in the drag is the folder and the file, both with the raw byte, and the size of 7
  // comes along.
  EXPECT_EQ(DecodeRemoteItems(drag->data(CSRemoteItemsMime)),
            (std::vector<TRemoteItem>{{"ctl\x01x/f\x01x", false, 7}}));
  // mimeData() leaves the object to its caller, and here no QDrag takes it over.
  delete drag;
}

// A delete that can succeed only in part. The question must name beforehand what will stay, the
// requests must leave it out, and the server's refusal to remove the folder must be passed on.
TEST_F(FakeServerWindow, ADeleteLeavesWhatNoRequestCanNameAndSaysWhatTheServerRefused) {
  test::TFakeServer server([](const test::TFakeRequest& ARequest) {
    const std::string parent(FindValue(ARequest.Lines, "ParentDir").value_or("-"));
    const std::string dir(FindValue(ARequest.Lines, "DirName").value_or("-"));
    if (ARequest.Command == "Dir") {
      // The root has one folder, and there are none further down, so the walk before the question
      // ends at box.
      return test::TFakeServer::Reply(parent.empty() ? TStrings{"Code=0", "Item=box"}
                                                     : TStrings{"Code=0"});
    }
    if (ARequest.Command == "FileList" && dir == "box") {
      return test::TFakeServer::Reply({"Code=0",
                                       "Item=ok.txt\x01"
                                       "3",
                                       "Item=bad\x02\x01"
                                       "1"});
    }
    if (ARequest.Command == "DeleteDir") {
      // A code other than 0 is a refusal, and the message holds the server's words for it.
      return test::TFakeServer::Reply({"Code=5", "Message=box is not empty"});
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  QTreeView* files = FWindow->Remote().FileView();
  ASSERT_EQ(Rows(files), QStringList{"box"});
  files->setFocus();
  files->selectionModel()->select(files->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FPrompts.Confirms = {true};
  QTest::keyClick(files, Qt::Key_Delete);
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(FPrompts.Asked.size(), 1u);
  // The totals count what can be deleted: ok.txt with its 3 bytes and the folder. The other entry
  // is named with its escape and its reason, as it can be neither counted nor removed.
  EXPECT_EQ(FPrompts.Asked[0].toStdString(),
            "Delete the folder /box on the server, with everything in it?\n\nThat is 1 file (3 B) "
            "in 1 folder.\n\n1 entry cannot be deleted from here (/box/bad<U+0002>: the server "
            "listed a name that holds a control character, which the protocol cannot carry: left "
            "out); it stays, and so does the folder that holds it.");
  // The requests are kept with all their lines, so the order as well as the wording can be
  // compared.
  std::vector<TStrings> deletes;
  for (const test::TFakeRequest& request : server.Requests()) {
    if (request.Command == "DeleteFile" || request.Command == "DeleteDir") {
      deletes.push_back(request.Lines);
    }
  }
  // The file it can name, then the folder, which the server refuses.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0],
            (TStrings{"[Request]", "Command=DeleteFile", "DirName=box", "Item=ok.txt"}));
  // The folder is named by its parent and its own name in separate lines; the parent is the root,
  // hence the empty value.
  EXPECT_EQ(deletes[1], (TStrings{"[Request]", "Command=DeleteDir", "ParentDir=", "DirName=box"}));
  EXPECT_TRUE(FWindow->Remote().Message().startsWith("Could not delete /box: refused by the "
                                                     "server: "))
      << FWindow->Remote().Message().toStdString();
  EXPECT_TRUE(FWindow->Remote().Message().endsWith("box is not empty"))
      << FWindow->Remote().Message().toStdString();
}

// A hostile listing of many names that cannot be fetched must not flood the queue pane.
class FakeServerQueueWindow : public FakeServerWindow {
protected:
  FakeServerQueueWindow() { FTransfersOrNull = &FQueue; }
  // The same order as in the other fixtures with a queue: the window first, the queue it uses
  // afterwards.
  void TearDown() override { FWindow.reset(); }

  TQueueTransfers FQueue;
};

// The three folders sit at, just above and far above the limit of fifty rows. A folder with 50
// names shows them all; beyond that one further row stands for the rest, while the totals go on
// counting each name.
TEST_F(FakeServerQueueWindow, PastFiftyRowsAFoldersRefusedNamesAreCountedInOneRow) {
  // Folder fN holds N names with a control byte, which no download may take.
  test::TFakeServer server([](const test::TFakeRequest& ARequest) {
    const std::string parent(FindValue(ARequest.Lines, "ParentDir").value_or("-"));
    const std::string dir(FindValue(ARequest.Lines, "DirName").value_or("-"));
    if (ARequest.Command == "Dir" && parent.empty()) {
      return test::TFakeServer::Reply({"Code=0", "Item=f50", "Item=f51", "Item=f10000"});
    }
    // A request without the line gives "-" and the root an empty text; neither passes this check,
    // so stoi() below gets digits only.
    if (ARequest.Command == "FileList" && dir.size() > 1 && dir[0] == 'f') {
      TStrings lines = {"Code=0"};
      // The name carries the count: f51 holds 51 names.
      const int count = std::stoi(dir.substr(1));
      for (int i = 0; i < count; ++i) {
        lines.push_back("Item=bad\x02" + std::to_string(i) + "\x01" + "1");
      }
      return test::TFakeServer::Reply(lines);
    }
    return test::TFakeServer::Reply({"Code=0"});
  });
  Fill(server.Port(), "u", "p");
  ASSERT_EQ(Connect(), TRemoteSession::TState::Connected);
  ASSERT_TRUE(WaitIdle());
  // One at a time: trees dropped together are walked together.
  for (const char* folder : {"f50", "f51", "f10000"}) {
    FWindow->Download({{folder, true, -1}}, QString::fromStdString(FLocal.Path().string()));
  }
  ASSERT_TRUE(RunEventsUntil([&] { return FQueue.PendingTrees() == 0; }, 60000));
  FWindow->Queue().Refresh();

  const TQueueModel& model = FWindow->Queue().Model();
  std::map<std::string, int> rowsPerFolder;
  std::map<std::string, QString> summaries;
  for (int i = 0; i < model.rowCount(); ++i) {
    const std::string name = model.index(i, TQueueModel::cName).data().toString().toStdString();
    // Cuts the name at the second slash: "/f51/bad<U+0002>0" gives "/f51". A summary row has no
    // second slash, so there the folder equals the whole name, which is how it is recognised
    // below.
    const std::string folder = name.substr(0, name.find('/', 1));
    ++rowsPerFolder[folder];
    EXPECT_EQ(model.index(i, TQueueModel::cState).data().toString(), "Failed") << name;
    if (name == folder) {
      summaries[folder] = model.index(i, TQueueModel::cReason).data().toString();
    } else {
      EXPECT_TRUE(name.find("/bad<U+0002>") != std::string::npos) << name; // shown, escaped
    }
  }
  // f50 has its 50 names, f51 and f10000 have 50 names and the summary row.
  EXPECT_EQ(rowsPerFolder,
            (std::map<std::string, int>{{"/f50", 50}, {"/f51", 51}, {"/f10000", 51}}));
  // 51 less 50 leaves 1, written in the singular, and 10000 less 50 leaves 9,950. f50 has no
  // summary because nothing was left over.
  EXPECT_EQ(summaries,
            (std::map<std::string, QString>{{"/f51", "and 1 more name refused"},
                                            {"/f10000", "and 9,950 more names refused"}}));
  // Every refused file counts, with a row of its own or not.
  const TTransferTotals totals = FWindow->Queue().Totals();
  // 50, 51 and 10000 together; the rows in the pane are just 152.
  EXPECT_EQ(totals.Files, 10101u);
  EXPECT_EQ(totals.Failed, 10101u);
  EXPECT_EQ(totals.FilesDone, 0u);
  EXPECT_TRUE(FQueue.Queue().Items().empty()); // nothing was fetched
}

// ---- the window's keyboard and names ---------------------------------------------------------

TEST_F(TWindowFixture, EveryActionHasAKeyOrAMenuEntryAndEveryFieldAName) {
  // Goes through all actions the window owns, so a new one is covered without a change here.
  // Separators, entries that open a menu and actions without a text are passed over, as there is
  // nothing to trigger by name.
  for (QAction* action : FWindow->findChildren<QAction*>()) {
    if (action->isSeparator() || action->menu() != nullptr || action->text().isEmpty()) {
      continue;
    }
    bool inMenu = false;
    // Lists what the action has been added to. One menu among them is enough, whatever toolbars or
    // buttons hold it too.
    for (QObject* object : action->associatedObjects()) {
      inMenu = inMenu || qobject_cast<QMenu*>(object) != nullptr;
    }
    EXPECT_TRUE(inMenu || !action->shortcut().isEmpty()) << action->text().toStdString();
  }
  for (QWidget* widget : FWindow->findChildren<QWidget*>()) {
    // Leaves out what the keyboard cannot reach, labels, and widgets that pass the focus on to
    // another. The text field inside a spin box is left out as well, since the spin box around it
    // carries the name.
    if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(FWindow.get()) ||
        qobject_cast<QLabel*>(widget) != nullptr || widget->focusProxy() != nullptr ||
        widget->parentWidget()->inherits("QAbstractSpinBox")) {
      continue;
    }
    EXPECT_FALSE(widget->accessibleName().isEmpty())
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }
}

// Follows Qt's own focus chain from the first field and notes the named widgets in the order in
// which they turn up. Widgets in between that are not in the list may exist and are ignored.
TEST_F(TWindowFixture, TabGoesThroughTheConnectionThenThePanesLeftToRightThenTheQueue) {
  const QStringList order = {"Server",       "User",        "Password",    "Connect",
                             "Local path",   "Local files", "Remote path", "Remote folders",
                             "Remote files", "Transfers"};
  // Only enabled widgets take the focus; connected or not, the order is the same.
  QStringList seen;
  QWidget* widget = Named<QLineEdit>("Server");
  // The chain is a ring without an end, so the number of steps is limited. A missing widget then
  // shows as a short list and not as a test that hangs.
  for (int i = 0; i < 200 && seen.size() < order.size(); ++i) {
    // A name counts the first time it is met; a second widget of that name, or a second round,
    // adds nothing.
    if (order.contains(widget->accessibleName()) && !seen.contains(widget->accessibleName())) {
      seen << widget->accessibleName();
    }
    widget = widget->nextInFocusChain();
  }
  EXPECT_EQ(seen, order);
}

TEST_F(TWindowFixture, AltUpGoesUpInThePaneThatHasTheFocus) {
  fs::create_directories(FLocal.Path() / "inner");
  TLocalPane& local = FWindow->Local();
  ASSERT_TRUE(local.Navigate(QString::fromStdString(FLocal / "inner")));
  local.View()->setFocus();
  // Sent to the local view, which has the focus; the folder above inner is the one the window
  // started in.
  QTest::keyClick(local.View(), Qt::Key_Up, Qt::AltModifier);
  EXPECT_EQ(local.Path().toStdString(), FLocal.Path().string());
  // Typed where it cannot go, the path bar says so and stays where it was.
  EXPECT_FALSE(local.Navigate(QString::fromStdString(FLocal / "missing")));
  EXPECT_TRUE(local.Message().contains("is no folder")) << local.Message().toStdString();
  // The bar is back at the folder shown, not left with the path that failed.
  EXPECT_EQ(local.PathBar()->text().toStdString(), FLocal.Path().string());
}

// The names are the ones a local disk can hold as well: U+202E in a folder and in a file. The
// model keeps the real names, so paths go on working, and the escapes are put in where a name is
// drawn or written into the bar.
TEST_F(TWindowFixture, TheLocalPaneShowsHostileNamesAsEscapesAndItsPathBarKeepsTheFolder) {
  const std::string inside = "in\u202Eside";
  fs::create_directories(FLocal.Path() / inside);
  test::WriteFile(FLocal.Path() / inside / "loc\u202Efdp.exe", "x");
  TLocalPane& local = FWindow->Local();
  const QString dir = QString::fromStdString(FLocal / inside);
  ASSERT_TRUE(local.Navigate(dir));
  EXPECT_EQ(local.PathBar()->text().toStdString(), FLocal.Path().string() + "/in<U+202E>side");
  auto* model = static_cast<QFileSystemModel*>(local.View()->model());
  const QString file = dir + QString::fromUtf8("/loc\u202Efdp.exe");
  // The model reads the folder in the background, so the file is not there at once.
  ASSERT_TRUE(RunEventsUntil([&] { return model->index(file).isValid(); }));
  // The delegate turns the name into its shown form. It is asked directly, because the model's
  // data still holds the raw name.
  auto* names = qobject_cast<QStyledItemDelegate*>(local.View()->itemDelegateForColumn(0));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->displayText(model->index(file).data(), QLocale()), "loc<U+202E>fdp.exe");
  // Enter on the path bar as shown stays in the folder, whose escape names no folder.
  TypePath(local.PathBar(), local.PathBar()->text());
  // The text typed was the escaped path, which exists nowhere on the disk, so the pane must have
  // understood it as the folder it shows.
  EXPECT_EQ(local.Path(), dir);
  EXPECT_EQ(local.Message(), "");
}

// Uses the base fixture as it is, with a null queue. The window has to open all the same and say
// what is missing.
TEST_F(TWindowFixture, WithoutATransferQueueTheWindowSaysSoAndOffersNoTransfer) {
  auto* message = Named<QLabel>("Transfer queue message");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->text().startsWith("Transfers are not available"));
  for (QAction* action : FWindow->findChildren<QAction*>()) {
    // Without the "&" of the mnemonic the texts compare whichever letter is underlined.
    const QString text = action->text().remove('&');
    if (text == "Upload" || text == "Download") {
      EXPECT_FALSE(action->isEnabled()) << text.toStdString();
    }
  }
}

} // namespace
} // namespace ostrell
