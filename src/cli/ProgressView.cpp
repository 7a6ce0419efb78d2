#include "cli/ProgressView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ostrell::cli {

namespace {

constexpr size_t CBarCells = 20;
// Erases from the cursor to the end of the line: a shorter bar must not leave the tail of
// a longer one behind.
constexpr std::string_view CSEraseLine = "\x1b[K";

} // namespace

// ---- Numbers to text ------------------------------------------------------------------------

std::string FormatSpeed(double ABytesPerSecond) {
  if (!std::isfinite(ABytesPerSecond) || ABytesPerSecond < 0) {
    return "--";
  }
  return FormatBytes(std::llround(ABytesPerSecond)) + "/s";
}

std::optional<int64_t> EtaSeconds(int64_t ARemainingBytes, int64_t ARunBytes, int64_t ARunMS) {
  if (ARemainingBytes <= 0) {
    return 0;
  }
  if (ARunBytes <= 0 || ARunMS <= 0) {
    return std::nullopt;
  }
  const long double seconds = static_cast<long double>(ARemainingBytes) *
                              static_cast<long double>(ARunMS) /
                              static_cast<long double>(ARunBytes) / 1000.0L;
  return static_cast<int64_t>(std::ceil(seconds));
}

std::string FormatEta(std::optional<int64_t> ASeconds) {
  if (!ASeconds || *ASeconds < 0) {
    return "--:--";
  }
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

std::string PrintableLine(std::string_view AText) {
  std::string line;
  line.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') {
        ++i;
      }
      line.push_back(' ');
    } else if (c < 0x20 || c == 0x7F) {
      line.push_back('?');
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return line;
}

std::string FileListLine(std::string_view AEntry) {
  std::string line(AEntry);
  const size_t separator = line.rfind('=');
  if (separator != std::string::npos) {
    line[separator] = '\t';
  }
  return line;
}

// ---- The state of a transfer ---------------------------------------------------------------

TJobSnapshot SnapshotOf(const TOstrell& AOstrell) {
  TJobSnapshot snapshot;
  snapshot.Msg = AOstrell.Msg();
  snapshot.Status = AOstrell.Status();
  snapshot.Progress = AOstrell.Progress();
  snapshot.Speed = AOstrell.Speed();
  snapshot.DoneBytes = AOstrell.DoneBytes();
  snapshot.TotalBytes = AOstrell.TotalBytes();
  snapshot.AttemptBytes = AOstrell.AttemptBytes();
  snapshot.AttemptMS = AOstrell.AttemptMS();
  return snapshot;
}

bool CarriesMessage(const std::optional<TJobSnapshot>& APrevious, const TJobSnapshot& ANow) {
  if (!APrevious || APrevious->Msg != ANow.Msg) {
    return true;
  }
  const TJobSnapshot& p = *APrevious;
  return p.Status == ANow.Status && p.Progress == ANow.Progress && p.Speed == ANow.Speed &&
         p.DoneBytes == ANow.DoneBytes && p.TotalBytes == ANow.TotalBytes &&
         p.AttemptBytes == ANow.AttemptBytes && p.AttemptMS == ANow.AttemptMS;
}

std::string ProgressLine(const TJobSnapshot& AState, size_t AWidth) {
  const int32_t percent = std::clamp<int32_t>(AState.Progress, 0, 100);
  const size_t filled = static_cast<size_t>(percent) * CBarCells / 100;
  char head[8];
  std::snprintf(head, sizeof head, "%3d%% [", static_cast<int>(percent));
  std::string line = head;
  line.append(filled, '#');
  line.append(CBarCells - filled, '.');
  line += "] " + FormatBytes(AState.DoneBytes) + " / " + FormatBytes(AState.TotalBytes) + "  " +
          FormatSpeed(AState.Speed) + "  ETA " +
          FormatEta(EtaSeconds(AState.TotalBytes - AState.DoneBytes, AState.AttemptBytes,
                               AState.AttemptMS));
  if (AWidth > 1 && line.size() > AWidth - 1) {
    line.resize(AWidth - 1);
  }
  return line;
}

// ---- Output --------------------------------------------------------------------------------

TProgressView::TProgressView(TWrite AWrite, bool ATerminal, size_t AWidth)
    : FWrite(std::move(AWrite)), FTerminal(ATerminal), FWidth(AWidth) {}

void TProgressView::Update(const TJobSnapshot& ANow) {
  const std::optional<TJobSnapshot> previous = std::exchange(FLast, ANow);
  if (CarriesMessage(previous, ANow)) {
    if (!ANow.Msg.empty()) {
      Line(PrintableLine(ANow.Msg));
    }
    return;
  }
  if (!FTerminal || ANow.TotalBytes <= 0) {
    return;
  }
  // Speed comes a moment before the bytes it belongs to; one redraw per step is enough.
  const bool moved =
      previous->DoneBytes != ANow.DoneBytes || previous->TotalBytes != ANow.TotalBytes;
  if (ANow.Status == EnumTransStatus::Transporting && moved) {
    DrawBar(ANow);
  } else if (ANow.Status == EnumTransStatus::Completed && FBarShown) {
    // The job reports progress about once a second, never at the end; a completed
    // transfer has all of its bytes in place, so the bar that stays says so.
    TJobSnapshot done = ANow;
    done.DoneBytes = done.TotalBytes;
    done.Progress = 100;
    DrawBar(done);
  }
}

void TProgressView::DrawBar(const TJobSnapshot& AState) {
  FWrite("\r" + ProgressLine(AState, FWidth) + std::string(CSEraseLine));
  FBarShown = true;
}

void TProgressView::Note(std::string_view ALine) {
  Line(ALine);
}

void TProgressView::Finish() {
  if (FBarShown) {
    FWrite("\n");
    FBarShown = false;
  }
}

void TProgressView::Line(std::string_view AText) {
  // A bar stays where it is, as the last state of its attempt; the text goes below it.
  std::string out;
  if (FBarShown) {
    out = "\n";
    FBarShown = false;
  }
  out.append(AText);
  out.push_back('\n');
  FWrite(out);
}

} // namespace ostrell::cli
