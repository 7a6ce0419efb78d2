/*
 * Turns socket trace events and other notes into rows of a capped table model, and shows that
 * table in a dock. Adding only appends to a pending list under a mutex; one queued Flush then
 * moves the whole batch into the model on the model's own thread, where the views can follow the
 * change. Trace hooks reach the log through a shared tap that can outlive it, and the destructor
 * empties that tap. The dock scrolls along as rows arrive and copies them as text.
 */
#include "desktop/MessageLog.h"

#include "desktop/RemoteSession.h"
#include "desktop/ShownName.h"
#include "ostrell/platform/NameValue.h"
#include "platform/Convert.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QHeaderView>
#include <QMenu>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextDocument>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <set>
#include <string>

namespace ostrell {

namespace {

// Errors in the colour a reader takes for one, dark enough on a light and a dark background.
const QColor CErrorColour(0xC0, 0x1C, 0x28);

// The ellipsis comes on top of the limit: 1,000 characters become 400 and the "…", while a text of
// exactly 400 stays as it is.
QString Cut(QString AText) {
  if (AText.size() > TMessageLog::CIMaxEntryChars) {
    AText.truncate(TMessageLog::CIMaxEntryChars);
    AText += QChar(0x2026);
  }
  return AText;
}

// The lines of a request or an answer as one line: "DirName=docs, Code=0"; "Item" lines only
// counted, since a listing holds thousands of them.
std::string LinesText(const TStrings* ALines) {
  std::string text;
  size_t items = 0;
  if (ALines == nullptr) {
    return text;
  }
  for (const std::string& line : *ALines) {
    if (line.empty() || line.front() == '[') {
      continue; // the section line
    }
    const auto name = NameOf(line);
    if (name && SameText(*name, "Item")) {
      ++items;
      continue;
    }
    // The length is checked before appending, so the last line goes in whole and may pass the
    // limit; Cut trims the result later. Items are still counted after that.
    if (text.size() < static_cast<size_t>(TMessageLog::CIMaxEntryChars)) {
      text += text.empty() ? "" : ", ";
      text += line;
    }
  }
  // Two Item lines after "DirName=docs" give "DirName=docs, 2 items"; on their own they give "2
  // items".
  if (items > 0) {
    text += (text.empty() ? "" : ", ") + std::to_string(items) + (items == 1 ? " item" : " items");
  }
  return text;
}

} // namespace

TMessageLog::TMessageLog(QObject* AParent)
    : QAbstractTableModel(AParent), FTap(std::make_shared<TTap>()) {
  FTap->Log = this;
}

// Waits for a hook that is adding right now, then clears the pointer, so hooks called later find
// no log and do nothing.
TMessageLog::~TMessageLog() {
  std::lock_guard lock(FTap->Mutex);
  FTap->Log = nullptr;
}

// The hook captures the tap and not the log, which keeps the mutex and the pointer valid as long
// as a copy of the hook exists. The tap's mutex is held through AddTrace, and Add takes FMutex
// inside it; code that took the two in the opposite order could deadlock.
TTraceHook TMessageLog::TraceHook() const {
  return [tap = FTap](const TTraceEvent& AEvent) {
    std::lock_guard lock(tap->Mutex);
    if (tap->Log != nullptr) {
      tap->Log->AddTrace(AEvent);
    }
  };
}

void TMessageLog::Add(TLogEntry::TKind AKind, const QString& AText, qint64 ATookMS) {
  if (!Enabled()) {
    return;
  }
  TLogEntry entry{QDateTime::currentDateTime(), AKind, Cut(AText), ATookMS};
  bool post = false;
  {
    std::lock_guard lock(FMutex);
    FPending.push_back(std::move(entry));
    // Only an entry that finds no flush posted posts one: of 500 entries added before the event
    // loop runs, the first posts and the other 499 go along with it.
    post = !std::exchange(FFlushPosted, true);
  }
  if (post) {
    QMetaObject::invokeMethod(this, &TMessageLog::Flush, Qt::QueuedConnection);
  }
}

void TMessageLog::AddTrace(const TTraceEvent& AEvent) {
  // Asked here as well as in Add, to spare formatting the lines while the log is off.
  if (!Enabled()) {
    return;
  }
  const std::string command(AEvent.Command);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(AEvent.Took).count();
  switch (AEvent.Kind) {
  case TTraceEvent::TKind::Request: {
    const std::string lines = LinesText(AEvent.Lines);
    Add(TLogEntry::TKind::Request,
        QStringLiteral("→ %1").arg(ShownName(lines.empty() ? command : command + ": " + lines)));
    return;
  }
  case TTraceEvent::TKind::Answer: {
    const std::string lines = LinesText(AEvent.Lines);
    // Any code but 0 files the answer as an error, which data() then colours.
    Add(AEvent.Code == 0 ? TLogEntry::TKind::Answer : TLogEntry::TKind::Error,
        QStringLiteral("← %1").arg(ShownName(command + ": " + lines)), took);
    return;
  }
  case TTraceEvent::TKind::NoAnswer:
    Add(TLogEntry::TKind::Error,
        QStringLiteral("← %1: no answer: %2")
            .arg(ShownName(command), OneLine(std::string(AEvent.Reason))),
        took);
    return;
  }
}

void TMessageLog::Flush() {
  std::vector<TLogEntry> pending;
  {
    // The list is taken and the flag lowered under one lock, so an entry added afterwards posts a
    // flush of its own and is not left waiting. The model changes after the lock is released, so
    // adding threads do not wait for the views.
    std::lock_guard lock(FMutex);
    pending.swap(FPending);
    FFlushPosted = false;
  }
  // Clear flushes directly, so an event posted earlier may find nothing left. Going on would
  // announce an insert whose last row lies before its first.
  if (pending.empty()) {
    return;
  }
  // A batch over the limit keeps its newest entries: of 10,050 the first 50 go. This also keeps
  // the unsigned subtraction for room from wrapping.
  if (pending.size() > static_cast<size_t>(CIMaxEntries)) {
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - CIMaxEntries));
  }
  const size_t room = CIMaxEntries - pending.size();
  // With 9,950 rows and 100 pending, room is 9,900, so rows 0 to 49 go before the new ones come
  // in.
  if (FEntries.size() > room) {
    const int gone = static_cast<int>(FEntries.size() - room);
    beginRemoveRows({}, 0, gone - 1);
    FEntries.erase(FEntries.begin(), FEntries.begin() + gone);
    endRemoveRows();
  }
  const int first = static_cast<int>(FEntries.size());
  beginInsertRows({}, first, first + static_cast<int>(pending.size()) - 1);
  for (TLogEntry& entry : pending) {
    FEntries.push_back(std::move(entry));
  }
  endInsertRows();
}

