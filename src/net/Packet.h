#pragma once

#include "ostrell/platform/NameValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrell::Packet {

// Every packet: total length (bytes after this word), header length, header text, payload.
// Both words are unsigned 32-bit, least significant byte first.
inline constexpr size_t CLengthWordsSize = 8;

// The fixed header of a data packet sent by the client: no parameter lines and, unlike a
// request, an empty line at its end.
inline constexpr std::string_view CSDataHeader = "[Request]\r\nCommand=Data\r\n\r\n";
inline constexpr size_t CDataPacketPrefixSize = CLengthWordsSize + CSDataHeader.size(); // 35

// Largest total length a reader accepts: the counts are handled as signed 32-bit values.
inline constexpr uint32_t CMaxTotalLength = 0x7FFFFFFF;

void PutUInt32(char* AOut, uint32_t AValue);
uint32_t GetUInt32(const char* AIn);

// The header text of a request: "[Request]" CR LF, "Command=" name CR LF, then each
// parameter line as given followed by LF (callers end their lines in CR).
void AppendRequestHeader(std::string& AOut, std::string_view ACommand, const TStrings* ARequest);

// A whole request packet into AOut (replacing its content, keeping its capacity).
void BuildRequest(std::string& AOut, std::string_view ACommand, const TStrings* ARequest,
                  std::string_view APayload);

// The 35 bytes that precede ACount payload bytes in a client data packet.
std::array<char, CDataPacketPrefixSize> DataPacketPrefix(uint32_t ACount);

// A packet made of a header text and a payload (used by servers and by tests).
std::string BuildPacket(std::string_view AHeader, std::string_view APayload = {});

// The header text of a response: "[Response]" CR LF and each line with CR LF.
std::string ResponseHeader(const TStrings& ALines);

// Checks the two length words of a received packet. Returns the failure text when they
// contradict each other (total below 4, header longer than the rest of the packet) or the
// total is beyond what a reader handles; nothing when they are sound.
std::optional<std::string> CheckLengths(uint32_t ATotalLength, uint32_t AHeaderLength);

// The "Code" of a response header as an unsigned code (-1 becomes 0xFFFFFFFF). A missing
// or non-numeric value raises EConvertError.
uint32_t ResponseCode(std::string_view AHeader);

// Why a request cannot be sent as it stands: a CR, LF or NUL inside the command or a
// parameter line (a line's one trailing CR is its end, and allowed) would end the line early
// and let the rest pass for a line of its own. Nothing when every line is sound.
std::optional<std::string> CheckRequestLines(std::string_view ACommand, const TStrings* ARequest);

// The request line "Name=Value" CR, as every caller builds its parameter lines.
std::string RequestLine(std::string_view AName, std::string_view AValue);

} // namespace ostrell::Packet
