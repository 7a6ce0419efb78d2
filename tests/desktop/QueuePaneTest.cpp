// The queue pane over a recording transfer queue: rows, figures, commands on the selection,
// totals, and what closing the window does while transfers run.
#include "desktop/QueuePane.h"

#include "app/WindowArguments.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/DesktopWindow.h"

#include <QLabel>
#include <QScrollBar>
#include <QTreeView>
#include <gtest/gtest.h>
#include <memory>

namespace ostrell {
namespace {

// Runs a whole desktop window on a recording queue: a test puts rows and totals into the queue,
// has the pane take them over by Refresh or OnChange, and reads cells, tooltips, labels and the
// title. In the other direction it triggers the pane's actions or closes the window and compares
// the commands the queue wrote down. Rows and totals are set separately, so a test has to fill in
// both where both matter. The last tests check the text functions without a window.
TTransferRow Row(uint64_t AId, const std::string& AName, TTransferState AState,
                 int64_t ASize = 1000, int64_t ADone = 0) {
  TTransferRow row;
  row.Id = AId;
  row.Name = AName;
  row.State = AState;
  row.Size = ASize;
  row.Done = ADone;
  return row;
}

class QueuePaneTest : public ::testing::Test {
protected:
  // The window has to be visible: the closing tests check that it disappears, and the scrolling
  // test needs a view that is laid out.
  void SetUp() override { FWindow.show(); }

  QString Cell(int ARow, int AColumn) const {
    const TQueueModel& model = FWindow.Queue().Model();
    return model.data(model.index(ARow, AColumn), Qt::DisplayRole).toString();
  }

