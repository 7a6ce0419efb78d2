/*
 * Turns samples of a running transfer into lines on the screen or in a log, and numbers into the
 * text they show. Tick and End first pass the sample to Observe, which keeps the attempt, the time
 * of the last change and the speed window; StateOf then reads these to choose the kind of line and
 * its text. On a terminal Draw rewrites the line in place, while PermanentLine writes lines that
 * stay. FShown ties the two together: it says what stands at the cursor and so how the next output
 * must begin. Time comes only from the samples, which must arrive in order.
 */
#include "cli/ProgressView.h"

#include "cli/ListingText.h"
#include "cli/QueueView.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ostrell::cli {

namespace {

// Each cell stands for 5 percent.
constexpr size_t CBarCells = 20;
// Erases from the cursor to the end of the line: a shorter line must not leave the tail of
// a longer one behind.
constexpr std::string_view CSEraseLine = "\x1b[K";
// Leaves the last column free: a width of 80 keeps 79 bytes. It counts bytes, not columns, and a
// width of 0 or 1 means no cut.
std::string Cut(std::string ALine, size_t AWidth) {
  if (AWidth > 1 && ALine.size() > AWidth - 1) {
    ALine.resize(AWidth - 1);
  }
  return ALine;
}

} // namespace

// ---- Numbers to text ------------------------------------------------------------------------

std::string FormatCount(uint64_t ACount) {
  std::string digits = std::to_string(ACount);
  // Works from the right, so the places still to come do not shift: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

std::string FormatSpeed(double ABytesPerSecond) {
  // Must come before llround, whose result is unspecified for a value that is infinite or not a
  // number.
  if (!std::isfinite(ABytesPerSecond) || ABytesPerSecond < 0) {
    return "--";
  }
  return FormatBytes(std::llround(ABytesPerSecond)) + "/s";
}

std::string FormatEta(std::optional<int64_t> ASeconds) {
  if (!ASeconds || *ASeconds < 0) {
    return "--:--";
  }
  // 75 seconds give "1:15" and 3725 give "1:02:05"; hours are not limited to two digits.
  const int64_t hours = *ASeconds / 3600;
  const int minutes = static_cast<int>(*ASeconds / 60 % 60);
  const int seconds = static_cast<int>(*ASeconds % 60);
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(hours), minutes,
                  seconds);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", minutes, seconds);
  }
  return text;
}

std::string FormatDuration(int64_t AMilliseconds) {
  const int64_t ms = std::max<int64_t>(0, AMilliseconds);
  // Rounded once, to what is shown, so that 59.999 s does not read "60.00 s".
  const int64_t centiseconds = (ms + 5) / 10;
  // 59,994 ms round to 5999 and read "59.99 s"; 59,995 ms round to 6000 and go on to FormatEta as
  // 60 seconds, "1:00".
  if (centiseconds < 6000) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld s", static_cast<long long>(centiseconds / 100),
                  static_cast<long long>(centiseconds % 100));
    return text;
  }
  return FormatEta((ms + 500) / 1000);
}

std::string PrintableLine(std::string_view AText) {
  std::string line;
  line.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      // A carriage return with its line feed is one break and gives one blank, not two.
      if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') {
        ++i;
      }
      line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  // Comes last, when the breaks are already blanks; otherwise they would be treated as control
  // bytes.
  return TerminalSafe(line);
}

std::string FileListLine(std::string_view AEntry) {
  std::string line(AEntry);
  // Searched from the end: "a=b=12" is split before 12. An entry without "=" is returned as it is.
  const size_t separator = line.rfind('=');
  if (separator != std::string::npos) {
    line[separator] = '\t';
  }
  return line;
}

// ---- The lines of a running transfer -------------------------------------------------------

int32_t Percent(const TBarState& AState) {
  // Tested before the sizes, so that an empty file, whose total is 0, still reads 100 once it has
  // completed.
  if (AState.Completed) {
    return 100;
  }
  if (AState.TotalBytes <= 0 || AState.DoneBytes <= 0) {
    return 0;
  }
  // Computed in floating point because DoneBytes times 100 could overflow 64 bits for very large
  // files.
  const long double share = static_cast<long double>(AState.DoneBytes) * 100.0L /
                            static_cast<long double>(AState.TotalBytes);
  return std::clamp<int32_t>(static_cast<int32_t>(std::floor(share)), 0, 99);
}

std::string PercentHead(int32_t APercent, size_t ACells, bool ABar) {
  if (!ABar) {
    return std::to_string(APercent) + "% ";
  }
  char head[8];
  std::snprintf(head, sizeof head, "%3d%% [", static_cast<int>(APercent));
  // Rounded down: 42 percent of 20 cells fills 8, and 99 fills 19, so only 100 gives a full bar.
  // APercent must lie in 0 to 100, or the count of dots below would wrap around.
  const size_t filled = static_cast<size_t>(APercent) * ACells / 100;
  std::string line = head;
  line.append(filled, '#');
  line.append(ACells - filled, '.');
  line += "] ";
  return line;
}

