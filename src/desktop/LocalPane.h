#pragma once

#include "desktop/TransferPlan.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

class QAction;
class QHBoxLayout;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QTreeView;

namespace ostrell {

// This computer's side: the local file system with a path bar.
class TLocalPane final : public QWidget {
  Q_OBJECT

public:
  explicit TLocalPane(const QString& APath, QWidget* AParent = nullptr);

  QString Path() const { return FPath; }
  // False, with the reason shown, when APath is no folder.
  bool Navigate(const QString& APath);
  QStringList SelectedPaths() const;

  QAction* UpAction() const { return FUp; }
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

  QString FPath;
  QFileSystemModel* FModel;
  QLineEdit* FPathBar;
  QLabel* FMessage;
  QTreeView* FView;
  QAction* FUp;
  QAction* FUpload = nullptr;
  QHBoxLayout* FBar = nullptr;
};

} // namespace ostrell
