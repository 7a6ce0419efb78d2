// The display of many files, driven with queue samples and a time of the test's own.

#include "cli/QueueView.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell::cli {
namespace {

// Checks the display of a queue on two levels: the functions that build one line are run over
// tables, and the view itself is judged by every byte it writes. The view's output is collected in
// a string that a test empties after each step, so each expectation covers one step but depends on
// the lines the earlier steps left on the screen. Time reaches the view through the samples, so
// seconds of display pass without waiting. Steps within a test must keep their order.
const std::string CSErase = "\x1b[K";
// Clears from the cursor to the end of the screen, where CSErase stops at the end of the line. It
// is what removes an old second line when fewer lines are drawn.
const std::string CSEraseBelow = "\x1b[J";
// Moves up one line but keeps the column, which is why the expected output has "\r" in front of
// it.
const std::string CSUp = "\x1b[1A";

// Whether AText is valid UTF-8: a cut must never leave half a character behind.
bool ValidUtf8(const std::string& AText) {
  for (size_t i = 0; i < AText.size();) {
    // Where char is signed, a byte such as 0xE5 would be negative and pass for ASCII in the test
    // against 0x80.
    const auto lead = static_cast<unsigned char>(AText[i]);
    // The lead byte gives the length of the character: 0xE5, which starts "写", gives 3. Bytes from
    // 0x80 to 0xC1 cannot start a character and give 0.
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC2 ? 2
                                         : 0;
    // A length of 0 has to end the loop, as i would no longer advance. The second test finds a
    // character cut at the end, such as two bytes left of three, and keeps the loop below inside
    // the string.
    if (length == 0 || i + length > AText.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(AText[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Files in place are entered as Completed, and Idle is false for a queue still at work. Speed and
// EtaSeconds keep their defaults, which print as "--" and "--:--".
TQueueTotals Totals(size_t AFiles, size_t AInPlace, int64_t ADone, int64_t ATotal) {
  TQueueTotals totals;
  totals.Files = AFiles;
  totals.Completed = AInPlace;
  totals.DoneBytes = ADone;
  totals.TotalBytes = ATotal;
  totals.Idle = false;
  return totals;
}

// An ATotal of -1 stands for a size not yet known; such an item reads "starting" instead of a
// percentage.
TItemSnapshot Item(TItemId AId, std::string ASource, TItemState AState, int64_t ADone,
                   int64_t ATotal) {
  TItemSnapshot item;
  item.Id = AId;
  item.Item.Source = std::move(ASource);
  item.State = AState;
  item.DoneBytes = ADone;
  item.TotalBytes = ATotal;
  return item;
}

// The percentage comes from the bytes and is cut, not rounded: 5872026 of 16357786 is 35.9 and
// shows as 35, filling three of ten cells. With no bytes at all it comes from the files, so 1 of 3
// gives 33.
TEST(CliQueueLine, FilesBytesSpeedAndAPercentFullOnlyWhenAllIsInPlace) {
  TQueueTotals busy = Totals(1000, 370, 5872026, 16357786);
  busy.Speed = 2202010;
  busy.EtaSeconds = 5;
  TQueueTotals emptyFiles = Totals(3, 1, 0, 0);
  TQueueTotals lastBytesSent = Totals(2, 1, 200, 200);
  // Has the same bytes as lastBytesSent. Only the skipped file and the idle queue turn 99% into
  // 100%.
  TQueueTotals done = Totals(2, 1, 200, 200);
  done.Skipped = 1;
  done.Idle = true;
  TQueueTotals doneButOneFailed = Totals(2, 1, 100, 200);
  // A failed file is not in place: the queue is idle, yet the line stays at 1/2 files and 50%.
  doneButOneFailed.Failed = 1;
  doneButOneFailed.Idle = true;
  const struct {
    TQueueTotals Totals;
    std::string Bar;
    std::string Plain;
  } cases[] = {
      {busy, " 35% [###.......] 370/1,000 files  5.6 MiB / 15.6 MiB  2.1 MiB/s  ETA 0:05",
       "35% 370/1,000 files  5.6 MiB / 15.6 MiB  2.1 MiB/s  ETA 0:05"},
      // Nothing but empty files: the files are what moves.
      {emptyFiles, " 33% [###.......] 1/3 files  0 B / 0 B  --  ETA --:--",
       "33% 1/3 files  0 B / 0 B  --  ETA --:--"},
      {lastBytesSent, " 99% [#########.] 1/2 files  200 B / 200 B  --  ETA --:--",
       "99% 1/2 files  200 B / 200 B  --  ETA --:--"},
      // Skipped files are in place as well.
      {done, "100% [##########] 2/2 files  200 B / 200 B  --  ETA --:--",
       "100% 2/2 files  200 B / 200 B  --  ETA --:--"},
      {doneButOneFailed, " 50% [#####.....] 1/2 files  100 B / 200 B  --  ETA --:--",
       "50% 1/2 files  100 B / 200 B  --  ETA --:--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueueLine(c.Totals, 100, true), c.Bar);
    EXPECT_EQ(QueueLine(c.Totals, 0, false), c.Plain);
  }
  // The cut leaves 39 characters for a width of 40, one column short of the edge.
  EXPECT_EQ(QueueLine(busy, 40, true), " 35% [###.......] 370/1,000 files  5.6 ");
}

// The figures are set aside first and the name gets what is left. At width 60 the line may have 59
// bytes; "  50% of 10 B" takes 13, so the name has 46: 14 from its start, three dots and 29 from
// its end.
TEST(CliQueueLine, TheCurrentFileKeepsItsFiguresAndGivesUpTheMiddleOfItsName) {
  TItemSnapshot retrying = Item(1, "docs/a.txt", TItemState::Retrying, 10, 100);
  // While an item waits for its next attempt, the countdown replaces the percentage, even though
  // 10 of 100 bytes are known.
  retrying.CountdownSeconds = 12;
  const std::string longName = "photos/2019/" + std::string(80, 'x') + "/img 0042.jpg";
  const struct {
    TItemSnapshot Item;
    size_t More;
    size_t Width;
    std::string Line;
  } cases[] = {
      {Item(1, "photos/a b.jpg", TItemState::Running, 1258291, 2726298), 3, 80,
       "photos/a b.jpg  46% of 2.6 MiB  (+3 more)"},
      {Item(1, "x.bin", TItemState::Running, 0, -1), 0, 80, "x.bin  starting"},
      {retrying, 1200, 80, "docs/a.txt  next attempt in 12 s  (+1,200 more)"},
      {Item(1, longName, TItemState::Running, 5, 10), 0, 60,
       "photos/2019/xx...xxxxxxxxxxxxxxxx/img 0042.jpg  50% of 10 B"},
      // A name from a server cannot move the cursor.
      {Item(1,
            "a\x1b[2J\xc2\x9b"
            "b",
            TItemState::Running, 0, 4),
       0, 80, "a?[2J?b  0% of 4 B"},
  };
  for (const auto& c : cases) {
    const std::string line = CurrentItemLine(c.Item, c.More, c.Width);
    EXPECT_EQ(line, c.Line);
    // The size is in bytes, which also bounds the columns here: a Japanese character takes three
    // bytes but two columns.
    EXPECT_LT(line.size(), c.Width);
  }
  // However narrow, and whatever the characters: the line fits and stays whole UTF-8.
  const std::string wide = "写真/" + std::string(30, 'a') + "/日本語 ファイル名.txt";
  // The name has 67 bytes and the figures 12, so all these widths force a cut. Going up one byte
  // at a time moves the cut through the three-byte characters.
  for (size_t width = 10; width <= 70; ++width) {
    const std::string line = CurrentItemLine(Item(1, wide, TItemState::Running, 1, 2), 0, width);
    EXPECT_LT(line.size(), width) << line;
    EXPECT_TRUE(ValidUtf8(line)) << line;
  }
}

// The callback holds the address of this object, so a TViewRun must not be copied or moved while
// its view is in use. Out is declared before View, so it exists before the view is built and
// outlives it.
struct TViewRun {
  explicit TViewRun(bool ATerminal, bool AQuiet = false)
      : View([this](std::string_view AText) { Out += AText; }, Settings(ATerminal, AQuiet)) {}
  static TViewSettings Settings(bool ATerminal, bool AQuiet) {
    TViewSettings settings;
    settings.Terminal = ATerminal;
    settings.Quiet = AQuiet;
    settings.Width = 80;
    settings.AttemptCount = 3;
    return settings;
  }
  // Empties Out as it returns the text, so the next check sees just what was written since.
  std::string Take() { return std::exchange(Out, {}); }
  std::string Out;
  TQueueView View;
};

// Models four files of 100 bytes each: one in place gives 100 of 400 bytes, or 25%.
TQueueSample Sample(int64_t ANowMS, size_t AInPlace, std::vector<TItemSnapshot> AActive) {
  TQueueSample sample;
  sample.NowMS = ANowMS;
  sample.Totals = Totals(4, AInPlace, static_cast<int64_t>(AInPlace) * 100, 400);
  sample.Active = std::move(AActive);
  return sample;
}

TEST(CliQueueView, OnATerminalTwoLinesRedrawnInPlaceWithLinesThatStayAbove) {
  TViewRun run(true);
  const TItemSnapshot a = Item(1, "a.bin", TItemState::Running, 50, 100);
  run.View.Phase("contacting 127.0.0.1:8999", 0);
  EXPECT_EQ(run.Take(), "\rcontacting 127.0.0.1:8999" + CSEraseBelow);

  run.View.Tick(Sample(100, 0, {a}));
  const std::string first = "a.bin  50% of 100 B";
  const std::string bar0 = "  0% [..........] 0/4 files  0 B / 400 B  --  ETA --:--";
  // After this draw the cursor rests on the bar, the lower line. Later redraws therefore start
  // with CSUp, which this one lacks because a single line stood there before.
  EXPECT_EQ(run.Take(), "\r" + first + CSErase + "\n" + bar0 + CSEraseBelow);

  // New figures wait for their slot: four a second.
  run.View.Tick(Sample(200, 1, {a}));
  run.View.Tick(Sample(400, 1, {a}));
  EXPECT_EQ(run.Take(), "");
  run.View.Tick(Sample(500, 1, {a}));
  const std::string bar1 = " 25% [##........] 1/4 files  100 B / 400 B  --  ETA --:--";
  EXPECT_EQ(run.Take(), "\r" + CSUp + first + CSErase + "\n" + bar1 + CSEraseBelow);

  // A failure goes above, and the two lines come back below it at once.
  run.View.Error("upload of b.bin failed after 1 attempt: File Not Exist");
  // No Tick comes between, so the view redraws from the lines it remembers. The redraw has no
  // CSUp, since the cursor already stands where the first line belongs.
  EXPECT_EQ(run.Take(), "\r" + CSUp + CSEraseBelow +
                            "upload of b.bin failed after 1 attempt: File Not Exist" + CSErase +
                            "\n\r" + first + CSErase + "\n" + bar1 + CSEraseBelow);

  // Nothing moves: the bar alone, at once.
  run.View.Tick(Sample(600, 1, {}));
  // The bar moves up into the place of the file's line, and CSEraseBelow removes the old bar under
  // it.
  EXPECT_EQ(run.Take(), "\r" + CSUp + bar1 + CSEraseBelow);

  run.View.End("uploaded 4 files, 400 B in 0.50 s", false);
  // With the bar alone on the screen there is no line to climb over, so "\r" is enough.
  EXPECT_EQ(run.Take(), "\r" + CSEraseBelow + "uploaded 4 files, 400 B in 0.50 s" + CSErase + "\n");
}

TEST(CliQueueView, AFailedAttemptIsToldOnceWithItsReason) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    TViewRun run(terminal);
    TItemSnapshot item = Item(7, "docs/a.bin", TItemState::Retrying, 10, 100);
    item.Attempts = 1;
    item.Failure.Text = "Connection Closed\r\nGracefully.";
    item.CountdownSeconds = 3;
    const std::string told = "docs/a.bin: attempt 1 of 3 failed: Connection Closed Gracefully.";
    // Ten samples repeat the same failed attempt; it is the rise of Attempts to 2 below that makes
    // a new report, even with the reason unchanged.
    for (int64_t ms = 0; ms < 1000; ms += 100) {
      run.View.Tick(Sample(ms, 0, {item}));
    }
    item.Attempts = 2;
    run.View.Tick(Sample(1000, 0, {item}));
    const std::string out = run.Take();
    // Equal first and last positions mean at most one occurrence. They are also equal when the
    // text is absent, so the next check is needed too.
    EXPECT_EQ(out.find(told), out.rfind(told)) << out;
    EXPECT_NE(out.find(told), std::string::npos) << out;
    EXPECT_NE(out.find("docs/a.bin: attempt 2 of 3 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("attempt 3"), std::string::npos) << out;
  }
}

TEST(CliQueueView, OffATerminalPlainLinesEveryFiveSecondsAndQuietOnlyErrors) {
  TViewRun log(false);
  const TItemSnapshot a = Item(1, "a.bin", TItemState::Running, 50, 100);
  log.View.Phase("contacting 127.0.0.1:8999", 0);
  for (int64_t ms = 0; ms <= 12000; ms += 100) {
    log.View.Tick(Sample(ms, 1, {a}));
  }
  const std::string plain = "25% 1/4 files  100 B / 400 B  --  ETA --:--\n";
  // Two lines in 12 seconds, not three: the first waits out its five seconds instead of coming at
  // time 0. The phase leaves no line here.
  EXPECT_EQ(log.Take(), plain + plain);
  log.View.Note("ostrell-cli: warning: photos/link: symbolic link not followed");
  log.View.End("uploaded 4 files, 400 B in 12.00 s", false);
  EXPECT_EQ(log.Take(), "ostrell-cli: warning: photos/link: symbolic link not followed\n"
                        "uploaded 4 files, 400 B in 12.00 s\n");

  for (const bool terminal : {true, false}) {
    TViewRun quiet(terminal, true);
    quiet.View.Phase("contacting 127.0.0.1:8999", 0);
    TItemSnapshot retrying = Item(1, "a.bin", TItemState::Retrying, 50, 100);
    // Without Quiet this would bring a report of the failed attempt; here it must stay silent like
    // the phase, the note and the successful end.
    retrying.Attempts = 1;
    for (int64_t ms = 0; ms <= 6000; ms += 100) {
      quiet.View.Tick(Sample(ms, 1, {retrying}));
    }
    quiet.View.Note("ostrell-cli: warning: photos/link: symbolic link not followed");
    quiet.View.End("uploaded 4 files, 400 B in 6.00 s", false);
    EXPECT_EQ(quiet.Take(), "");
    quiet.View.Error("upload of b.bin failed: No such file or directory");
    // The flag marks an end that is not a success, and that is what lets the summary through in
    // quiet mode.
    quiet.View.End("uploaded 3 files, 300 B in 6.00 s; 1 failed", true);
    // Even in quiet mode, lines for a terminal end with CSErase, but no "\r" or CSUp precedes them
    // because nothing was drawn in place.
    const std::string erase = terminal ? CSErase : "";
    EXPECT_EQ(quiet.Take(), "upload of b.bin failed: No such file or directory" + erase + "\n" +
                                "uploaded 3 files, 300 B in 6.00 s; 1 failed" + erase + "\n");
  }
}

} // namespace
} // namespace ostrell::cli
