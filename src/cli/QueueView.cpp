#include "cli/QueueView.h"

#include "cli/ListingText.h"
#include "platform/Convert.h"

#include <algorithm>
#include <utility>

namespace ostrell::cli {

namespace {

constexpr size_t CBarCells = 10;
constexpr std::string_view CSEraseLine = "\x1b[K";
// Erases from the cursor to the end of the screen: the lines in place below go too.
constexpr std::string_view CSEraseBelow = "\x1b[J";
constexpr std::string_view CSEllipsis = "...";
// Columns the lines in place leave free at their end: the terminal echoes Ctrl+C there as
// "^C", and a line that wrapped would leave the cursor a line lower than the drawing thinks.
constexpr size_t CEchoRoom = 2;

bool IsContinuation(char AByte) {
  return (static_cast<unsigned char>(AByte) & 0xC0) == 0x80;
}

// The first AMax bytes of AText or fewer, never ending inside a UTF-8 sequence. Bytes, not
// columns: no character takes more columns than it has bytes, so the cut never wraps.
std::string_view Head(std::string_view AText, size_t AMax) {
  if (AText.size() <= AMax) {
    return AText;
  }
  while (AMax > 0 && IsContinuation(AText[AMax])) {
    --AMax;
  }
  return AText.substr(0, AMax);
}

// The last AMax bytes of AText or fewer, starting at a character.
std::string_view Tail(std::string_view AText, size_t AMax) {
  if (AText.size() <= AMax) {
    return AText;
  }
  size_t start = AText.size() - AMax;
  while (start < AText.size() && IsContinuation(AText[start])) {
    ++start;
  }
  return AText.substr(start);
}

std::string Cut(std::string_view ALine, size_t AWidth) {
  return std::string(AWidth > 1 ? Head(ALine, AWidth - 1) : ALine);
}

} // namespace

std::string ShortName(std::string_view AName, size_t ARoom) {
  if (AName.size() <= ARoom) {
    return std::string(AName);
  }
  if (ARoom <= CSEllipsis.size()) {
    return std::string(Tail(AName, ARoom));
  }
  const size_t room = ARoom - CSEllipsis.size();
  const size_t front = room / 3;
  return std::string(Head(AName, front)) + std::string(CSEllipsis) +
         std::string(Tail(AName, room - front));
}

namespace {

std::string ItemName(const TItemSnapshot& AItem) {
  return TerminalSafe(AItem.Item.Source);
}

} // namespace

std::string QueueLine(const TQueueTotals& ATotals, size_t AWidth, bool ABar) {
  const size_t inPlace = ATotals.Completed + ATotals.Skipped;
  TBarState bar;
  if (ATotals.TotalBytes > 0) {
    bar.DoneBytes = ATotals.DoneBytes;
    bar.TotalBytes = ATotals.TotalBytes;
  } else {
    bar.DoneBytes = static_cast<int64_t>(inPlace);
    bar.TotalBytes = static_cast<int64_t>(ATotals.Files);
  }
  bar.Completed = ATotals.Idle && inPlace == ATotals.Files;
  const int32_t percent = Percent(bar);
  std::string line = PercentHead(percent, CBarCells, ABar);
  line += FormatCount(inPlace) + "/" + FormatCount(ATotals.Files) + " files  " +
          FormatBytes(ATotals.DoneBytes) + " / " + FormatBytes(ATotals.TotalBytes) + "  " +
          FormatSpeed(ATotals.Speed) + "  ETA " + FormatEta(ATotals.EtaSeconds);
  return Cut(line, AWidth);
}

std::string CurrentItemLine(const TItemSnapshot& AItem, size_t AMore, size_t AWidth) {
  std::string state;
  if (AItem.State == TItemState::Retrying) {
    state = AItem.CountdownSeconds >= 0 ? CountdownLine(AItem.CountdownSeconds) : "retrying";
  } else if (AItem.TotalBytes < 0) {
    state = "starting";
  } else {
    TBarState bar;
    bar.DoneBytes = AItem.DoneBytes;
    bar.TotalBytes = AItem.TotalBytes;
    state = std::to_string(Percent(bar)) + "% of " + FormatBytes(AItem.TotalBytes);
  }
  std::string rest = "  " + state;
  if (AMore > 0) {
    rest += "  (+" + FormatCount(AMore) + " more)";
  }
  const std::string name = ItemName(AItem);
  const size_t limit = AWidth > 1 ? AWidth - 1 : name.size() + rest.size();
  // The figures keep their place; the name gives way, down to a few characters.
  const size_t room = limit > rest.size() + 8 ? limit - rest.size() : 8;
  return Cut(ShortName(name, room) + rest, AWidth);
}

TQueueView::TQueueView(TWrite AWrite, TViewSettings ASettings)
    : FWrite(std::move(AWrite)), FSettings(std::move(ASettings)) {}

void TQueueView::Phase(std::string_view AText, int64_t ANowMS) {
  if (FSettings.Quiet || !FSettings.Terminal) {
    return;
  }
  const std::vector<std::string> lines{std::string(AText)};
  if (lines != FShown && (FShownLines != 1 || ANowMS >= FNextDrawMS)) {
    Draw(lines, ANowMS);
  }
}

void TQueueView::Tick(const TQueueSample& ASample) {
  for (const TItemSnapshot& item : ASample.Active) {
    if (item.State != TItemState::Retrying || item.Attempts <= 0) {
      continue;
    }
    int& announced = FAnnounced[item.Id];
    if (item.Attempts > announced) {
      announced = item.Attempts;
      Note(ItemName(item) + ": " +
           AttemptFailedLine(item.Attempts, FSettings.AttemptCount, item.Failure.Text));
    }
  }
  if (FSettings.Quiet) {
    return;
  }
  const int64_t now = ASample.NowMS;
  if (!FSettings.Terminal) {
    if (now - FPlainMS >= CPlainEveryMS) {
      Permanent(QueueLine(ASample.Totals, 0, false));
      FPlainMS = now;
    }
    return;
  }
  std::vector<std::string> lines;
  if (!ASample.Active.empty()) {
    lines.push_back(
        CurrentItemLine(ASample.Active.front(), ASample.Active.size() - 1, LineWidth()));
  }
  lines.push_back(QueueLine(ASample.Totals, LineWidth(), true));
  // A change in the number of lines shows at once; new figures wait for their slot.
  if (lines.size() != FShownLines || (now >= FNextDrawMS && lines != FShown)) {
    Draw(lines, now);
  }
}

void TQueueView::Error(std::string_view ALine) {
  Permanent(ALine);
}

void TQueueView::Note(std::string_view ALine) {
  if (!FSettings.Quiet) {
    Permanent(ALine);
  }
}

void TQueueView::End(std::string_view ALine, bool AError) {
  if (FSettings.Quiet && !AError) {
    return;
  }
  FWrite(ClearText() + std::string(ALine) + (FSettings.Terminal ? std::string(CSEraseLine) : "") +
         "\n");
}

size_t TQueueView::LineWidth() const {
  return FSettings.Width > CEchoRoom + 1 ? FSettings.Width - CEchoRoom : FSettings.Width;
}

void TQueueView::Draw(const std::vector<std::string>& ALines, int64_t ANowMS) {
  FWrite(DrawText(ALines, ANowMS));
}

std::string TQueueView::DrawText(const std::vector<std::string>& ALines, int64_t ANowMS) {
  std::string out = "\r";
  if (FShownLines > 1) {
    out += "\x1b[" + std::to_string(FShownLines - 1) + "A";
  }
  for (size_t i = 0; i < ALines.size(); ++i) {
    out += Cut(ALines[i], LineWidth());
    if (i + 1 < ALines.size()) {
      out += std::string(CSEraseLine) + "\n";
    }
  }
  // Also takes away a line of the last drawing that this one does not have.
  out += CSEraseBelow;
  FShownLines = ALines.size();
  FShown = ALines;
  // Fixed slots, as in TProgressView: ticks every 100 ms give four draws a second.
  FNextDrawMS += CRefreshMS;
  if (FNextDrawMS <= ANowMS) {
    FNextDrawMS = ANowMS + CRefreshMS;
  }
  return out;
}

// Takes the lines in place away and leaves the cursor where the first of them began.
std::string TQueueView::ClearText() {
  if (FShownLines == 0) {
    return {};
  }
  std::string out = "\r";
  if (FShownLines > 1) {
    out += "\x1b[" + std::to_string(FShownLines - 1) + "A";
  }
  out += CSEraseBelow;
  FShownLines = 0;
  FShown.clear();
  return out;
}

void TQueueView::Permanent(std::string_view ALine) {
  if (!FSettings.Terminal) {
    FWrite(std::string(ALine) + "\n");
    return;
  }
  // The lines in place come back at once below it, with what they said; one write, so that
  // nothing flickers.
  const std::vector<std::string> shown = FShown;
  std::string out = ClearText() + std::string(ALine) + std::string(CSEraseLine) + "\n";
  if (!shown.empty()) {
    const int64_t next = FNextDrawMS;
    out += DrawText(shown, next);
    FNextDrawMS = next;
  }
  FWrite(out);
}

} // namespace ostrell::cli
