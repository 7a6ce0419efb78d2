// The transfer display of ostrell-cli, driven with samples and a time of the test's own:
// whole transfers, stalls and countdowns run in no time.

#include "cli/ProgressView.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace ostrell::cli {
namespace {

const std::string CSErase = "\x1b[K";

// ---- Numbers to text -----------------------------------------------------------------------

TEST(CliFormat, SpeedKnownOrNot) {
  const struct {
    double Speed;
    std::string Text;
  } cases[] = {
      {0.0, "0 B/s"},
      {999.6, "1000 B/s"},
      {2048.4, "2.0 KiB/s"},
      {524288.0, "512.0 KiB/s"},
      {-1.0, "--"},
      {std::nan(""), "--"},
      {std::numeric_limits<double>::infinity(), "--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSpeed(c.Speed), c.Text) << c.Speed;
  }
}

TEST(CliFormat, EtaFromTheWindowsPaceRoundedUp) {
  const struct {
    int64_t Remaining;
    int64_t WindowBytes;
    int64_t WindowMS;
    std::string Text;
  } cases[] = {
      {0, 0, 0, "0:00"},
      {-5, 100, 1000, "0:00"},
      {1000, 1000, 1000, "0:01"},
      {1001, 1000, 1000, "0:02"},
      {59000, 1000, 1000, "0:59"},
      {60000, 1000, 1000, "1:00"},
      {3600000, 1000, 1000, "1:00:00"},
      {3661000, 1000, 1000, "1:01:01"},
      {100000, 50000, 10000, "0:20"},
      // Nothing moved in the window, or no time measured: no pace to judge by.
      {1000, 0, 5000, "--:--"},
      {1000, 1000, 0, "--:--"},
      // Far beyond any terminal's patience, but still a number.
      {std::numeric_limits<int64_t>::max() / 2, 1, 1, "1281023894007:36:28"},
  };
  for (const auto& c : cases) {
    TRateMeter window(std::max<int64_t>(c.WindowMS, 1));
    window.Add(0, 0);
    window.Add(c.WindowMS, c.WindowBytes);
    EXPECT_EQ(FormatEta(window.EtaSeconds(c.Remaining)), c.Text)
        << c.Remaining << " " << c.WindowBytes << " " << c.WindowMS;
  }
}

TEST(CliFormat, DurationsInSecondsThenInMinutes) {
  const struct {
    int64_t MS;
    std::string Text;
  } cases[] = {
      {0, "0.00 s"},        {4, "0.00 s"},      {5, "0.01 s"},   {740, "0.74 s"},
      {12345, "12.35 s"},   {59994, "59.99 s"}, {59995, "1:00"}, {61000, "1:01"},
      {3723000, "1:02:03"}, {-5, "0.00 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.MS), c.Text) << c.MS;
  }
}

TEST(CliFormat, TextsAndListingLines) {
  EXPECT_EQ(PrintableLine("Socket Error # 111\r\nConnection refused."),
            "Socket Error # 111 Connection refused.");
  EXPECT_EQ(PrintableLine("a\nb\rc"), "a b c");
  EXPECT_EQ(PrintableLine("evil\x1b[2J\x7f!"), "evil?[2J?!");
  EXPECT_EQ(PrintableLine("Fichier déjà là"), "Fichier déjà là");
  // A server's message reaches the terminal no more than a name does.
  EXPECT_EQ(PrintableLine("no\xc2\x9b"
                          "2J \xe2\x80\xae"
                          "txt.exe"),
            "no?2J ?txt.exe");

  EXPECT_EQ(FileListLine("a.txt=12"), "a.txt\t12");
  EXPECT_EQ(FileListLine("x=y.txt=300000"), "x=y.txt\t300000");
  EXPECT_EQ(FileListLine("bare"), "bare");
}

// ---- The lines of a running transfer -------------------------------------------------------

TEST(CliBar, PercentIsNeverFullBeforeTheEnd) {
  const struct {
    int64_t Done;
    int64_t Total;
    bool Completed;
    int32_t Percent;
  } cases[] = {
      {0, 1000, false, 0},
      {999, 1000, false, 99},
      // Every byte sent, but the server has not confirmed them: not yet done.
      {1000, 1000, false, 99},
      {1000, 1000, true, 100},
      {0, 0, false, 0},
      {0, 0, true, 100},
      {505, 1000, false, 50},
      // Sizes where done * 100 would not fit in 64 bits.
      {std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max(), false, 49},
      {-1, 1000, false, 0},
  };
  for (const auto& c : cases) {
    TBarState state;
    state.DoneBytes = c.Done;
    state.TotalBytes = c.Total;
    state.Completed = c.Completed;
    EXPECT_EQ(Percent(state), c.Percent) << c.Done << "/" << c.Total << " " << c.Completed;
  }
}

TEST(CliBar, LinesForTheTerminalTheLogAndAStall) {
  TBarState state;
  state.DoneBytes = 950000;
  state.TotalBytes = 1050000;
  state.Speed = 5000.0;
  state.EtaSeconds = 20;
  EXPECT_EQ(ProgressLine(state, 200, true),
            " 90% [##################..] 927.7 KiB / 1.0 MiB  4.9 KiB/s  ETA 0:20");
  EXPECT_EQ(ProgressLine(state, 0, false), "90% 927.7 KiB / 1.0 MiB  4.9 KiB/s  ETA 0:20");
  // Never as wide as the terminal: a wrapped line could not be redrawn in place.
  EXPECT_EQ(ProgressLine(state, 20, true), " 90% [#############");

  state.Stalled = true;
  EXPECT_EQ(ProgressLine(state, 200, true),
            " 90% [##################..] 927.7 KiB / 1.0 MiB  0 B/s  stalled");

  TBarState unknown;
  unknown.TotalBytes = 1 << 20;
  EXPECT_EQ(ProgressLine(unknown, 200, true),
            "  0% [....................] 0 B / 1.0 MiB  --  ETA --:--");

  EXPECT_EQ(ContactingLine("[::1]:8999", 999), "contacting [::1]:8999");
  EXPECT_EQ(ContactingLine("[::1]:8999", 12500), "contacting [::1]:8999 (12 s)");
  EXPECT_EQ(AttemptFailedLine(1, 3, "Socket Error # 104\r\nConnection reset by peer."),
            "attempt 1 of 3 failed: Socket Error # 104 Connection reset by peer.");
  EXPECT_EQ(CountdownLine(15), "next attempt in 15 s");
}

// ---- The display ---------------------------------------------------------------------------

TViewSettings Settings(bool ATerminal, bool AQuiet = false) {
  TViewSettings settings;
  settings.Terminal = ATerminal;
  settings.Quiet = AQuiet;
  settings.Width = 200;
  settings.AttemptCount = 3;
  settings.Server = "127.0.0.1:8999";
  return settings;
}

// ACountdown: the seconds left of the pause after attempt AAttempts; -1 outside of one.
TTransferSample Sample(int64_t AMS, int64_t ADone = 0, int64_t ATotal = -1, int AAttempts = 1,
                       int ACountdown = -1, std::string ALastError = {}) {
  TTransferSample sample;
  sample.NowMS = AMS;
  sample.Live.DoneBytes = ADone;
  sample.Live.TotalBytes = ATotal;
  sample.Attempts = AAttempts;
  sample.CountdownSeconds = ACountdown;
  sample.LastError = std::move(ALastError);
  return sample;
}

// The display and everything it wrote.
struct TViewRun {
  explicit TViewRun(TViewSettings ASettings)
      : View([this](std::string_view AText) { Out += AText; }, std::move(ASettings)) {}
  std::string Out;
  TProgressView View;
};

size_t Count(const std::string& AText, const std::string& APart) {
  size_t count = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) {
    ++count;
  }
  return count;
}

// The line a terminal shows last: what follows the last "\r".
std::string LastDrawn(const std::string& AOut) {
  const size_t at = AOut.rfind('\r');
  return at == std::string::npos ? AOut : AOut.substr(at + 1);
}

constexpr int64_t CTotal = 100 << 20;

TEST(CliProgressView, TerminalShowsAtOnceAndRedrawsFourTimesASecondInPlace) {
  TViewRun run(Settings(true));
  run.View.Tick(Sample(0, 0, -1, 0));
  EXPECT_EQ(run.Out, "\rcontacting 127.0.0.1:8999" + CSErase) << "nothing shown at once";

  // 10 s of data at 1 MiB per 100 ms, looked at every 100 ms.
  run.Out.clear();
  for (int64_t ms = 100; ms <= 10000; ms += 100) {
    run.View.Tick(Sample(ms, (ms - 100) / 100 * (1 << 20), CTotal));
  }
  const size_t draws = Count(run.Out, "\r");
  EXPECT_GE(draws, 38u);
  EXPECT_LE(draws, 42u);
  EXPECT_EQ(run.Out.find('\n'), std::string::npos) << "the bar must stay on its line";
  EXPECT_EQ(LastDrawn(run.Out),
            " 99% [###################.] 99.0 MiB / 100.0 MiB  10.0 MiB/s  ETA 0:01" + CSErase);
}

TEST(CliProgressView, FiveSecondsWithoutBytesReadStalledWithNoSpeed) {
  TViewRun run(Settings(true));
  for (int64_t ms = 0; ms <= 1000; ms += 100) {
    run.View.Tick(Sample(ms, ms * 10000, CTotal));
  }
  // The bytes stop at 10 MB; the peer says nothing more.
  for (int64_t ms = 1100; ms < 6000; ms += 100) {
    run.View.Tick(Sample(ms, 10000000, CTotal));
  }
  EXPECT_EQ(LastDrawn(run.Out).find("stalled"), std::string::npos) << LastDrawn(run.Out);
  run.View.Tick(Sample(6000, 10000000, CTotal));
  EXPECT_EQ(LastDrawn(run.Out),
            "  9% [#...................] 9.5 MiB / 100.0 MiB  0 B/s  stalled" + CSErase);
  // Bytes again: the pace comes back.
  run.View.Tick(Sample(6300, 11000000, CTotal));
  run.View.Tick(Sample(6600, 12000000, CTotal));
  EXPECT_EQ(LastDrawn(run.Out).find("stalled"), std::string::npos) << LastDrawn(run.Out);
}

// A job whose first attempt breaks halfway, counts down 15 s, and completes in the second.
std::vector<TTransferSample> RetriedTransfer() {
  const std::string reason = "Connection Closed Gracefully.";
  std::vector<TTransferSample> samples;
  samples.push_back(Sample(0, 0, -1, 0));
  samples.push_back(Sample(100, 0, -1, 1));
  for (int64_t ms = 200; ms <= 1000; ms += 100) {
    samples.push_back(Sample(ms, ms * 5000, 10000000, 1));
  }
  samples.push_back(Sample(1100, 5000000, 10000000, 1, -1, reason));
  int64_t ms = 2100;
  for (int seconds = 15; seconds >= 0; --seconds) {
    for (int tick = 0; tick < 10; ++tick, ms += 100) {
      samples.push_back(Sample(ms, 5000000, 10000000, 1, seconds, reason));
    }
  }
  for (int64_t done = 5000000; done <= 10000000; done += 500000, ms += 100) {
    samples.push_back(Sample(ms, done, 10000000, 2, -1, reason));
  }
  return samples;
}

TEST(CliProgressView, ACountdownRewritesOneLineBelowTheReasonOfTheFailedAttempt) {
  TViewRun run(Settings(true));
  const std::vector<TTransferSample> samples = RetriedTransfer();
  for (const TTransferSample& sample : samples) {
    run.View.Tick(sample);
  }
  const std::string failed = "attempt 1 of 3 failed: Connection Closed Gracefully.";
  EXPECT_EQ(Count(run.Out, failed), 1u) << run.Out;
  // The bar of the broken attempt stays above the reason, at the half it reached.
  const size_t failedAt = run.Out.find("\n" + failed + CSErase + "\n");
  ASSERT_NE(failedAt, std::string::npos) << run.Out;
  EXPECT_NE(run.Out.rfind(" 50% [##########..........]", failedAt), std::string::npos);
  // Each second of the pause once, in place, then the bar takes the line back.
  std::string countdown;
  for (int seconds = 15; seconds >= 0; --seconds) {
    countdown += "\rnext attempt in " + std::to_string(seconds) + " s" + CSErase;
  }
  EXPECT_EQ(run.Out.substr(failedAt + failed.size() + CSErase.size() + 2, countdown.size()),
            countdown);
  EXPECT_EQ(Count(run.Out, "\n"), 2u) << "a line per second instead of one in place";

  run.View.End(samples.back(), "downloaded a.bin: 9.5 MiB in 3.70 s (2.6 MiB/s)",
               TProgressView::TEnding::Completed);
  EXPECT_TRUE(
      run.Out.ends_with("\rdownloaded a.bin: 9.5 MiB in 3.70 s (2.6 MiB/s)" + CSErase + "\n"))
      << run.Out;
  EXPECT_EQ(run.Out.find("100%"), std::string::npos);
}

TEST(CliProgressView, EveryLineInPlaceFitsANarrowTerminal) {
  TViewSettings settings = Settings(true);
  settings.Width = 12;
  TViewRun run(settings);
  run.View.Tick(Sample(0, 0, -1, 0));
  run.View.Tick(Sample(100, 0, -1, 1, 15, "x"));
  run.View.Tick(Sample(2000, 10, 1000, 2));
  EXPECT_EQ(run.Out, "\rcontacting " + CSErase + "\rattempt 1 of 3 failed: x" + CSErase +
                         "\n\rnext attemp" + CSErase + "\r  1% [....." + CSErase);
}

TEST(CliProgressView, AnAttemptRetriedAtOnceStillShowsWhyItFailed) {
  // A failure raised in an attempt is followed by the next one without a pause.
  TViewRun run(Settings(true));
  run.View.Tick(Sample(0, 0, -1, 1));
  run.View.Tick(Sample(100, 0, -1, 2, -1, "Read timed out."));
  EXPECT_EQ(run.Out, "\rcontacting 127.0.0.1:8999" + CSErase +
                         "\rattempt 1 of 3 failed: Read timed out." + CSErase +
                         "\n\rcontacting 127.0.0.1:8999" + CSErase);
}

TEST(CliProgressView, AFailureLeavesTheBarShortOfFull) {
  TViewRun run(Settings(true));
  run.View.Tick(Sample(0, 0, 1000, 1));
  // Every byte went out, and then the server's answer to "Eof" never came.
  const TTransferSample last = Sample(100, 1000, 1000, 1, -1, "Read timed out.");
  run.View.End(last, "upload of a.bin failed after 1 attempt: Read timed out.",
               TProgressView::TEnding::Failed);
  EXPECT_TRUE(run.Out.ends_with(
      "\r 99% [###################.] 1000 B / 1000 B  --  ETA 0:00" + CSErase +
      "\nupload of a.bin failed after 1 attempt: Read timed out." + CSErase + "\n"))
      << run.Out;
  EXPECT_EQ(run.Out.find("100%"), std::string::npos);

  // Before any data the line in place gives way to the outcome.
  TViewRun early(Settings(true));
  early.View.Tick(Sample(0, 0, -1, 0));
  early.View.End(Sample(300, 0, -1, 1), "cancelled before any data moved",
                 TProgressView::TEnding::Cancelled);
  EXPECT_EQ(early.Out, "\rcontacting 127.0.0.1:8999" + CSErase +
                           "\rcancelled before any data moved" + CSErase + "\n");
}

TEST(CliProgressView, OffATerminalPlainLinesAtMostEveryFiveSeconds) {
  // 20 s of data at a steady 1 MB/s, looked at every 100 ms: a line each 5 s, none sooner.
  TViewRun run(Settings(false));
  for (int64_t ms = 0; ms <= 20000; ms += 100) {
    run.View.Tick(Sample(ms, ms * 1000, 20000000));
  }
  run.View.End(Sample(20100, 20000000, 20000000),
               "downloaded a.bin: 19.1 MiB in 20.10 s (971.7 KiB/s)",
               TProgressView::TEnding::Completed);
  EXPECT_EQ(run.Out, "25% 4.8 MiB / 19.1 MiB  976.6 KiB/s  ETA 0:15\n"
                     "50% 9.5 MiB / 19.1 MiB  976.6 KiB/s  ETA 0:10\n"
                     "75% 14.3 MiB / 19.1 MiB  976.6 KiB/s  ETA 0:05\n"
                     "99% 19.1 MiB / 19.1 MiB  976.6 KiB/s  ETA 0:00\n"
                     "downloaded a.bin: 19.1 MiB in 20.10 s (971.7 KiB/s)\n");

  // A failed attempt is told at once; its pause shows as a state like any other.
  TViewRun retried(Settings(false));
  for (const TTransferSample& sample : RetriedTransfer()) {
    retried.View.Tick(sample);
  }
  EXPECT_EQ(retried.Out, "attempt 1 of 3 failed: Connection Closed Gracefully.\n"
                         "next attempt in 15 s\n"
                         "next attempt in 10 s\n"
                         "next attempt in 5 s\n"
                         "next attempt in 0 s\n");
}

TEST(CliProgressView, QuietShowsOnlyAnEndThatIsNotSuccess) {
  for (const auto ending : {TProgressView::TEnding::Completed, TProgressView::TEnding::Failed,
                            TProgressView::TEnding::Cancelled}) {
    TViewRun run(Settings(true, true));
    for (const TTransferSample& sample : RetriedTransfer()) {
      run.View.Tick(sample);
    }
    run.View.End(RetriedTransfer().back(), "the end", ending);
    EXPECT_EQ(run.Out, ending == TProgressView::TEnding::Completed ? "" : "the end\n");
  }
}

TEST(CliProgressView, TheRunContinuedFromWhatItsFirstDataFound) {
  TViewRun run(Settings(false));
  EXPECT_FALSE(run.View.FirstResumed().has_value());
  TTransferSample sample = Sample(100, 400, 1000, 1);
  sample.Live.ResumedBytes = 400;
  run.View.Tick(sample);
  // The second attempt continues from what the first one moved: still this run's bytes.
  sample = Sample(2000, 800, 1000, 2);
  sample.Live.ResumedBytes = 800;
  run.View.Tick(sample);
  EXPECT_EQ(run.View.FirstResumed(), 400);
}

} // namespace
} // namespace ostrell::cli

