#pragma once

#include "desktop/RemoteModels.h"
#include "desktop/RemoteSession.h"
#include "desktop/RemoteTree.h"

#include <QThreadPool>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTreeView;

namespace ostrell {

class IPrompts;

// The server's side: the directory tree ("Dir"), the files of the selected directory
// ("FileList"), a path bar, and the requests that change the server's tree. Every failure
// shows here with its reason.
class TRemotePane final : public QWidget {
  Q_OBJECT

public:
  TRemotePane(TRemoteSession& ASession, IPrompts& APrompts, QWidget* AParent = nullptr);
  ~TRemotePane() override;

  // The directory whose entries the list shows (or is about to show).
  const std::string& Path() const { return FPath; }
  void Navigate(const std::string& APath);
  void Refresh();
  // Something on the server changed in these folders (a batch of transfers ended): the list
  // and the tree show them again where they show them, keeping the user's place and
  // selection.
  void Changed(const std::set<std::string>& ADirs);
  void NewFolder();
  // Deletes what is selected in the view that had the focus last, after asking; a folder
  // goes with everything in it, and the question says how much that is.
  void DeleteSelected();
  // The selection, for a download or a delete: folders and files from the list, or the
  // folder of the tree when the tree had the focus last.
  std::vector<TRemoteItem> SelectedItems() const;
  // The files in ADir as the server has them now, with their sizes (-1 when the server gave
  // none); nothing, and why, when they cannot be had.
  using TNamesDone = std::function<void(const std::optional<std::map<std::string, int64_t>>& AFiles,
                                        const QString& AError)>;
  void FileNames(const std::string& ADir, TNamesDone ADone);

  QAction* RefreshAction() const { return FRefresh; }
  QAction* NewFolderAction() const { return FNewFolder; }
  QAction* DeleteAction() const { return FDelete; }
  QAction* UpAction() const { return FUp; }
  // The window's Download: a button in the pane's bar and an entry of the context menus.
  void SetDownloadAction(QAction* AAction);
  QTreeView* TreeView() const { return FTree; }
  QTreeView* FileView() const { return FFiles; }
  QLineEdit* PathBar() const { return FPathBar; }
  QString Message() const;
  // A request runs or waits, or a listing is still being made ready for its view.
  bool Busy() const { return FSession.Busy() || !FPreparing.empty() || FQuestionsDue > 0; }

signals:
  // Local files or folders dropped onto a remote folder.
  void UploadDropped(const QStringList& ALocalPaths, const std::string& ARemoteDir);

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  // A listing being made ready for its model; Apply puts it there.
  struct TPreparing {
    bool Ready = false;
    std::function<void()> Apply;
  };
  // The user's place in the list, kept across a new listing of the same folder.
  struct TPlace {
    std::vector<TRemoteFileModel::TRowKey> Selected;
    std::optional<TRemoteFileModel::TRowKey> Current;
    int Scroll = 0;
  };

  void SessionChanged();
  void ListFiles(const std::string& APath);
  // AWanted as for TRemoteSession::Run.
  void ListDirs(const std::string& APath, std::function<void()> AThen = {},
                std::function<bool()> AWanted = {});
  // Runs AWork, which reads a listing of ACount names and returns what puts it into its
  // model: for a big listing on FPrepareThread, so that the window goes on meanwhile. What
  // AWork returns runs here, listings in the order they came.
  void Prepare(size_t ACount, std::function<std::function<void()>()> AWork);
  void ApplyPrepared();
  void UpdateBusy();
  // Opens the tree down to APath, listing the levels it has not seen yet, and APath itself
  // afresh; each listing that comes in takes it a step further.
  void RevealInTree(const std::string& APath);
  void ContinueReveal();
  void SelectInTree(const std::string& APath);
  // A listing's message (AListing) goes with the next listing that has nothing to say; the
  // others stay until the pane shows another folder.
  void ShowMessage(const QString& AText, bool AListing = false);
  void ShowFailure(const QString& AWhat, const TRemoteResult& AResult, bool AListing = false);
  void UpdateActions();
  std::string DropTarget(QObject* AView, const QPoint& APosition) const;
  void ShowContextMenu(QTreeView* AView, const QPoint& APosition);
  TPlace Place() const;
  void Restore(const TPlace& APlace);
  // Puts a listing into the list where it shows AListing's folder still, keeping the place.
  void ApplyToList(const std::string& APath, bool AFolders, TRemoteFileModel::TListing AListing);
  // Walks the selected folders, asks, then deletes them with the selected files of ADir.
  void DeleteWithFolders(const std::string& ADir, const std::vector<TRemoteItem>& AItems);
  void Delete(const std::string& ADir, const std::vector<TRemoteItem>& AItems,
              std::shared_ptr<TRemoteDeletion> APlan);
  // The listings that follow a change of the server's tree below ADir.
  void AfterDelete(const std::string& ADir, const std::vector<TRemoteItem>& AItems);

  TRemoteSession& FSession;
  IPrompts& FPrompts;
  std::string FPath;
  bool FSelecting = false; // the tree's selection follows Navigate; not the other way round
  QWidget* FLastFocus = nullptr;

  TRemoteDirModel* FDirModel;
  TRemoteFileModel* FFileModel;
  QLineEdit* FPathBar;
  QProgressBar* FBusy;
  QLabel* FMessage;
  QTreeView* FTree;
  QTreeView* FFiles;
  QAction* FRefresh;
  QAction* FNewFolder;
  QAction* FDelete;
  QAction* FUp;
  QAction* FDownload = nullptr;
  QHBoxLayout* FBar = nullptr;
  std::deque<std::shared_ptr<TPreparing>> FPreparing;
  // Where the pane was when the session ended ("USER@HOST:PORT" and the folder): a session of
  // the same account opens there again.
  std::string FLastAccount;
  // The names of FPath's listings that are not shown, of its files and of its folders.
  size_t FLeftOutFiles = 0;
  size_t FLeftOutFolders = 0;
  bool FListingMessage = false;
  // Questions asked from the event loop after an answer, not asked yet.
  int FQuestionsDue = 0;
  // The way down the tree to the folder shown, while it is not all listed yet.
  struct TReveal {
    std::string Path;
    bool Listed = false; // its own listing is asked for
  };
  std::optional<TReveal> FReveal;
  // The folders whose "Dir" is asked and not answered yet.
  std::multiset<std::string> FDirsAsked;
  std::string FLastPath;
  // Moves on with each new session: a listing of an earlier one is not applied.
  uint64_t FGeneration = 0;
  // Last, so that it ends first: what runs there may still post to the pane.
  QThreadPool FPrepareThread;
};

} // namespace ostrell