  // Replaces the selection. The view is cleared once and each row is then added with Select, so
  // several rows can be selected together; Rows widens the one index in column 0 to the whole
  // line.
  void Select(const std::vector<int>& ARows) {
    QTreeView* view = FWindow.Queue().View();
    view->clearSelection();
    for (const int row : ARows) {
      view->selectionModel()->select(view->model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  // The order of these members matters. The window is built from the other four, so it comes last:
  // they exist before it, and it is destroyed first, while the queue whose OnChange it has set is
  // still there.
  test::TTestSettings FSettings;
  test::TMemoryPasswordStore FStore;
  test::TScriptedPrompts FPrompts;
  test::TRecordingTransfers FTransfers;
  TDesktopWindow FWindow{FSettings.Settings, FStore, FPrompts, &FTransfers};
};

TEST_F(QueuePaneTest, RowsShowEachItemsFiguresAndKeepTheirPlaceAsTheQueueChanges) {
  // 4 << 20 bytes are 4.0 MiB and 1 << 20 of them are done, which gives 25%. The 125 seconds
  // become 2 min 05 s.
  TTransferRow running = Row(2, "b.bin", TTransferState::Running, 4 << 20, 1 << 20);
  running.BytesPerSecond = 2 << 20;
  running.EtaSeconds = 125;
  running.Direction = TTransferDirection::Download;
  TTransferRow failed = Row(3, "c.bin", TTransferState::Failed);
  failed.Kind = TFailureKind::Refused;
  failed.Reason = "File Not Exist: c.bin\r\n";
  // A size of -1 means unknown, so neither a size nor a percentage can be shown.
  TTransferRow retrying = Row(4, "d.bin", TTransferState::Retrying, -1);
  retrying.RetryInSeconds = 7;
  FTransfers.Rows = {Row(1, "a.bin", TTransferState::Completed, 1000, 1000), running, failed,
                     retrying};
  FWindow.Queue().Refresh();

  ASSERT_EQ(FWindow.Queue().Model().rowCount(), 4);
  EXPECT_EQ(Cell(1, TQueueModel::cName), "b.bin");
  EXPECT_EQ(Cell(1, TQueueModel::cDirection), "Download");
  EXPECT_EQ(Cell(1, TQueueModel::cSize), "4.0 MiB");
  EXPECT_EQ(Cell(1, TQueueModel::cProgress), "25%");
  EXPECT_EQ(Cell(1, TQueueModel::cSpeed), "2.0 MiB/s");
  EXPECT_EQ(Cell(1, TQueueModel::cEta), "2 min 05 s");
  EXPECT_EQ(Cell(1, TQueueModel::cState), "Running");
  EXPECT_EQ(Cell(0, TQueueModel::cProgress), "100%");
  EXPECT_EQ(Cell(0, TQueueModel::cSpeed), ""); // only a running item has a speed
  EXPECT_EQ(Cell(2, TQueueModel::cState), "Failed");
  // The failure kind supplies the words before the colon; the line break at the end of the
  // server's reason is gone.
  EXPECT_EQ(Cell(2, TQueueModel::cReason), "refused by the server: File Not Exist: c.bin");
  EXPECT_EQ(Cell(3, TQueueModel::cState), "Retry in 7 s");
  EXPECT_EQ(Cell(3, TQueueModel::cSize), "");     // size not known yet
  EXPECT_EQ(Cell(3, TQueueModel::cProgress), ""); // nor its progress

  // The user picks item 3; item 1 leaves the queue, item 2 moves on, item 5 comes in.
  Select({2});
  // Rows holds copies, so the changed row reaches the queue only with the assignment below. 3 MiB
  // of 4 MiB are 75%.
  running.Done = 3 << 20;
  FTransfers.Rows = {running, failed, retrying, Row(5, "e.bin", TTransferState::Queued)};
  FWindow.Queue().Refresh();
  ASSERT_EQ(FWindow.Queue().Model().rowCount(), 4);
  EXPECT_EQ(Cell(0, TQueueModel::cProgress), "75%");
  EXPECT_EQ(Cell(3, TQueueModel::cName), "e.bin");
  // Item 3 was in row 2 and is now in row 1, because item 1 has left. The selection must follow
  // the item's id and not its row number.
  EXPECT_EQ(FWindow.Queue().SelectedIds(), std::vector<uint64_t>{3});

  // A queue that reorders itself is shown in its new order.
  FTransfers.Rows = {retrying, running};
  FWindow.Queue().Refresh();
  ASSERT_EQ(FWindow.Queue().Model().rowCount(), 2);
  EXPECT_EQ(Cell(0, TQueueModel::cName), "d.bin");
  EXPECT_EQ(Cell(1, TQueueModel::cName), "b.bin");
}

TEST_F(QueuePaneTest, NamesAndReasonsShowWhatTheyHideAndNeverAsMarkup) {
  TTransferRow row = Row(1, "/up/invoice\u202Efdp.exe", TTransferState::Failed);
  row.Kind = TFailureKind::Refused;
  // The escape character is shown as a code, but the line break inside the reason becomes a single
  // space, so the cell stays on one line.
  row.Reason = "<img src=\"/dev/zero\"> no\x1b[2J\r\nway";
  FTransfers.Rows = {row, Row(2, "/up/caf\xe9", TTransferState::Queued)};
  FWindow.Queue().Refresh();
  const TQueueModel& model = FWindow.Queue().Model();
  EXPECT_EQ(Cell(0, TQueueModel::cName), "/up/invoice<U+202E>fdp.exe");
  EXPECT_EQ(model.index(0, TQueueModel::cName).data(Qt::ToolTipRole).toString(),
            QString::fromUtf8("Without escapes, the name reads:\n/up/invoice\u202Efdp.exe"));
  EXPECT_EQ(Cell(1, TQueueModel::cName), "/up/caf<0xE9>");
  EXPECT_EQ(Cell(0, TQueueModel::cReason),
            "refused by the server: <img src=\"/dev/zero\"> no<U+001B>[2J way");
  const QString tip = model.index(0, TQueueModel::cReason).data(Qt::ToolTipRole).toString();
  // Rich text that shows the markup as text.
  EXPECT_TRUE(tip.contains("&lt;img src=\"/dev/zero\"&gt;")) << tip.toStdString();
}

TEST_F(QueuePaneTest, TheQueuesChangeReportsRefreshThePaneUntilItGoes) {
  // The window has hooked itself into the queue while it was being built; no test code sets
  // OnChange.
  ASSERT_TRUE(FTransfers.OnChange);
  FTransfers.Rows = {Row(1, "a.bin", TTransferState::Running, 1000, 500)};
  FTransfers.Totals.Files = 1;
  FTransfers.Totals.Running = 1;
  // Nothing calls Refresh here, so the new rows can reach the model only through this report.
  FTransfers.OnChange();
  ASSERT_EQ(FWindow.Queue().Model().rowCount(), 1);
  EXPECT_EQ(Cell(0, TQueueModel::cProgress), "50%");
  EXPECT_EQ(FWindow.Queue().Totals().Running, 1u);
  // A remark without a failure kind reads as it is.
  FTransfers.Rows[0].State = TTransferState::Skipped;
  FTransfers.Rows[0].Reason = "symbolic link not followed";
  FTransfers.OnChange();
  EXPECT_EQ(Cell(0, TQueueModel::cReason), "symbolic link not followed");

  // A second window on the same queue takes the reports over, and gives them up when it goes.
  auto other = std::make_unique<TDesktopWindow>(FSettings.Settings, FStore, FPrompts, &FTransfers);
  // OnChange holds one callback. The second window replaced the first one's, and its end leaves
  // the slot empty instead of giving it back, although FWindow is still alive.
  other.reset();
  EXPECT_FALSE(FTransfers.OnChange);
}

TEST_F(QueuePaneTest, AReasonTheColumnCutsIsWholeInTheTooltipOfItsStateAndReason) {
  TTransferRow row = Row(1, "/far/away/a.bin", TTransferState::Failed);
  row.Kind = TFailureKind::Unreachable;
  row.Reason = "Socket Error # 111\r\nConnection refused. " + std::string(300, 'x') + " the end";
  FTransfers.Rows = {row};
  FWindow.Queue().Refresh();
  const TQueueModel& model = FWindow.Queue().Model();
  const QString whole = "server unreachable: Socket Error # 111 Connection refused. " +
                        QString(300, 'x') + " the end";
  EXPECT_EQ(Cell(0, TQueueModel::cReason), whole);
  for (const int column : {TQueueModel::cState, TQueueModel::cReason}) {
    const QString tip = model.index(0, column).data(Qt::ToolTipRole).toString();
    // Only the beginning and the end are looked for, which is enough to show that the 300
    // characters between them did not cut the text short.
    EXPECT_TRUE(tip.contains("server unreachable: Socket Error # 111 Connection refused.") &&
                tip.contains(" the end"))
        << column << ": " << tip.toStdString();
  }
}

TEST_F(QueuePaneTest, TheViewFollowsTheWorkUnlessTheUserScrolledAwayFromIt) {
  FWindow.resize(900, 500);
  QTreeView* view = FWindow.Queue().View();
  QScrollBar* bar = view->verticalScrollBar();
  // 200 rows: the first ones done, two at work, the rest waiting.
  const auto rows = [&](int ARunning) {
    std::vector<TTransferRow> list;
    for (int i = 0; i < 200; ++i) {
      // With ARunning = 60, rows 0 to 59 are completed, 60 and 61 are running and the other 138
      // are queued.
      const TTransferState state = i < ARunning       ? TTransferState::Completed
                                   : i < ARunning + 2 ? TTransferState::Running
                                                      : TTransferState::Queued;
      list.push_back(Row(static_cast<uint64_t>(i + 1), "/f" + std::to_string(i), state));
    }
    return list;
  };
  const auto inView = [&](int ARow) {
    // The whole rectangle of the row must lie inside the viewport; a row that is cut at the edge
    // does not count.
    return view->viewport()->rect().contains(
        view->visualRect(FWindow.Queue().Model().index(ARow, 0)));
  };
  // A selection and the focus in the queue do not stop it: the user is looking at the queue.
  FTransfers.Rows = rows(0);
  FWindow.Queue().Refresh();
  view->setFocus();
  view->selectionModel()->select(view->model()->index(0, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
  for (const int running : {60, 150}) {
    FTransfers.Rows = rows(running);
    FWindow.Queue().Refresh();
    EXPECT_TRUE(inView(running) && inView(running + 1)) << running;
  }
  // Scrolled up by the user, the view stays there while the work moves on.
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_FALSE(FWindow.Queue().Following());
  FTransfers.Rows = rows(170);
  FWindow.Queue().Refresh();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_FALSE(inView(170));
  // Back at the end, it follows again.
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_TRUE(FWindow.Queue().Following());
  // The view stands at the last rows now, so following the work means scrolling back up to rows
  // 100 and 101.
  FTransfers.Rows = rows(100);
  FWindow.Queue().Refresh();
  EXPECT_TRUE(inView(100) && inView(101));
  // And so it does after the finished rows were cleared.
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  FWindow.Queue().ClearFinishedAction()->trigger();
  EXPECT_TRUE(FWindow.Queue().Following());
  EXPECT_EQ(FTransfers.Commands, std::vector<std::string>{"clear finished"});
}

TEST_F(QueuePaneTest, CommandsGoToTheSelectedItems) {
  FTransfers.Rows = {Row(10, "a", TTransferState::Running), Row(11, "b", TTransferState::Failed),
                     Row(12, "c", TTransferState::Queued)};
  FTransfers.Totals.Running = 2;
  FWindow.Queue().Refresh();
  TQueuePane& pane = FWindow.Queue();
  EXPECT_FALSE(pane.CancelAction()->isEnabled()); // nothing selected yet
  Select({0, 2});
  ASSERT_TRUE(pane.CancelAction()->isEnabled());
  // Rows 0 and 2 are items 10 and 12, and both go to the queue in one command.
  pane.CancelAction()->trigger();
  Select({1});
  pane.RetryAction()->trigger();
  // Row 1 is still selected after the retry, so the removal reaches the same item 11.
  pane.RemoveAction()->trigger();
  pane.CancelAllAction()->trigger();
  EXPECT_EQ(FTransfers.Commands,
            (std::vector<std::string>{"cancel 10 12", "retry 11", "remove 11", "cancel all"}));
}

TEST_F(QueuePaneTest, TotalsShowInTheStatusBarAndThePercentageInTheTitle) {
  // The fields are filled by position. The title's 25% comes from the bytes, 1 of 4 MiB; the
  // files, 3 of 10, would give 30%.
  FTransfers.Totals = {10, 3, 2, 1, 4 << 20, 1 << 20, 1 << 20, 3};
  FWindow.Queue().Refresh();
  auto* totals = test::FindByName<QLabel>(FWindow, QStringLiteral("Transfer totals"));
  ASSERT_NE(totals, nullptr);
  EXPECT_EQ(totals->text(), "3 of 10 files, 1.0 MiB of 4.0 MiB, 1.0 MiB/s, 3 s left, 1 failed");
  EXPECT_TRUE(FWindow.windowTitle().startsWith("25% — ")) << FWindow.windowTitle().toStdString();

  // The bytes still stand at 1 of 4 MiB, so it is the count of running items that takes the
  // percentage out of the title.
  FTransfers.Totals.Running = 0; // all ended: no percentage any more
  FTransfers.Totals.FilesDone = 9;
  FWindow.Queue().Refresh();
  EXPECT_FALSE(FWindow.windowTitle().contains('%')) << FWindow.windowTitle().toStdString();
}

TEST_F(QueuePaneTest, ClosingWithTransfersRunningAsksThenCancelsAndWaits) {
  FTransfers.Rows = {Row(1, "a", TTransferState::Running)};
  FTransfers.Totals.Files = 1;
  FTransfers.Totals.Running = 1;

  // One scripted answer for the one question. After a no, the window must stay open and the queue
  // must not have received any command.
  FPrompts.Confirms = {false};
  EXPECT_FALSE(FWindow.close()); // the user keeps them running
  EXPECT_TRUE(FWindow.isVisible());
  EXPECT_TRUE(FTransfers.Commands.empty());
  ASSERT_EQ(FPrompts.Asked.size(), 1u);
  EXPECT_TRUE(FPrompts.Asked[0].contains("1 transfers")) << FPrompts.Asked[0].toStdString();

  FPrompts.Confirms = {true};
  EXPECT_TRUE(FWindow.close());
  EXPECT_FALSE(FWindow.isVisible());
  // Cancelling and waiting are one command to the queue, and the earlier refusal has left nothing
  // in the list.
  EXPECT_EQ(FTransfers.Commands, std::vector<std::string>{"cancel all and wait 2000"});
}

TEST_F(QueuePaneTest, ClosingWithNothingRunningAsksNothing) {
  FTransfers.Rows = {Row(1, "a", TTransferState::Completed)};
  // One file is in the totals but Running stays 0, so a queue that merely holds items does not
  // hold up the closing.
  FTransfers.Totals.Files = 1;
  EXPECT_TRUE(FWindow.close());
  EXPECT_TRUE(FPrompts.Asked.empty());
  EXPECT_TRUE(FTransfers.Commands.empty());
}

TEST_F(QueuePaneTest, TheQueueTakesItsLimitsFromTheSettingsAtStartAndAfterTheDialog) {
  // These limits were already handed over when the window was built, before any call to
  // ApplySettings. They stand in the order of the arguments of SetTransfers.
  EXPECT_EQ(FTransfers.Limits, (std::vector<int>{4, 3, 15000}));
  FSettings.Settings.SetTransfers(12, 2, 500);
  FWindow.ApplySettings();
  EXPECT_EQ(FTransfers.Limits, (std::vector<int>{12, 2, 500}));
}

TEST(About, SaysTheVersionTheLicenceAndWhereTheManualIs) {
  const QString text = AboutText();
  EXPECT_TRUE(text.contains(QString::fromStdString(VersionLine("ostrell-desktop"))));
  EXPECT_TRUE(text.contains("Licence: MIT.")) << text.toStdString();
  EXPECT_TRUE(text.contains("href=\"man:ostrell-desktop(1)\"")) << text.toStdString();
  // The link has a colon after "man", so it does not satisfy this check: the command must also be
  // there as text to type.
  EXPECT_TRUE(text.contains("man ostrell-desktop")) << text.toStdString();
}

TEST(QueueTexts, EtaAndSpeedReadAsPeopleWriteThem) {
  EXPECT_EQ(EtaText(-1), "");
  EXPECT_EQ(EtaText(0), "0 s");
  EXPECT_EQ(EtaText(59), "59 s");
  EXPECT_EQ(EtaText(60), "1 min 00 s");
  EXPECT_EQ(EtaText(3599), "59 min 59 s");
  // Hours are not turned into days, and from an hour on the seconds are left out. Below that, the
  // seconds after the minutes always have two digits.
  EXPECT_EQ(EtaText(3600 * 26 + 60 * 7), "26 h 07 min");
  EXPECT_EQ(SpeedText(0), "");
  EXPECT_EQ(SpeedText(1536), "1.5 KiB/s");
  EXPECT_EQ(TotalsText({}), "");
  // Two files and one running item, but no bytes in total: the answer is -1 and not 0%, as there
  // is nothing to divide by.
  EXPECT_EQ(TotalPercent({2, 0, 1, 0, 0, 0, 0, -1}), -1); // nothing known to be moved
}

} // namespace
} // namespace ostrell
