/*
 * Splits "name=value" lines at the first "=" and searches a list or a text for the first line with
 * a given name. Both searches match through LineIsNamed and return views, so the lines or text
 * must outlive the result.
 */
#include "ostrell/platform/NameValue.h"

#include "platform/Convert.h"

namespace ostrell {

std::optional<std::string_view> NameOf(std::string_view ALine) {
  const size_t eq = ALine.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  return ALine.substr(0, eq);
}

// "a=b=c" gives "b=c"; "a=" and a line without "=" both give an empty view.
std::string_view ValueOf(std::string_view ALine) {
  const size_t eq = ALine.find('=');
  return eq == std::string_view::npos ? std::string_view() : ALine.substr(eq + 1);
}

namespace {

bool LineIsNamed(std::string_view ALine, std::string_view AName) {
  const auto name = NameOf(ALine);
  // A line without "=" matches no name, not even an empty one.
  return name && SameText(*name, AName);
}

} // namespace

std::optional<std::string_view> FindValue(const TStrings& ALines, std::string_view AName) {
  for (const std::string& line : ALines) {
    if (LineIsNamed(line, AName)) {
      return ValueOf(line);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> FindValueInText(std::string_view AText, std::string_view AName) {
  std::optional<std::string_view> found;
  ForEachLine(AText, [&](std::string_view ALine) {
    if (LineIsNamed(ALine, AName)) {
      found = ValueOf(ALine);
      return false;
    }
    return true;
  });
  return found;
}

TStrings SplitLines(std::string_view AText) {
  TStrings lines;
  ForEachLine(AText, [&](std::string_view ALine) {
    lines.emplace_back(ALine);
    return true;
  });
  return lines;
}

} // namespace ostrell
