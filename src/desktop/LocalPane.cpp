/*
 * Shows one folder of this computer as a list and lets the user move through the tree, start
 * uploads and receive drops. Typed paths, double clicks and the Up action go through Navigate,
 * which checks the folder, stores it in FPath, points the model and view at it and emits
 * PathChanged. Display delegates change how names and sizes look, while the model keeps the real
 * ones that selections and drop targets are built from. An event filter on the view's viewport
 * takes the drags and drops before the view does and turns dropped remote items into
 * DownloadDropped.
 */
#include "desktop/LocalPane.h"

#include "desktop/ShownName.h"
#include "platform/Convert.h"

#include <QAction>
#include <QApplication>
#include <QDir>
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
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>
#include <set>

namespace ostrell {

namespace {

// The desktop's icon theme where there is one, the style's own icons where there is none
// (a bare X server), so that folders look like folders on both sides.
class TIconProvider final : public QFileIconProvider {
public:
  // The platform's icon wins; a null one, as when no theme has an icon for the file, is replaced
  // by the style's folder or file icon.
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

// The name goes back to the file system's byte encoding first, because ShownName works on bytes,
// as it does for remote names.
QString Shown(const QString& APath) {
  return ShownName(QFile::encodeName(APath).toStdString());
}

// Names as the server's side shows them: what would hide or reorder characters shows as an
// escape, and the name as it is shows in the tooltip.
class TNameDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Changes the painted text and nothing in the model, so filePath still gives the real name.
  QString displayText(const QVariant& AValue, const QLocale&) const override {
    return Shown(AValue.toString());
  }

