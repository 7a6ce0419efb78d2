// The message log: what a request and its answer look like in it, what it never shows, that
// it is off until shown, and that it holds a bounded number of lines.
#include "desktop/MessageLog.h"

#include "desktop/DesktopTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QTreeView>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ostrell {
namespace {

// Drives the message log from both of its inputs, trace events and plain entries, and reads the
// result back through the rows, the entries and the clipboard. Added entries need not be rows at
// once, so a test either calls Flush or runs the event loop before it counts them. The helper
// below stores only a pointer to the lines, so the list must outlive the event, and it gives 12 ms
// to every event, requests included.
TTraceEvent Event(TTraceEvent::TKind AKind, std::string_view ACommand, const TStrings* ALines,
                  uint32_t ACode = 0, std::string_view AReason = {}) {
  TTraceEvent event;
  event.Kind = AKind;
  event.Command = ACommand;
  event.Lines = ALines;
  event.Code = ACode;
  event.Took = std::chrono::milliseconds(12);
  event.Reason = AReason;
  return event;
}

TEST(MessageLog, EachRequestAndAnswerIsOneLineWithItsTimeAndErrorsInTheirColour) {
  TMessageLog log;
  log.SetEnabled(true);
  const TStrings login = {"UserName=ann", "Password=***"};
  const TStrings listed = {"[Response]", "Code=0",
                           "Item=a\x01"
                           "1",
                           "Item=b\x01"
                           "2"};
  const TStrings refused = {"Code=3", "Message=No such folder: x\x1b[2J"};
  TStrings many = {"Code=0"};
  for (int i = 0; i < 100000; ++i) {
    many.push_back("Item=name" + std::to_string(i));
  }
  const TStrings longLine = {"DirName=" + std::string(1000, 'd')};
  using K = TTraceEvent::TKind;
  using E = TLogEntry::TKind;
  // The request carries the same 12 ms as the others, yet its entry must say -1. An answer with a
  // code other than 0 becomes an Error entry, although the server did reply.
  const struct {
    TTraceEvent Event;
    E Kind;
    const char* Text;
    qint64 Took;
  } cases[] = {
      {Event(K::Request, "Login", &login), E::Request, "→ Login: UserName=ann, Password=***", -1},
      {Event(K::Answer, "FileList", &listed), E::Answer, "← FileList: Code=0, 2 items", 12},
      {Event(K::Answer, "FileList", &many), E::Answer, "← FileList: Code=0, 100000 items", 12},
      // A server's words show their controls as escapes.
      {Event(K::Answer, "Dir", &refused, 3), E::Error,
       "← Dir: Code=3, Message=No such folder: x<U+001B>[2J", 12},
      {Event(K::NoAnswer, "Dir", nullptr, 0, "Read timed out.\r\n"), E::Error,
       "← Dir: no answer: Read timed out.", 12},
  };
  for (const auto& c : cases) {
    log.AddTrace(c.Event);
  }
  log.AddTrace(Event(K::Request, "Dir", &longLine));
  log.Flush();
  // Five rows come from the table and one from the long line, so entry i belongs to cases[i] for i
  // below 5.
  ASSERT_EQ(log.rowCount(), 6);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(cases[i].Text);
    EXPECT_EQ(log.Entry(i).Kind, cases[i].Kind);
    EXPECT_EQ(log.Entry(i).Text, QString::fromUtf8(cases[i].Text));
    EXPECT_EQ(log.Entry(i).TookMS, cases[i].Took);
    const QVariant colour = log.index(i, TMessageLog::cText).data(Qt::ForegroundRole);
    EXPECT_EQ(colour.isValid(), cases[i].Kind == E::Error);
  }
  EXPECT_EQ(log.index(1, TMessageLog::cTook).data().toString(), "12 ms");
  // Uncut, the line would have 15 characters of arrow, command and "DirName=" plus the 1000, so
  // 1015; the limit must stay below that for this check to show a cut.
  EXPECT_EQ(log.Entry(5).Text.size(), TMessageLog::CIMaxEntryChars + 1); // cut, with "…"
  EXPECT_TRUE(log.Entry(5).Text.endsWith(QChar(0x2026)));
}

TEST(MessageLog, OffItTakesNothingAndItKeepsTheLastLinesOnly) {
  TMessageLog log;
  log.Add(TLogEntry::TKind::Note, "not while off");
  log.Flush();
  EXPECT_EQ(log.rowCount(), 0);
  log.SetEnabled(true);
  // From another thread, as the session's worker writes.
  std::thread worker([&] {
    for (int i = 0; i < TMessageLog::CIMaxEntries + 500; ++i) {
      log.Add(TLogEntry::TKind::Note, QString::number(i));
    }
  });
  worker.join();
  ASSERT_TRUE(test::RunEventsUntil([&] { return log.rowCount() == TMessageLog::CIMaxEntries; }));
  // The worker added 0 to CIMaxEntries + 499, which is 500 too many. The oldest go first, so 0 to
  // 499 are dropped and 500 is the first one left.
  EXPECT_EQ(log.Entry(0).Text, "500");
  EXPECT_EQ(log.Entry(TMessageLog::CIMaxEntries - 1).Text,
            QString::number(TMessageLog::CIMaxEntries + 499));
  log.Clear();
  EXPECT_EQ(log.rowCount(), 0);
}

TEST(MessageLog, TheDockCopiesTheSelectedLinesOrAllOfThem) {
  TMessageLog log;
  log.SetEnabled(true);
  log.Add(TLogEntry::TKind::Note, "first");
  log.Add(TLogEntry::TKind::Error, "second", 7);
  log.Flush();
  TMessageLogDock dock(log);
  dock.Copy();
  // Nothing is selected yet, so Copy takes both lines. Exactly two parts also mean that no line
  // break follows the last line.
  const QStringList all = QApplication::clipboard()->text().split('\n');
  ASSERT_EQ(all.size(), 2);
  EXPECT_TRUE(all[0].endsWith("  first")) << all[0].toStdString();
  EXPECT_TRUE(all[1].endsWith("7 ms  second")) << all[1].toStdString();
  dock.View()->selectionModel()->select(log.index(1, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  dock.Copy();
  EXPECT_TRUE(QApplication::clipboard()->text().endsWith("7 ms  second"));
  EXPECT_FALSE(QApplication::clipboard()->text().contains("first"));
}

} // namespace
} // namespace ostrell
