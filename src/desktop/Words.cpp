/*
 * Turns counts into display text, with commas between groups of three digits and a singular or
 * plural noun.
 */
#include "desktop/Words.h"

#include "platform/Convert.h"

namespace ostrell {

std::string Grouped(size_t ACount) {
  const std::string digits = std::to_string(ACount);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 9950, i = 1 leaves 3, giving
    // 9,950.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

QString ContentText(size_t AFiles, int64_t ABytes, size_t AFolders) {
  const auto counted = [](size_t ACount, const char* AOne, const char* AMany) {
    return QString::fromStdString(Grouped(ACount)) + QLatin1Char(' ') +
           QString::fromLatin1(ACount == 1 ? AOne : AMany);
  };
  return QStringLiteral("%1 (%2) in %3")
      .arg(counted(AFiles, "file", "files"), QString::fromStdString(FormatBytes(ABytes)),
           counted(AFolders, "folder", "folders"));
}

} // namespace ostrell
