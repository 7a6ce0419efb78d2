#pragma once

#include "desktop/TransferPlan.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <set>
#include <string>
#include <vector>

class QAction;
class QHBoxLayout;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QTreeView;

namespace ostrell {

class IPrompts;

// This computer's side: the local file system with a path bar, as a file manager: open with
// the system's program, new folder, rename, delete (into the desktop's trash where it has
// one), refresh.
class TLocalPane final : public QWidget {
  Q_OBJECT

public:
  TLocalPane(const QString& APath, IPrompts& APrompts, QWidget* AParent = nullptr);

  QString Path() const { return FPath; }
  // False, with the reason shown, when APath is no folder.
  bool Navigate(const QString& APath);
  QStringList SelectedPaths() const;
  // Reads the folder again, keeping the selection.
  void Refresh();
  // Files were put into these folders (a batch of downloads ended).
  void Changed(const std::set<std::string>& ADirs);
  void NewFolder();
  void RenameSelected();
  // Into the trash when the desktop has one ($XDG_DATA_HOME/Trash); otherwise, or when the
  // trash does not take them, for good after a question that says how much goes.
  void DeleteSelected();
  // Opens the selected files with the program the system has for them.
  void OpenSelected();

  QAction* UpAction() const { return FUp; }
  QAction* OpenAction() const { return FOpen; }
  QAction* NewFolderAction() const { return FNewFolder; }
  QAction* RenameAction() const { return FRename; }
  QAction* DeleteAction() const { return FDelete; }
  QAction* RefreshAction() const { return FRefresh; }
  // The window's Upload: a button beside the path bar and an entry of the context menu.
  void SetUploadAction(QAction* AAction);
  QTreeView* View() const { return FView; }
  QLineEdit* PathBar() const { return FPathBar; }
  QString Message() const;

signals:
  void PathChanged(const QString& APath);
  // Remote items dropped onto a local folder.
  void DownloadDropped(const std::vector<TRemoteItem>& AItems, const QString& ALocalDir);

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  QString DropTarget(const QPoint& APosition) const;
  void ShowMessage(const QString& AText);
  // A model of its own for the view (a QFileSystemModel cannot be told to read again).
  void MakeModel();
  void Activated(const QModelIndex& AIndex);
  void DeleteForGood(const QStringList& APaths, const QString& AWhy);

  IPrompts& FPrompts;
  QString FPath;
  QFileSystemModel* FModel = nullptr;
  QLineEdit* FPathBar;
  QLabel* FMessage;
  QTreeView* FView;
  QAction* FUp;
  QAction* FOpen;
  QAction* FNewFolder;
  QAction* FRename;
  QAction* FDelete;
  QAction* FRefresh;
  QAction* FUpload = nullptr;
  QHBoxLayout* FBar = nullptr;
};

// The desktop's trash for files of this user, as freedesktop.org lays it out:
// $XDG_DATA_HOME/Trash (~/.local/share/Trash); empty when there is none.
QString DesktopTrash();

} // namespace ostrell