// Pending entries are brought in first so that they are cleared too; otherwise they would turn up
// in the emptied log.
void TMessageLog::Clear() {
  Flush();
  beginResetModel();
  FEntries.clear();
  endResetModel();
}

// Each row must exist, since Entry throws for one out of range. The three values go in by one arg
// call, so a "%1" inside a message stays as written.
QString TMessageLog::Text(const std::vector<int>& ARows) const {
  QStringList lines;
  for (const int row : ARows) {
    const TLogEntry& entry = Entry(row);
    lines << QStringLiteral("%1  %2  %3")
                 .arg(entry.At.toString(QStringLiteral("HH:mm:ss.zzz")),
                      data(index(row, cTook), Qt::DisplayRole).toString(), entry.Text);
  }
  return lines.join(QLatin1Char('\n'));
}

// The table is flat: a valid parent is a cell, and cells have no children.
int TMessageLog::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : static_cast<int>(FEntries.size());
}

int TMessageLog::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : cCount;
}

QVariant TMessageLog::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.row() >= rowCount()) {
    return {};
  }
  const TLogEntry& entry = Entry(AIndex.row());
  // The column is not looked at, so an error's whole row takes the colour.
  if (ARole == Qt::ForegroundRole && entry.Kind == TLogEntry::TKind::Error) {
    return CErrorColour;
  }
  if (ARole == Qt::TextAlignmentRole && AIndex.column() == cTook) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (ARole == Qt::ToolTipRole && AIndex.column() == cText) {
    return Qt::convertFromPlainText(entry.Text, Qt::WhiteSpaceNormal); // never markup
  }
  if (ARole != Qt::DisplayRole) {
    return {};
  }
  switch (AIndex.column()) {
  case cTime:
    return entry.At.toString(QStringLiteral("HH:mm:ss.zzz"));
  case cTook:
    // A negative time leaves the cell blank, as for requests; 0 still shows as "0 ms".
    return entry.TookMS < 0 ? QString() : QStringLiteral("%1 ms").arg(entry.TookMS);
  case cText:
    return entry.Text;
  default:
    return {};
  }
}

