#include "cli/ListingText.h"

#include "cli/ProgressView.h"

#include <cstdint>

namespace ostrell::cli {

namespace {

bool IsContinuation(uint8_t AByte) {
  return (AByte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at the start of AText, or 0 when its first byte
// does not start one (a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, or a sequence cut short).
size_t SequenceLength(std::string_view AText) {
  const auto byte = [&](size_t AIndex) { return static_cast<uint8_t>(AText[AIndex]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint8_t secondMin = 0x80;
  uint8_t secondMax = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    secondMin = lead == 0xE0 ? 0xA0 : 0x80;
    secondMax = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    secondMin = lead == 0xF0 ? 0x90 : 0x80;
    secondMax = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (AText.size() < length || byte(1) < secondMin || byte(1) > secondMax) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

// Control characters, and the invisible ones that change how a line reads: the
// bidirectional controls turn "invoice<U+202E>fdp.exe" into "invoiceexe.pdf" on screen, and
// zero-width characters make two different names look the same.
bool IsControl(std::string_view ASequence) {
  const auto at = [&](size_t AIndex) { return static_cast<uint8_t>(ASequence[AIndex]); };
  switch (ASequence.size()) {
  case 1:
    return at(0) < 0x20 || at(0) == 0x7F;
  case 2:
    // U+0080 to U+009F (C1), U+061C (Arabic letter mark).
    return (at(0) == 0xC2 && at(1) <= 0x9F) || (at(0) == 0xD8 && at(1) == 0x9C);
  case 3:
    if (at(0) == 0xE2 && at(1) == 0x80) {
      // U+200B to U+200F (zero-width, LRM, RLM), U+2028 to U+202E (separators, embeddings,
      // overrides).
      return (at(2) >= 0x8B && at(2) <= 0x8F) || (at(2) >= 0xA8 && at(2) <= 0xAE);
    }
    if (at(0) == 0xE2 && at(1) == 0x81) {
      return at(2) >= 0xA0 && at(2) <= 0xAF; // U+2060 to U+206F: joiners, isolates
    }
    return at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF; // U+FEFF
  default:
    return false;
  }
}

} // namespace

std::string TerminalSafe(std::string_view AText) {
  std::string safe;
  safe.reserve(AText.size());
  while (!AText.empty()) {
    const size_t length = SequenceLength(AText);
    if (length == 0) {
      safe.push_back('?');
      AText.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = AText.substr(0, length);
    if (IsControl(sequence)) {
      safe.push_back('?');
    } else {
      safe.append(sequence);
    }
    AText.remove_prefix(length);
  }
  return safe;
}

bool IsUtf8(std::string_view AText) {
  while (!AText.empty()) {
    const size_t length = SequenceLength(AText);
    if (length == 0) {
      return false;
    }
    AText.remove_prefix(length);
  }
  return true;
}

std::string Utf8OrReplacement(std::string_view AText) {
  std::string text;
  text.reserve(AText.size());
  while (!AText.empty()) {
    const size_t length = SequenceLength(AText);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      AText.remove_prefix(1);
      continue;
    }
    text.append(AText.substr(0, length));
    AText.remove_prefix(length);
  }
  return text;
}

std::string Base64(std::string_view ABytes) {
  static constexpr char CDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((ABytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < ABytes.size(); i += 3) {
    const size_t left = ABytes.size() - i;
    const auto at = [&](size_t AOffset) {
      return AOffset < left ? static_cast<uint32_t>(static_cast<uint8_t>(ABytes[i + AOffset])) : 0u;
    };
    const uint32_t group = at(0) << 16 | at(1) << 8 | at(2);
    text += CDigits[group >> 18 & 63];
    text += CDigits[group >> 12 & 63];
    text += left > 1 ? CDigits[group >> 6 & 63] : '=';
    text += left > 2 ? CDigits[group & 63] : '=';
  }
  return text;
}

std::string ListingLine(std::string_view AEntry, bool AFileEntry, bool AOnTerminal) {
  // Safe first, then split: "?" never stands for "=", so the split finds the same place.
  const std::string entry = AOnTerminal ? TerminalSafe(AEntry) : std::string(AEntry);
  return AFileEntry ? FileListLine(entry) : entry;
}

} // namespace ostrell::cli
