// This computer's pane as a file manager: new folder, rename, delete into the desktop's trash
// or for good after a question, open with the system's program, refresh keeping the place.
#include "desktop/LocalPane.h"

#include "desktop/DesktopTestSupport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QtTest/QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace ostrell {
namespace {

namespace fs = std::filesystem;
using test::RunEventsUntil;

// Takes the URLs the pane hands to the system's program, instead of the system.
class TOpened final : public QObject {
  Q_OBJECT

public:
  std::vector<QUrl> Urls;

public slots:
  void Open(const QUrl& AUrl) { Urls.push_back(AUrl); }
};

class LocalPaneTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(FDir.Path() / "folder" / "inner");
    test::WriteFile(FDir.Path() / "folder" / "inner" / "deep.txt", "deep!");
    test::WriteFile(FDir.Path() / "folder" / "top.txt", "top");
    test::WriteFile(FDir.Path() / "a.txt", "aaa");
    test::WriteFile(FDir.Path() / "b.txt", "bb");
    FPane.show();
    QApplication::setActiveWindow(&FPane); // where keys go
    ASSERT_TRUE(Listed({"a.txt", "b.txt", "folder"}));
  }

  QFileSystemModel* Model() { return static_cast<QFileSystemModel*>(FPane.View()->model()); }
  QString Path(const std::string& AName) { return QString::fromStdString(FDir / AName); }

  // Waits until the pane lists these entries (the model reads the folder in the background).
  bool Listed(const std::vector<std::string>& ANames) {
    return RunEventsUntil([&] {
      for (const std::string& name : ANames) {
        const QModelIndex index = Model()->index(Path(name));
        if (!index.isValid() || index.parent() != FPane.View()->rootIndex()) {
          return false;
        }
      }
      return true;
    });
  }

  void Select(const std::vector<std::string>& ANames) {
    FPane.View()->clearSelection();
    for (const std::string& name : ANames) {
      FPane.View()->selectionModel()->select(
          Model()->index(Path(name)), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  // The trash of the desktop this test plays: there, or not.
  void SetTrash(bool AThere) {
    const fs::path trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() +
        "/Trash";
    fs::remove_all(trash);
    if (AThere) {
      fs::create_directories(trash);
    }
  }

  test::TTempDir FDir;
  test::TScriptedPrompts FPrompts;
  TLocalPane FPane{QString::fromStdString(FDir.Path().string()), FPrompts};
};

TEST_F(LocalPaneTest, ANewFolderAndARenameTakeANameThatCanBeAndNeverReplaceAnything) {
  const struct {
    const char* Typed;
    const char* Made; // nullptr: nothing is made
    const char* Said; // the start of the pane's message, "" for none
  } folders[] = {
      {"  new one ", "new one", ""},
      {"", nullptr, "No folder was made: \"\" is no name a file can have."},
      {"..", nullptr, "No folder was made: \"..\" is no name a file can have."},
      {"x/y", nullptr, "No folder was made: \"x/y\" cannot hold \"/\"."},
      {"a.txt", nullptr, "/"}, // "... exists already."
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.Typed);
    FPrompts.Texts = {QString::fromLatin1(c.Typed)};
    FPane.NewFolder();
    if (c.Made != nullptr) {
      EXPECT_TRUE(fs::is_directory(FDir.Path() / c.Made));
      EXPECT_EQ(FPane.Message(), "");
    } else {
      EXPECT_TRUE(FPane.Message().startsWith(c.Said)) << FPane.Message().toStdString();
    }
  }
  EXPECT_TRUE(FPane.Message().endsWith("a.txt exists already.")) << FPane.Message().toStdString();
  EXPECT_EQ(test::ReadFile(FDir / "a.txt"), "aaa"); // not made into a folder

  // A rename offers the old name, and refuses to take the place of another entry.
  Select({"a.txt"});
  FPrompts.Texts = {QStringLiteral("b.txt")};
  FPane.RenameSelected();
  EXPECT_EQ(FPrompts.Initial.back(), "a.txt");
  EXPECT_TRUE(FPane.Message().endsWith("b.txt exists already.")) << FPane.Message().toStdString();
  EXPECT_EQ(test::ReadFile(FDir / "a.txt"), "aaa");
  EXPECT_EQ(test::ReadFile(FDir / "b.txt"), "bb");
  FPrompts.Texts = {std::nullopt}; // cancelled
  FPane.RenameSelected();
  EXPECT_TRUE(fs::exists(FDir.Path() / "a.txt"));
  FPrompts.Texts = {QStringLiteral("c.txt")};
  FPane.RenameSelected();
  EXPECT_FALSE(fs::exists(FDir.Path() / "a.txt"));
  EXPECT_EQ(test::ReadFile(FDir / "c.txt"), "aaa");
  // F2 in the list asks too; two entries cannot take one name.
  ASSERT_TRUE(Listed({"c.txt"}));
  Select({"b.txt", "c.txt"});
  FPane.View()->setFocus();
  QTest::keyClick(FPane.View(), Qt::Key_F2);
  EXPECT_EQ(FPane.Message(), "Select the one file or folder to rename first.");
}

TEST_F(LocalPaneTest, DeleteGoesToTheTrashWithoutAQuestionOrForGoodAfterOneThatSaysHowMuch) {
  // The desktop has a trash: what goes can be had back, so nothing is asked.
  SetTrash(true);
  Select({"a.txt", "folder"});
  FPane.View()->setFocus();
  QTest::keyClick(FPane.View(), Qt::Key_Delete);
  EXPECT_TRUE(FPrompts.Asked.empty());
  EXPECT_FALSE(fs::exists(FDir.Path() / "a.txt"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "folder"));
  const fs::path trash = DesktopTrash().toStdString();
  EXPECT_EQ(test::ReadFile(trash / "files" / "a.txt"), "aaa");
  EXPECT_EQ(test::ReadFile(trash / "files" / "folder" / "inner" / "deep.txt"), "deep!");
  EXPECT_TRUE(fs::exists(trash / "info" / "a.txt.trashinfo"));
  EXPECT_EQ(FPane.Message(), "2 entries moved to the trash.");

  // No trash: asked first, with how much goes; a link goes as a link.
  SetTrash(false);
  EXPECT_EQ(DesktopTrash(), "");
  test::TTempDir elsewhere;
  test::WriteFile(elsewhere / "keep.txt", "keep");
  fs::create_directories(FDir.Path() / "tree" / "sub");
  test::WriteFile(FDir.Path() / "tree" / "sub" / "x.bin", std::string(1500, 'x'));
  test::WriteFile(FDir.Path() / "tree" / "y.bin", "yy");
  fs::create_directory_symlink(elsewhere.Path(), FDir.Path() / "tree" / "link");
  ASSERT_TRUE(Listed({"b.txt", "tree"}));
  Select({"b.txt", "tree"});
  FPrompts.Confirms = {false, true};
  FPane.DeleteSelected(); // no: nothing goes
  ASSERT_EQ(FPrompts.Asked.size(), 1u);
  EXPECT_EQ(FPrompts.Asked[0].toStdString(),
            "This desktop has no trash (" +
                (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash")
                    .toStdString() +
                "). Delete these 2 entries from " + FDir.Path().string() +
                " for good? This cannot be undone.\n\nb.txt\ntree\n\nThat is 4 files (1.5 KiB) "
                "in 2 folders in all.");
  EXPECT_TRUE(fs::exists(FDir.Path() / "tree" / "sub" / "x.bin"));
  FPane.DeleteSelected();
  EXPECT_FALSE(fs::exists(FDir.Path() / "b.txt"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "tree"));
  EXPECT_EQ(test::ReadFile(elsewhere / "keep.txt"), "keep"); // what the link led to stays
  EXPECT_EQ(FPane.Message(), "");
}

TEST_F(LocalPaneTest, AFileOpensWithTheSystemsProgramAndAFolderOpensInThePane) {
  TOpened opened;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "Open");
  FPane.View()->activated(Model()->index(Path("b.txt")));
  ASSERT_EQ(opened.Urls.size(), 1u);
  EXPECT_EQ(opened.Urls[0], QUrl::fromLocalFile(Path("b.txt")));
  Select({"a.txt", "b.txt"});
  FPane.OpenSelected();
  EXPECT_EQ(opened.Urls.size(), 3u);
  FPane.View()->activated(Model()->index(Path("folder")));
  EXPECT_EQ(FPane.Path(), Path("folder"));
  EXPECT_EQ(opened.Urls.size(), 3u);
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(LocalPaneTest, RefreshReadsTheFolderAgainAndKeepsTheSelection) {
  Select({"b.txt"});
  FPane.View()->setCurrentIndex(Model()->index(Path("b.txt")));
  Select({"b.txt"});
  test::WriteFile(FDir.Path() / "c.txt", "new");
  FPane.View()->setFocus();
  QTest::keyClick(FPane.View(), Qt::Key_F5);
  ASSERT_TRUE(Listed({"a.txt", "b.txt", "c.txt", "folder"}));
  ASSERT_TRUE(RunEventsUntil([&] { return FPane.SelectedPaths() == QStringList{Path("b.txt")}; }))
      << FPane.SelectedPaths().join("|").toStdString();
  EXPECT_EQ(Model()->filePath(FPane.View()->currentIndex()), Path("b.txt"));
  // A folder the pane was told a batch changed is read again; another one is not.
  test::WriteFile(FDir.Path() / "d.txt", "d");
  QFileSystemModel* before = Model();
  FPane.Changed({"/somewhere/else"});
  EXPECT_EQ(Model(), before);
  FPane.Changed({FDir.Path().string()});
  ASSERT_TRUE(Listed({"d.txt"}));
}

TEST_F(LocalPaneTest, DelAndF2TypedIntoThePathBarEditItAndLeaveTheFilesAlone) {
  SetTrash(true);
  Select({"a.txt"});
  FPane.PathBar()->setFocus();
  FPane.PathBar()->setCursorPosition(0);
  QTest::keyClick(FPane.PathBar(), Qt::Key_Delete);
  QTest::keyClick(FPane.PathBar(), Qt::Key_F2);
  EXPECT_TRUE(fs::exists(FDir.Path() / "a.txt"));
  EXPECT_TRUE(FPrompts.Asked.empty());
  EXPECT_EQ(FPane.PathBar()->text().toStdString(), FDir.Path().string().substr(1));
}

} // namespace
} // namespace ostrell

#include "LocalPaneTest.moc"
