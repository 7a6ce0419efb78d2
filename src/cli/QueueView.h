#pragma once

#include "cli/ProgressView.h"
#include "ostrell/jobs/TransferQueue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrell::cli {

// What ostrell-cli shows while many files move: the whole queue's bar and the file that is
// moving now. Like TProgressView it is driven with samples and a time of the caller's own.

// " 37% [###.......] 370/1,000 files  5.6 MiB / 15.6 MiB  2.1 MiB/s  ETA 0:05", cut to
// AWidth - 1 columns; without ABar the plain line for a log, without the cells. The percent
// counts bytes, or files where no file has any; it is full only once every file is in place.
std::string QueueLine(const TQueueTotals& ATotals, size_t AWidth, bool ABar);

// The name in at most ARoom bytes: its beginning and its end, where the file's own name is,
// around "...".
std::string ShortName(std::string_view AName, size_t ARoom);

// The file that moves now, "photos/img 0042.jpg  45% of 2.6 MiB  (+3 more)", with the name
// shortened in its middle so that the line fits AWidth - 1 columns. AMore counts the other
// files that move at the same time.
std::string CurrentItemLine(const TItemSnapshot& AItem, size_t AMore, size_t AWidth);

// What the display reads of the queue at one moment.
struct TQueueSample {
  int64_t NowMS = 0;
  TQueueTotals Totals;
  std::vector<TItemSnapshot> Active; // running or retrying, in list order
};

// The queue's output on stderr. On a terminal two lines redrawn in place about four times a
// second: the file that moves now (left out while none does) above the bar of the whole
// queue; lines that stay (a failed attempt, a failed file, a warning) are written above them.
// Off a terminal the bar as a plain line at most once every 5 s, and the lines that stay.
// Quiet shows only errors.
class TQueueView {
public:
  using TWrite = std::function<void(std::string_view)>;

  static constexpr int64_t CRefreshMS = 250;
  static constexpr int64_t CPlainEveryMS = 5000;

  TQueueView(TWrite AWrite, TViewSettings ASettings);

  // Before the queue runs: what is being prepared ("contacting HOST:PORT"); shown on a
  // terminal only, in place.
  void Phase(std::string_view AText, int64_t ANowMS);
  // On the display's timer; it draws only when something is due. An item whose attempt
  // failed and that waits for the next one gets the reason on a line that stays.
  void Tick(const TQueueSample& ASample);
  // A line that stays: an error shows even when quiet, a note does not.
  void Error(std::string_view ALine);
  void Note(std::string_view ALine);
  // Ends the display with the run's last line; a quiet run shows it only when AError.
  void End(std::string_view ALine, bool AError);

private:
  size_t LineWidth() const;
  void Draw(const std::vector<std::string>& ALines, int64_t ANowMS);
  std::string DrawText(const std::vector<std::string>& ALines, int64_t ANowMS);
  std::string ClearText();
  void Permanent(std::string_view ALine);

  TWrite FWrite;
  TViewSettings FSettings;
  // Per item, the last failed attempt whose reason is on screen.
  std::unordered_map<TItemId, int> FAnnounced;
  size_t FShownLines = 0; // lines in place on a terminal; the cursor is at the end of the last
  std::vector<std::string> FShown;
  int64_t FNextDrawMS = 0;
  int64_t FPlainMS = 0;
};

} // namespace ostrell::cli
