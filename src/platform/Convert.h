#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrell {

// Decimal text to a signed integer: an optional sign followed by digits, nothing else,
// within the type's range. Anything else raises EConvertError with
// "\"<text>\" is an invalid integer".
int32_t StrToInt(std::string_view AText);
int64_t StrToInt64(std::string_view AText);

// The value as exactly ADigits upper-case hexadecimal digits, with leading zeros.
std::string IntToHex(uint32_t AValue, int ADigits);
// Bytes as lower-case hexadecimal, two digits each (digests as people and files write them).
std::string HexOf(std::string_view ABytes);

// A byte count for people: "1023 B", "1.5 KiB", "2.9 MiB" (binary units, one decimal, never
// "1024.0 KiB"); "?" for a negative count.
std::string FormatBytes(int64_t ABytes);

// Removes leading and trailing bytes with codes up to 0x20.
std::string_view Trim(std::string_view AText);

// ASCII case-insensitive equality: only 'a'..'z' and 'A'..'Z' are folded.
bool SameText(std::string_view A, std::string_view B);
// AText with 'A'..'Z' as 'a'..'z'; other bytes as they are.
std::string LowerAscii(std::string_view AText);

} // namespace ostrell