QVariant TMessageLog::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) {
    return {};
  }
  // The titles must keep the order of TColumn, whose values index them.
  static const char* const CTitles[cCount] = {"Time", "Took", "Message"};
  return ASection >= 0 && ASection < cCount ? QString::fromLatin1(CTitles[ASection]) : QVariant();
}

TMessageLogDock::TMessageLogDock(TMessageLog& ALog, QWidget* AParent)
    : QDockWidget(QStringLiteral("Message log"), AParent), FLog(ALog), FView(new QTreeView(this)),
      FCopy(new QAction(QStringLiteral("&Copy"), this)),
      FClear(new QAction(QStringLiteral("C&lear the log"), this)) {
  // QMainWindow recognises a dock by its object name when it restores a saved layout, so a new
  // name would lose the saved place.
  setObjectName(QStringLiteral("MessageLog"));
  setAccessibleName(QStringLiteral("Message log"));
  FView->setAccessibleName(QStringLiteral("Messages"));
  FView->setModel(&FLog);
  FView->setRootIsDecorated(false);
  FView->setUniformRowHeights(true);
  FView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FView->setTextElideMode(Qt::ElideRight);
  QHeaderView* header = FView->header();
  header->setStretchLastSection(true);
  // A time such as 12:03:04.123 has 12 characters, so 14 digit widths leave a margin.
  const int digit = FView->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  header->resizeSection(TMessageLog::cTime, 14 * digit);
  header->resizeSection(TMessageLog::cTook, 9 * digit);
  setWidget(FView);

  FCopy->setShortcut(QKeySequence::Copy);
  // The shortcut works only while the focus is in the dock or its children, which leaves the Copy
  // key to other widgets elsewhere. For that the action has to be added to the dock itself.
  FCopy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  addAction(FCopy);
  connect(FCopy, &QAction::triggered, this, &TMessageLogDock::Copy);
  connect(FClear, &QAction::triggered, &FLog, &TMessageLog::Clear);
  FView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FView, &QTreeView::customContextMenuRequested, this, [this](const QPoint& APosition) {
    QMenu menu(this);
    menu.addActions({FCopy, FClear});
    menu.exec(FView->viewport()->mapToGlobal(APosition));
  });

  // New lines come in at the bottom; the view follows them unless the user scrolled up to
  // read, and follows again once scrolled back down.
  QScrollBar* bar = FView->verticalScrollBar();
  // This signal comes from the user's scrolling, not from new rows extending the range. It is sent
  // before value() is updated, hence sliderPosition().
  connect(bar, &QScrollBar::actionTriggered, this,
          [this, bar](int) { FFollow = bar->sliderPosition() >= bar->maximum(); });
  connect(&FLog, &QAbstractItemModel::rowsInserted, this, [this] {
    if (FFollow) {
      FView->scrollToBottom();
    }
  });
}

// The set puts the rows in log order, whatever order they were selected in.
void TMessageLogDock::Copy() {
  std::set<int> rows;
  for (const QModelIndex& index : FView->selectionModel()->selectedRows()) {
    rows.insert(index.row());
  }
  if (rows.empty()) {
    for (int i = 0; i < FLog.rowCount(); ++i) {
      rows.insert(i);
    }
  }
  QApplication::clipboard()->setText(FLog.Text({rows.begin(), rows.end()}));
}

} // namespace ostrell