std::string ProgressLine(const TBarState& AState, size_t AWidth, bool ABar) {
  // Without a total there is neither a percentage nor an ETA to work out, so this form returns
  // before Percent is asked.
  if (AState.TotalBytes < 0) {
    return Cut(FormatBytes(AState.DoneBytes) + "  " +
                   FormatSpeed(AState.Stalled ? 0.0 : AState.Speed) +
                   (AState.Stalled ? "  stalled" : ""),
               AWidth);
  }
  const int32_t percent = Percent(AState);
  std::string line = PercentHead(percent, CBarCells, ABar);
  line += FormatBytes(AState.DoneBytes) + " / " + FormatBytes(AState.TotalBytes) + "  ";
  if (AState.Stalled) {
    line += FormatSpeed(0.0) + "  stalled";
  } else {
    line += FormatSpeed(AState.Speed) + "  ETA " + FormatEta(AState.EtaSeconds);
  }
  return Cut(std::move(line), AWidth);
}

std::string ContactingLine(std::string_view AServer, int64_t AElapsedMS) {
  std::string line = "contacting " + std::string(AServer);
  if (AElapsedMS >= 1000) {
    line += " (" + std::to_string(AElapsedMS / 1000) + " s)";
  }
  return line;
}

std::string AttemptFailedLine(int AAttempt, int AAttemptCount, std::string_view AReason) {
  return "attempt " + std::to_string(AAttempt) + " of " + std::to_string(AAttemptCount) +
         " failed: " + PrintableLine(AReason);
}

std::string CountdownLine(int ASeconds) {
  return "next attempt in " + std::to_string(ASeconds) + " s";
}

// ---- The display ---------------------------------------------------------------------------

TProgressView::TProgressView(TWrite AWrite, TViewSettings ASettings)
    : FWrite(std::move(AWrite)), FSettings(std::move(ASettings)) {}

// Brings the kept state up to date with one sample. It also runs when quiet, as FirstResumed and
// the stall time depend on it.
void TProgressView::Observe(const TTransferSample& ASample) {
  const int64_t now = ASample.NowMS;
  if (ASample.Attempts != FAttempt) {
    // Attempts are counted as they begin, so a higher count means the one before failed.
    if (ASample.Attempts > FAttempt && ASample.Attempts - 1 > FFailuresShown) {
      AttemptFailed(ASample.Attempts - 1, ASample);
    }
    FAttempt = ASample.Attempts;
    // Samples of the failed attempt would distort the speed of the new one, whose byte count may
    // start elsewhere.
    FWindow.Clear();
    FLastChangeMS = now;
  }
  // During a pause Attempts still names the attempt that failed, so its reason appears at once
  // instead of when the next one begins.
  if (ASample.CountdownSeconds >= 0 && ASample.Attempts > FFailuresShown) {
    AttemptFailed(ASample.Attempts, ASample);
  }
  const TLiveProgress& live = ASample.Live;
  // Before the data begins there is nothing to measure, and FLastChangeMS keeps the start of the
  // attempt for the "contacting" seconds.
  if (live.TotalBytes < 0 && !ASample.Moving) {
    return;
  }
  // Set once per run: a later attempt that resumes further on does not change where this run
  // started from.
  if (!FFirstResumed) {
    FFirstResumed = live.ResumedBytes;
    FLastChangeMS = now;
  }
  // Any difference counts, also a count that went back because an attempt resumed from less.
  if (live.DoneBytes != FLastDone) {
    FLastDone = live.DoneBytes;
    FLastChangeMS = now;
  }
  FWindow.Add(now, live.DoneBytes);
}

void TProgressView::AttemptFailed(int AAttempt, const TTransferSample& ASample) {
  // Noted even when quiet and nothing is written, so that each failure is handled once.
  FFailuresShown = AAttempt;
  if (!FSettings.Quiet) {
    PermanentLine(AttemptFailedLine(AAttempt, FSettings.AttemptCount, ASample.LastError));
  }
}

