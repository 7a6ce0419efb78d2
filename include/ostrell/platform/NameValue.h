#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {

// An ordered list of text lines: request parameter lines, response header lines, listings.
using TStrings = std::vector<std::string>;

// The name of a Name=Value line: the text before its first "=", or nothing when the line
// has no "=".
std::optional<std::string_view> NameOf(std::string_view ALine);

// The value of a Name=Value line: the text after its first "=", untrimmed; empty without "=".
std::string_view ValueOf(std::string_view ALine);

// The value of the first line named AName (ASCII case-insensitive), untrimmed.
std::optional<std::string_view> FindValue(const TStrings& ALines, std::string_view AName);

// The same over raw header text, without building a line list: used per received packet.
std::optional<std::string_view> FindValueInText(std::string_view AText, std::string_view AName);

// Splits text into lines at CR LF, a lone CR and a lone LF. An empty line between two line
// ends is kept; a line end at the very end adds no empty line.
TStrings SplitLines(std::string_view AText);

// Calls AFn(line) for every line of AText as SplitLines would produce it; AFn returns false
// to stop early.
template <typename TFn> void ForEachLine(std::string_view AText, TFn&& AFn) {
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      AFn(AText.substr(pos));
      return;
    }
    if (!AFn(AText.substr(pos, end - pos))) {
      return;
    }
    pos = end + ((AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n') ? 2 : 1);
  }
}

} // namespace ostrell
