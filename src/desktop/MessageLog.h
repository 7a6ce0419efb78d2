#pragma once

#include "ostrell/net/BaseClientSocket.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QDockWidget>
#include <QString>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class QAction;
class QTreeView;

namespace ostrell {

// One line of the message log.
struct TLogEntry {
  enum class TKind : uint8_t { Request, Answer, Error, Note };
  QDateTime At;
  TKind Kind = TKind::Note;
  QString Text;
  qint64 TookMS = -1; // an answer's: since its request left
};

// The window's message log: each request of the window's session and its answer (from the
// socket's trace hook, so a password is never in it: the hook masks the login's digest),
// what happened to the connection, and how each transfer went, with its whole reason. Off
// by default: while it is off, adding costs a look at one flag.
//
// Entries may be added from any thread; they reach the model on the GUI thread, several at
// a time, so that a tree of ten thousand requests posts a bounded number of events. The
// model keeps the last CIMaxEntries.
class TMessageLog final : public QAbstractTableModel {
  Q_OBJECT

public:
  static constexpr int CIMaxEntries = 10000;
  // A longer line is cut there: a listing of 100,000 names is one line of the log.
  static constexpr int CIMaxEntryChars = 400;
  enum TColumn { cTime, cTook, cText, cCount };

  explicit TMessageLog(QObject* AParent = nullptr);
  ~TMessageLog() override;

  void SetEnabled(bool AEnabled) { FEnabled.store(AEnabled); }
  bool Enabled() const { return FEnabled.load(); }
  // From any thread; nothing while the log is off.
  void Add(TLogEntry::TKind AKind, const QString& AText, qint64 ATookMS = -1);
  void AddTrace(const TTraceEvent& AEvent);
  // A trace hook for connections that may outlive the log (the queue's: a transfer still
  // ends after the window has gone): once the log is destroyed, it adds nothing.
  TTraceHook TraceHook() const;
  // Entries added before this call are in the model after it (on the GUI thread).
  void Flush();
  void Clear();

  const TLogEntry& Entry(int ARow) const { return FEntries.at(static_cast<size_t>(ARow)); }
  // The rows as lines of text ("12:03:04.123  5 ms  <- FileList: ..."), for the clipboard.
  QString Text(const std::vector<int>& ARows) const;

  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& AParent = {}) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

private:
  // What TraceHook's hooks hold: the log while it lives.
  struct TTap {
    std::mutex Mutex; // the log is not destroyed while a hook adds to it
    TMessageLog* Log = nullptr;
  };
  std::shared_ptr<TTap> FTap;
  std::atomic<bool> FEnabled{false};
  std::mutex FMutex; // guards FPending and FFlushPosted
  std::vector<TLogEntry> FPending;
  bool FFlushPosted = false;
  std::deque<TLogEntry> FEntries;
};

// The dock that shows the log: copyable lines, errors in their colour, Clear.
class TMessageLogDock final : public QDockWidget {
  Q_OBJECT

public:
  TMessageLogDock(TMessageLog& ALog, QWidget* AParent = nullptr);

  QTreeView* View() const { return FView; }
  QAction* CopyAction() const { return FCopy; }
  QAction* ClearAction() const { return FClear; }
  // The selected lines (or all of them) to the clipboard.
  void Copy();

private:
  TMessageLog& FLog;
  QTreeView* FView;
  QAction* FCopy;
  QAction* FClear;
  bool FFollow = true; // the view stays at the newest line unless the user scrolled up
};

} // namespace ostrell
