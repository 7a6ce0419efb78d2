#pragma once

#include "desktop/RemoteModels.h"
#include "desktop/RemoteSession.h"

#include <QThreadPool>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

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

  // The directory whose files the list shows (or is about to show).
  const std::string& Path() const { return FPath; }
  void Navigate(const std::string& APath);
  void Refresh();
  void NewFolder();
  // Deletes what is selected in the view that had the focus last, after asking.
  void DeleteSelected();
  // The selection, for a download: files from the list, or the folder of the tree when
  // the tree had the focus last.
  std::vector<TRemoteItem> SelectedItems() const;
  // The names of the files in ADir as the server has them now; nothing, and why, when they
  // cannot be had.
  using TNamesDone =
      std::function<void(const std::optional<std::set<std::string>>& ANames, const QString&)>;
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
  bool Busy() const { return FSession.Busy() || !FPreparing.empty(); }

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

  void SessionChanged();
  void ListFiles(const std::string& APath);
  void ListDirs(const std::string& APath, std::function<void()> AThen = {});
  // Runs AWork, which reads a listing of ACount names and returns what puts it into its
  // model: for a big listing on FPrepareThread, so that the window goes on meanwhile. What
  // AWork returns runs here, listings in the order they came.
  void Prepare(size_t ACount, std::function<std::function<void()>()> AWork);
  void ApplyPrepared();
  void UpdateBusy();
  // Opens the tree down to APath, listing the levels it has not seen yet.
  void RevealInTree(const std::string& APath);
  void SelectInTree(const std::string& APath);
  void ShowMessage(const QString& AText);
  void ShowFailure(const QString& AWhat, const TRemoteResult& AResult);
  void UpdateActions();
  std::string DropTarget(QObject* AView, const QPoint& APosition) const;
  void ShowContextMenu(QTreeView* AView, const QPoint& APosition);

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
  // Moves on with each new session: a listing of an earlier one is not applied.
  uint64_t FGeneration = 0;
  // Last, so that it ends first: what runs there may still post to the pane.
  QThreadPool FPrepareThread;
};

} // namespace ostrell
