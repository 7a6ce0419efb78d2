#pragma once

#include "jobs/filetransopera.h"
#include "platform/Convert.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::cli {

// ---- Numbers to text ------------------------------------------------------------------------

// "--" when the speed is not known (negative, not a number, infinite).
std::string FormatSpeed(double ABytesPerSecond);
// Seconds until ARemainingBytes are moved at the pace of this run alone: bytes that were in
// place before it (a resumed transfer) would make the pace look faster than it is. Nothing
// while the run has no bytes or no time to judge by.
std::optional<int64_t> EtaSeconds(int64_t ARemainingBytes, int64_t ARunBytes, int64_t ARunMS);
// "M:SS", "H:MM:SS", or "--:--" when not known.
std::string FormatEta(std::optional<int64_t> ASeconds);

// A text from the job or the server on one line: line breaks become blanks, and other
// control bytes become "?", so that a text cannot move the cursor or switch the terminal.
std::string PrintableLine(std::string_view AText);

// A FileList entry "name=size" as "name<TAB>size". The server joined the two with the first
// 0x01, which the client turned into "="; a name may hold "=" itself but a size never does,
// so the last "=" separates them.
std::string FileListLine(std::string_view AEntry);

// ---- The state of a transfer ---------------------------------------------------------------

// What the facade shows after a report.
struct TJobSnapshot {
  std::string Msg;
  EnumTransStatus Status = EnumTransStatus::Wait;
  int32_t Progress = 0;
  double Speed = 0.0;
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  int64_t AttemptBytes = 0;
  int64_t AttemptMS = 0;
};

TJobSnapshot SnapshotOf(const TOstrell& AOstrell);

// The facade says only that something changed. A report carried a text when the text
// differs from the last one, or when nothing else changed: a job repeats a text (the same
// exception in two attempts) only with a status report in between.
bool CarriesMessage(const std::optional<TJobSnapshot>& APrevious, const TJobSnapshot& ANow);

// The bar: percent, bytes done of the total, speed and ETA, cut to AWidth - 1 columns so
// that the terminal never wraps it (a wrapped line cannot be redrawn with "\r").
std::string ProgressLine(const TJobSnapshot& AState, size_t AWidth);

// ---- Output --------------------------------------------------------------------------------

// The transfer's output on stderr. On a terminal: every text of the job on its own line and
// a bar redrawn in place while data moves, left standing when a text follows. Otherwise:
// every text once, as a plain line, and no bar.
class TProgressView {
public:
  using TWrite = std::function<void(std::string_view)>;

  TProgressView(TWrite AWrite, bool ATerminal, size_t AWidth);

  void Update(const TJobSnapshot& ANow);
  // A line of the tool's own.
  void Note(std::string_view ALine);
  // Leaves the bar's line, so that what follows starts on a line of its own.
  void Finish();

private:
  void DrawBar(const TJobSnapshot& AState);
  void Line(std::string_view AText);

  TWrite FWrite;
  bool FTerminal;
  size_t FWidth;
  std::optional<TJobSnapshot> FLast;
  bool FBarShown = false;
};

} // namespace ostrell::cli