// Chooses the line by priority: the pause, then waiting for data, then the bar. It changes nothing
// and expects Observe to have seen the same sample.
TProgressView::TState TProgressView::StateOf(const TTransferSample& ASample, bool ABar) const {
  if (ASample.CountdownSeconds >= 0) {
    return {TLineKind::Countdown, CountdownLine(ASample.CountdownSeconds)};
  }
  const TLiveProgress& live = ASample.Live;
  if (live.TotalBytes < 0 && !ASample.Moving) {
    return {TLineKind::Contacting, ContactingLine(FSettings.Server, ASample.NowMS - FLastChangeMS)};
  }
  TBarState bar;
  bar.DoneBytes = live.DoneBytes;
  bar.TotalBytes = live.TotalBytes;
  bar.Stalled = ASample.NowMS - FLastChangeMS >= CStallMS;
  if (!bar.Stalled) {
    bar.Speed = FWindow.BytesPerSecond();
    // With an unknown total the remainder is negative, but ProgressLine then leaves the ETA out.
    bar.EtaSeconds = FWindow.EtaSeconds(live.TotalBytes - live.DoneBytes);
  }
  const size_t width = ABar ? FSettings.Width : 0;
  if (FSettings.Name.empty()) {
    return {TLineKind::Bar, ProgressLine(bar, width, ABar)};
  }
  // The file's name in front, as scp shows it; on a terminal it gives way to the figures.
  const std::string figures = ProgressLine(bar, 0, ABar);
  const std::string name = TerminalSafe(FSettings.Name);
  // With a width of 80 and 50 bytes of figures the name gets 27, and 27 + 2 + 50 fills the 79 that
  // Cut allows. It never gets less than 8; if that is too much, Cut trims the end of the line.
  const size_t room = width > figures.size() + 11 ? width - 1 - figures.size() - 2 : 8;
  return {TLineKind::Bar, Cut((ABar ? ShortName(name, room) : name) + "  " + figures, width)};
}

void TProgressView::Tick(const TTransferSample& ASample) {
  Observe(ASample);
  if (FSettings.Quiet) {
    return;
  }
  const int64_t now = ASample.NowMS;
  if (FSettings.Terminal) {
    const TState state = StateOf(ASample, true);
    if (state.Kind != FShown) {
      Draw(state, now); // a new kind of line shows at once
    } else if (now >= FNextDrawMS && state.Text != FShownText) {
      Draw(state, now);
    }
    return;
  }
  // A log gets the pause once, when it begins, and the state now and then.
  if (ASample.CountdownSeconds >= 0 && ASample.Attempts > FCountdownShown) {
    FCountdownShown = ASample.Attempts;
    PermanentLine(CountdownLine(ASample.CountdownSeconds));
    FPlainMS = now;
  } else if (now - FPlainMS >= CPlainEveryMS) {
    PermanentLine(StateOf(ASample, false).Text);
    FPlainMS = now;
  }
}

// Observes the last sample first, so a failure not yet reported gets its line before the outcome.
void TProgressView::End(const TTransferSample& ALast, std::string_view ALine, TEnding AEnding) {
  Observe(ALast);
  std::string out;
  if (FSettings.Quiet) {
    if (AEnding == TEnding::Completed) {
      return;
    }
  } else if (FSettings.Terminal && FShown != TLineKind::None) {
    const TState state = StateOf(ALast, true);
    if (AEnding != TEnding::Completed && state.Kind == TLineKind::Bar) {
      // The bar stays where the transfer stopped; it is never full, as it did not complete.
      out = "\r" + state.Text + std::string(CSEraseLine) + "\n";
    } else {
      // Back to the start of the line, so that the outcome overwrites what stands there; the erase
      // below removes any longer rest.
      out = "\r";
    }
  }
  out.append(ALine);
  if (FSettings.Terminal && !FSettings.Quiet) {
    out.append(CSEraseLine);
  }
  out.push_back('\n');
  FWrite(out);
  FShown = TLineKind::None;
}

void TProgressView::Draw(const TState& AState, int64_t ANowMS) {
  // The bar is already cut by StateOf; the "contacting" and countdown lines are cut only here.
  FWrite("\r" + Cut(AState.Text, FSettings.Width) + std::string(CSEraseLine));
  FShown = AState.Kind;
  FShownText = AState.Text;
  // Fixed slots rather than a pause after each draw: ticks that come every 100 ms then give
  // four draws a second, not three.
  FNextDrawMS += CRefreshMS;
  // After a gap the old slots have passed: a draw at 2000 with the slot at 500 sets the next to
  // 2250, not 750, which would let a burst of draws through.
  if (FNextDrawMS <= ANowMS) {
    FNextDrawMS = ANowMS + CRefreshMS;
  }
}

void TProgressView::PermanentLine(std::string_view AText) {
  std::string out;
  if (FSettings.Terminal) {
    // A bar stays as the last state of its attempt; any other line in place gives way.
    out = FShown == TLineKind::Bar ? "\n" : (FShown != TLineKind::None ? "\r" : "");
    out.append(AText);
    out.append(CSEraseLine);
    // With no line in place, the next Tick sees a different kind and draws at once, without
    // waiting for a slot.
    FShown = TLineKind::None;
    FShownText.clear();
  } else {
    out.append(AText);
  }
  out.push_back('\n');
  FWrite(out);
}

} // namespace ostrell::cli