namespace ostrell::cli {
namespace {

// The single file's name stands in front of its bar, giving way to the figures on a narrow
// terminal; a stream of unknown size shows its bytes and speed once its data flows.
TEST(CliProgressView, TheBarNamesItsFileAndAStreamShowsItsBytes) {
  const struct {
    size_t Width;
    std::string Name;
    bool Moving;
    int64_t Total;
    std::string Drawn;
  } cases[] = {
      {200, "disk.img", false, CTotal,
       "disk.img    5% [#...................] 5.0 MiB / 100.0 MiB  --  ETA --:--"},
      // Down to a few characters of its beginning and its end.
      {60, "a-very-long-name-of-a-file.img", false, CTotal,
       "a....img    5% [#...................] 5.0 MiB / 100.0 MiB  "},
      {90, "a-very-long-name-of-a-file.img", false, CTotal,
       "a-very-...e-of-a-file.img    5% [#...................] 5.0 MiB / 100.0 MiB  --  ETA --:--"},
      {200, "na\x1bme", false, CTotal,
       "na?me    5% [#...................] 5.0 MiB / 100.0 MiB  --  ETA --:--"},
      {200, "-", true, -1, "-  5.0 MiB  --"},
      {200, "-", false, -1, "contacting 127.0.0.1:8999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name + " " + std::to_string(c.Width));
    TViewSettings settings = Settings(true);
    settings.Width = c.Width;
    settings.Name = c.Name;
    TViewRun run(settings);
    TTransferSample sample = Sample(0, 5 << 20, c.Total);
    sample.Moving = c.Moving;
    run.View.Tick(sample);
    EXPECT_EQ(LastDrawn(run.Out), c.Drawn + CSErase);
    EXPECT_LT(LastDrawn(run.Out).size() - CSErase.size(), c.Width);
  }
}

} // namespace
} // namespace ostrell::cli