  bool helpEvent(QHelpEvent* AEvent, QAbstractItemView* AView, const QStyleOptionViewItem& AOption,
                 const QModelIndex& AIndex) override {
    if (AEvent->type() == QEvent::ToolTip) {
      // The index's data is the model's unescaped name, not what displayText paints. An empty tip
      // means there is nothing to add, and the base class handles the event.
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
  void initStyleOption(QStyleOptionViewItem* AOption, const QModelIndex& AIndex) const override {
    // The base call comes first because it fills the option's text from the model and would
    // overwrite a size set before it. Folders keep the model's own text.
    QStyledItemDelegate::initStyleOption(AOption, AIndex);
    const auto* model = qobject_cast<const QFileSystemModel*>(AIndex.model());
    if (model != nullptr && !model->isDir(AIndex)) {
      AOption->text = QString::fromStdString(FormatBytes(model->size(AIndex)));
    }
  }
};

} // namespace

// Builds the widgets, wires them up and opens APath last, since Navigate uses the model, the view,
// the path bar and the message label. The PathChanged of this first Navigate comes before a caller
// can connect to it, so the owner has to ask Path() for the start folder.
TLocalPane::TLocalPane(const QString& APath, QWidget* AParent)
    : QWidget(AParent), FModel(new QFileSystemModel(this)), FPathBar(new QLineEdit(this)),
      FMessage(new QLabel(this)), FView(new QTreeView(this)),
      FUp(new QAction(QIcon::fromTheme(QStringLiteral("go-up")), QStringLiteral("&Up"), this)) {
  setAccessibleName(QStringLiteral("Local pane"));

  FUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
  // Alt+Up works while the focus is in this pane or one of its children; the shortcut also needs
  // the addAction below to belong to the pane.
  FUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  FUp->setToolTip(QStringLiteral("Go to the parent folder on this computer (Alt+Up)"));
  addAction(FUp);
  connect(FUp, &QAction::triggered, this, [this] {
    QDir dir(FPath);
    // At the root cdUp fails and the pane stays where it is.
    if (dir.cdUp()) {
      Navigate(dir.absolutePath());
    }
  });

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
  FMessage->hide();

  FModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  FModel->setReadOnly(true);
  // Stateless, and it has to outlive every model that uses it.
  static TIconProvider icons;
  FModel->setIconProvider(&icons);
  FView->setAccessibleName(QStringLiteral("Local files"));
  // The model has to be set before the columns are hidden or given resize modes below, as the
  // header has no sections until then.
  FView->setModel(FModel);
  FView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FView->setSortingEnabled(true);
  FView->sortByColumn(0, Qt::AscendingOrder);
  FView->setUniformRowHeights(true);
  FView->setDragEnabled(true);
  FView->setAcceptDrops(true);
  FView->setDragDropMode(QAbstractItemView::DragDrop);
  FView->setDefaultDropAction(Qt::CopyAction);
  FView->setContextMenuPolicy(Qt::CustomContextMenu);
  FView->setColumnHidden(2, true); // the type: the name and the icon tell it already
  // The view does not take ownership of a column's delegate, so each gets the view as its parent
  // and is deleted with it.
  FView->setItemDelegateForColumn(0, new TNameDelegate(FView));
  FView->setItemDelegateForColumn(1, new TSizeDelegate(FView));
  FView->header()->setStretchLastSection(false);
  FView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  FView->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  FView->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  // Drag and drop events of a scroll area arrive at its viewport, so a filter on the view itself
  // would miss them.
  FView->viewport()->installEventFilter(this);
  connect(FView, &QTreeView::doubleClicked, this, [this](const QModelIndex& AIndex) {
    if (FModel->isDir(AIndex)) {
      Navigate(FModel->filePath(AIndex));
    }
  });
  connect(FView, &QTreeView::customContextMenuRequested, this, [this](const QPoint& APosition) {
    QMenu menu(this);
    // Looked up each time the menu opens, because SetUploadAction can run only after the
    // constructor; until then the menu has just Up.
    if (FUpload != nullptr) {
      menu.addAction(FUpload);
      menu.addSeparator();
    }
    menu.addAction(FUp);
    menu.exec(FView->viewport()->mapToGlobal(APosition));
  });

  auto* up = new QToolButton(this);
  up->setDefaultAction(FUp);
  up->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  up->setAccessibleName(QStringLiteral("Local up"));
  auto* bar = new QHBoxLayout;
  bar->addWidget(up);
  bar->addWidget(FPathBar, 1);
  // Kept so that SetUploadAction can append its button to the row later.
  FBar = bar;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(FMessage);
  layout->addWidget(FView, 1);
  setTabOrder(FPathBar, FView);

  // A start folder that no longer exists falls back to the home folder. If that fails too, FPath
  // stays empty.
  if (!Navigate(APath)) {
    Navigate(QDir::homePath());
  }
}

// Keeps the bare pointer for the context menu, so the action must live as long as the pane can
// open it. Each call adds another button, so it is meant to be called once.
void TLocalPane::SetUploadAction(QAction* AAction) {
  FUpload = AAction;
  auto* button = new QToolButton(this);
  button->setDefaultAction(AAction);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAccessibleName(QStringLiteral("Upload"));
  FBar->addWidget(button);
}

QString TLocalPane::Message() const {
  // A widget counts as visible only when its parents are shown too, so this is empty while the
  // window is hidden, even with a message set.
  return FMessage->isVisible() ? FMessage->text() : QString();
}

// Checks first and changes the state afterwards: on failure FPath and the view stay as they were,
// and the path bar returns to the current folder. An empty path is no folder and fails too.
bool TLocalPane::Navigate(const QString& APath) {
  const QFileInfo info(QDir::fromNativeSeparators(APath.trimmed()));
  if (!info.isDir()) {
    ShowMessage(QStringLiteral("%1 is no folder on this computer.").arg(Shown(APath)));
    FPathBar->setText(Shown(FPath));
    return false;
  }
  // Makes a relative path absolute against the working directory and tidies it as text, so
  // "/data/a/../b/" becomes "/data/b".
  FPath = QDir::cleanPath(info.absoluteFilePath());
  FPathBar->setText(Shown(FPath));
  // setRootPath makes the model load and watch the folder and returns its index, which the view
  // needs as its root.
  FView->setRootIndex(FModel->setRootPath(FPath));
  ShowMessage({});
  emit PathChanged(FPath);
  return true;
}

QStringList TLocalPane::SelectedPaths() const {
  QStringList paths;
  // selectedRows gives one index for each row; selectedIndexes would repeat a path for every
  // visible column.
  for (const QModelIndex& index : FView->selectionModel()->selectedRows()) {
    paths << FModel->filePath(index);
  }
  return paths;
}

void TLocalPane::ShowMessage(const QString& AText) {
  FMessage->setText(AText);
  FMessage->setVisible(!AText.isEmpty());
}

// A folder under the pointer is the target itself; a file or the blank space below the rows stands
// for the folder shown.
QString TLocalPane::DropTarget(const QPoint& APosition) const {
  const QModelIndex index = FView->indexAt(APosition);
  if (index.isValid() && FModel->isDir(index)) {
    return FModel->filePath(index);
  }
  return FPath;
}

// Returning true keeps an event from the view, whose own drop handling would otherwise offer it to
// the model.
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
    // The payload is decoded before the drop is accepted, so a drop that yields no items is
    // refused and emits nothing.
    if (items.empty()) {
      drop->ignore();
      return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    emit DownloadDropped(items, DropTarget(drop->position().toPoint()));
    return true;
  }
  default:
    return QWidget::eventFilter(AWatched, AEvent);
  }
}

} // namespace ostrell
