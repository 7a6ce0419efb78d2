#pragma once

#include "ostrell/jobs/RateMeter.h"
#include "ostrell/jobs/filetransopera.h"
#include "platform/Convert.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::cli {

// What ostrell-cli shows while a transfer runs: a display that looks at the job's live byte
// count on its own timer. The time is always passed in, so that the tests run whole
// transfers in no time.

// ---- Numbers to text ------------------------------------------------------------------------

// "1,000": a count with its thousands apart.
std::string FormatCount(uint64_t ACount);
// "--" when the speed is not known (negative, not a number, infinite).
std::string FormatSpeed(double ABytesPerSecond);
// "M:SS", "H:MM:SS", or "--:--" when not known.
std::string FormatEta(std::optional<int64_t> ASeconds);
// How long a transfer took: "0.74 s" below a minute, then "M:SS" and "H:MM:SS".
std::string FormatDuration(int64_t AMilliseconds);

// A text from the job or the server on one line: line breaks become blanks, and other
// control bytes become "?", so that a text cannot move the cursor or switch the terminal.
std::string PrintableLine(std::string_view AText);

// A FileList entry "name=size" as "name<TAB>size". The server joined the two with the first
// 0x01, which the client turned into "="; a name may hold "=" itself but a size never does,
// so the last "=" separates them.
std::string FileListLine(std::string_view AEntry);

// ---- The lines of a running transfer -------------------------------------------------------

struct TBarState {
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  double Speed = -1.0; // bytes per second over the last moments; negative while not known
  std::optional<int64_t> EtaSeconds;
  bool Stalled = false;   // no byte for a while: no speed, no ETA
  bool Completed = false; // only a completed transfer may show 100%
};

// Whole percent, rounded down, and never 100 before the transfer has completed: the last
// bytes are sent, but the server has not yet said that it has them.
int32_t Percent(const TBarState& AState);
// The start of a progress line: "NN% [###.......] " with a bar of ACells cells, or "NN% "
// without one.
std::string PercentHead(int32_t APercent, size_t ACells, bool ABar);
// "42% [########............] 430.1 MiB / 1.0 GiB  512.0 MiB/s  ETA 0:02", cut to AWidth - 1
// columns so that the terminal never wraps it (a wrapped line cannot be redrawn with "\r").
// Without ABar it is the plain line for a log: the same figures without the cells. A size
// not known (a negative TotalBytes: a pipe) shows the bytes and the speed alone.
std::string ProgressLine(const TBarState& AState, size_t AWidth, bool ABar);
// Before the first data of a transfer: "contacting HOST:PORT", with the seconds spent on it
// once there are any.
std::string ContactingLine(std::string_view AServer, int64_t AElapsedMS);
// "attempt 1 of 3 failed: REASON"
std::string AttemptFailedLine(int AAttempt, int AAttemptCount, std::string_view AReason);
// "next attempt in 15 s"
std::string CountdownLine(int ASeconds);

// ---- The display ---------------------------------------------------------------------------

// What the display reads of a running transfer at one moment; nothing of it needs a report
// of the job.
struct TTransferSample {
  int64_t NowMS = 0; // since the transfer was started
  TLiveProgress Live;
  int Attempts = 0;          // attempts begun
  int CountdownSeconds = -1; // while the job pauses after attempt Attempts: seconds left
  std::string LastError;     // the text of the latest failure
  bool Moving = false;       // the data flows (its size may still be unknown: a pipe)
};

struct TViewSettings {
  bool Terminal = false;
  bool Quiet = false;
  size_t Width = 80;
  int AttemptCount = 3;
  std::string Server; // "HOST:PORT"
  std::string Name;   // of the single file that moves, shown in front of its bar
};

// The transfer's output on stderr. On a terminal one line redrawn in place about four times
// a second: "contacting", the bar, or the countdown to the next attempt; a failed attempt
// leaves its reason on a line of its own above it. Off a terminal the same state as a plain
// line at most once every 5 s, and the failed attempts. Quiet shows nothing but the end of
// a transfer that did not complete.
class TProgressView {
public:
  using TWrite = std::function<void(std::string_view)>;

  static constexpr int64_t CRefreshMS = 250;
  static constexpr int64_t CPlainEveryMS = 5000;
  static constexpr int64_t CStallMS = 5000;
  static constexpr int64_t CSpeedWindowMS = 2000;

  TProgressView(TWrite AWrite, TViewSettings ASettings);

  // On the display's timer; it draws only when something is due.
  void Tick(const TTransferSample& ASample);
  enum class TEnding { Completed, Failed, Cancelled };
  // Ends the display with the outcome's line. A completed transfer's line takes the place of
  // its bar; after a failure or a cancel the bar stays as it was, and the line follows.
  void End(const TTransferSample& ALast, std::string_view ALine, TEnding AEnding);

  // The bytes that were in place when this run's first data began: what a summary says the
  // run continued from. Nothing when the display never saw the data begin.
  std::optional<int64_t> FirstResumed() const { return FFirstResumed; }

private:
  enum class TLineKind { None, Contacting, Bar, Countdown };
  struct TState {
    TLineKind Kind = TLineKind::None;
    std::string Text;
  };

  TState StateOf(const TTransferSample& ASample, bool ABar) const;
  void Observe(const TTransferSample& ASample);
  void AttemptFailed(int AAttempt, const TTransferSample& ASample);
  void Draw(const TState& AState, int64_t ANowMS);
  void PermanentLine(std::string_view AText);

  TWrite FWrite;
  TViewSettings FSettings;
  TRateMeter FWindow{CSpeedWindowMS};
  std::optional<int64_t> FFirstResumed;
  int64_t FLastDone = -1;
  int64_t FLastChangeMS = 0; // when the byte count last moved, or an attempt began
  int FAttempt = 0;
  int FFailuresShown = 0;             // failed attempts whose reason is on screen
  int FCountdownShown = 0;            // the failed attempt whose pause a plain line announced
  TLineKind FShown = TLineKind::None; // the line in place on a terminal
  std::string FShownText;
  int64_t FNextDrawMS = 0; // the next slot at which a changed line may be drawn
  int64_t FPlainMS = 0;    // the last plain line off a terminal
};

} // namespace ostrell::cli
