#pragma once

#include <string>
#include <string_view>

namespace ostrell::cli {

// A name from the server made harmless for a terminal, as `ls -q` does it: each control
// character (C0, DEL, and C1 in UTF-8), each bidirectional control and zero-width character,
// and each byte that is not part of valid UTF-8 is shown as "?", so that no name can move
// the cursor, retitle the window, switch the character set or read as another name.
// Printable UTF-8 stays as it is.
std::string TerminalSafe(std::string_view AText);

// One line of `ls` (AFileEntry, "name=size" as the listing gives it) or `dirs` output,
// without its line end. On a terminal the name is made safe; into a pipe or a file it goes
// raw, byte for byte, so that a script sees the names the server has.
std::string ListingLine(std::string_view AEntry, bool AFileEntry, bool AOnTerminal);

// Whether AText is valid UTF-8 throughout.
bool IsUtf8(std::string_view AText);
// AText with each byte that is not part of valid UTF-8 as U+FFFD, as a JSON text must be.
std::string Utf8OrReplacement(std::string_view AText);
// Standard base64 (RFC 4648, with padding).
std::string Base64(std::string_view ABytes);

} // namespace ostrell::cli
