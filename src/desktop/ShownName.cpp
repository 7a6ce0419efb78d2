#include "desktop/ShownName.h"

#include <QChar>

namespace ostrell {

namespace {

// Characters that draw nothing, or change how the characters around them are drawn: controls,
// format characters (bidirectional controls and marks, zero-width ones, the byte order mark,
// invisible operators, tags) and the line and paragraph separators.
bool IsHidden(char32_t ACode) {
  switch (QChar::category(ACode)) {
  case QChar::Other_Control:
  case QChar::Other_Format:
  case QChar::Separator_Line:
  case QChar::Separator_Paragraph:
    return true;
  default:
    return false;
  }
}

// The length of the valid UTF-8 sequence at APos and its code point; 0 when the bytes there
// are none (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a
// code point beyond U+10FFFF). Each such byte is then shown on its own.
size_t DecodeAt(std::string_view ABytes, size_t APos, char32_t& ACode) {
  const auto first = static_cast<unsigned char>(ABytes[APos]);
  if (first < 0x80) {
    ACode = first;
    return 1;
  }
  size_t length = 0;
  char32_t smallest = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
    ACode = first & 0x1F;
    smallest = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    ACode = first & 0x0F;
    smallest = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    ACode = first & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (ABytes.size() - APos < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(ABytes[APos + i]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    ACode = (ACode << 6) | (next & 0x3F);
  }
  if (ACode < smallest || ACode > 0x10FFFF || (ACode >= 0xD800 && ACode <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void AppendHex(QString& AOut, uint32_t AValue, int ADigits) {
  AOut += QStringLiteral("%1").arg(AValue, ADigits, 16, QLatin1Char('0')).toUpper();
}

// Printable ASCII without "<": most names, shown as they are without a closer look.
bool IsPlain(std::string_view ABytes) {
  for (const char c : ABytes) {
    if (c < 0x20 || c > 0x7E || c == '<') {
      return false;
    }
  }
  return true;
}

QString Escaped(std::string_view ABytes, bool& AChanged) {
  AChanged = false;
  if (IsPlain(ABytes)) {
    return QString::fromLatin1(ABytes.data(), static_cast<qsizetype>(ABytes.size()));
  }
  QString shown;
  shown.reserve(static_cast<qsizetype>(ABytes.size()));
  for (size_t pos = 0; pos < ABytes.size();) {
    char32_t code = 0;
    const size_t length = DecodeAt(ABytes, pos, code);
    if (length == 0) {
      shown += QLatin1String("<0x");
      AppendHex(shown, static_cast<unsigned char>(ABytes[pos]), 2);
      shown += QLatin1Char('>');
      AChanged = true;
      ++pos;
      continue;
    }
    const std::string_view after = ABytes.substr(pos + length);
    const bool looksLikeEscape =
        code == U'<' && (after.substr(0, 2) == "U+" || after.substr(0, 2) == "0x");
    if (IsHidden(code) || looksLikeEscape) {
      shown += QLatin1String("<U+");
      AppendHex(shown, code, 4);
      shown += QLatin1Char('>');
      AChanged = true;
    } else if (QChar::requiresSurrogates(code)) {
      shown += QChar(QChar::highSurrogate(code));
      shown += QChar(QChar::lowSurrogate(code));
    } else {
      shown += QChar(static_cast<char16_t>(code));
    }
    pos += length;
  }
  return shown;
}

} // namespace

QString ShownName(std::string_view ABytes) {
  bool changed = false;
  return Escaped(ABytes, changed);
}

QString RawNameTip(std::string_view ABytes) {
  bool changed = false;
  Escaped(ABytes, changed);
  if (!changed) {
    return {};
  }
  // A tooltip is rich text when a tag comes before its first line break: the break comes
  // first here.
  return QStringLiteral("Without escapes, the name reads:\n") +
         QString::fromUtf8(ABytes.data(), static_cast<qsizetype>(ABytes.size()));
}

} // namespace ostrell
