/*
 * Converts between text and numbers, and formats or compares bytes and ASCII text. Both integer
 * parsers go through one template, which raises EConvertError on bad input. The functions keep no
 * state between calls, so they can be called in any order.
 */
#include "platform/Convert.h"

#include "ostrell/platform/Exception.h"

#include <charconv>
#include <cstdio>
#include <iterator>

namespace ostrell {

namespace {

// from_chars stops at the first byte that is no digit, so end must reach last: "12a" yields 12 but
// raises because 'a' is left over. Spaces raise too, as nothing is trimmed here.
template <typename TInt> TInt ParseDecimal(std::string_view AText) {
  std::string_view digits = AText;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1); // from_chars takes '-' but not '+'
    if (!digits.empty() && digits.front() == '-') {
      // With its '+' gone, "+-5" would pass as -5; emptying the view makes the check below raise.
      digits = {};
    }
  }
  TInt value{};
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [end, ec] = std::from_chars(first, last, value, 10);
  if (digits.empty() || ec != std::errc() || end != last) {
    throw EConvertError("\"" + std::string(AText) + "\" is an invalid integer");
  }
  return value;
}

constexpr const char* CUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

char UpperAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

} // namespace

int32_t StrToInt(std::string_view AText) {
  return ParseDecimal<int32_t>(AText);
}

int64_t StrToInt64(std::string_view AText) {
  return ParseDecimal<int64_t>(AText);
}

// Fills from the right and stops once the value is used up: 0x1AF with 4 digits gives "01AF".
// Higher digits that do not fit are dropped, and ADigits must not be negative.
std::string IntToHex(uint32_t AValue, int ADigits) {
  static constexpr char CDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(ADigits), '0');
  for (int i = ADigits - 1; i >= 0 && AValue != 0; --i) {
    text[static_cast<size_t>(i)] = CDigits[AValue & 0xF];
    AValue >>= 4;
  }
  return text;
}

std::string HexOf(std::string_view ABytes) {
  static constexpr char CDigits[] = "0123456789abcdef";
  std::string text(ABytes.size() * 2, '0');
  for (size_t i = 0; i < ABytes.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would otherwise give a negative table index.
    const auto byte = static_cast<unsigned char>(ABytes[i]);
    text[2 * i] = CDigits[byte >> 4];
    text[2 * i + 1] = CDigits[byte & 0x0F];
  }
  return text;
}

std::string FormatBytes(int64_t ABytes) {
  if (ABytes < 0) {
    return "?";
  }
  if (ABytes < 1024) {
    return std::to_string(ABytes) + " B";
  }
  // 1536 becomes "1.5 KiB"; 1048575 divides to 1023.999, is divided again and shows "1.0 MiB".
  double value = static_cast<double>(ABytes);
  size_t unit = 0;
  // Moves up while the value would round to 1024.0 or more, so "1024.0 KiB" never shows.
  while (value >= 1023.95 && unit + 1 < std::size(CUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, CUnits[unit]);
  return text;
}

// The result is a view into the caller's text and must not outlive it. The unsigned casts keep
// bytes from 0x80 up, such as UTF-8 parts, from counting as negative and being cut.
std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && static_cast<unsigned char>(AText.front()) <= 0x20) {
    AText.remove_prefix(1);
  }
  while (!AText.empty() && static_cast<unsigned char>(AText.back()) <= 0x20) {
    AText.remove_suffix(1);
  }
  return AText;
}

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t i = 0; i < A.size(); ++i) {
    if (UpperAscii(A[i]) != UpperAscii(B[i])) {
      return false;
    }
  }
  return true;
}

std::string LowerAscii(std::string_view AText) {
  std::string lower(AText);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

} // namespace ostrell
