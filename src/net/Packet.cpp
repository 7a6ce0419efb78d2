/*
 * Builds and checks packets made of two length words, a header text and a payload. BuildRequest
 * and BuildPacket set aside the eight length bytes, append the rest and fill in the words through
 * PutUInt32; DataPacketPrefix makes only the bytes ahead of a payload. CheckRequestLines is a
 * separate step that the builders do not call, so a caller has to run it before BuildRequest.
 */
#include "net/Packet.h"

#include "ostrell/protocol/DefineUnit.h"
#include "platform/Convert.h"

#include <algorithm>

namespace ostrell::Packet {

void PutUInt32(char* AOut, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) {
    AOut[i] = static_cast<char>((AValue >> (8 * i)) & 0xFF);
  }
}

uint32_t GetUInt32(const char* AIn) {
  // Plain char may be signed; without the cast a byte such as 0x80 would sign-extend and its extra
  // bits would spoil the higher bytes of the result.
  const auto* b = reinterpret_cast<const unsigned char*>(AIn);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void AppendRequestHeader(std::string& AOut, std::string_view ACommand, const TStrings* ARequest) {
  AOut += '[';
  AOut += CSREQUEST;
  AOut += "]\r\n";
  AOut += CSCOMMAND;
  AOut += '=';
  AOut += ACommand;
  AOut += "\r\n";
  if (ARequest != nullptr) {
    for (const std::string& line : *ARequest) {
      AOut += line;
      AOut += '\n';
    }
  }
}

void BuildRequest(std::string& AOut, std::string_view ACommand, const TStrings* ARequest,
                  std::string_view APayload) {
  AOut.assign(CLengthWordsSize, '\0');
  AppendRequestHeader(AOut, ACommand, ARequest);
  // Measured before the payload is appended, so it counts header text only: a 27-byte header with
  // 100 payload bytes gives the words 131 and 27.
  const auto headerLength = static_cast<uint32_t>(AOut.size() - CLengthWordsSize);
  AOut += APayload;
  PutUInt32(AOut.data(), static_cast<uint32_t>(headerLength + 4 + APayload.size()));
  PutUInt32(AOut.data() + 4, headerLength);
}

std::array<char, CDataPacketPrefixSize> DataPacketPrefix(uint32_t ACount) {
  std::array<char, CDataPacketPrefixSize> prefix{};
  PutUInt32(prefix.data(), static_cast<uint32_t>(CSDataHeader.size() + 4 + ACount));
  PutUInt32(prefix.data() + 4, static_cast<uint32_t>(CSDataHeader.size()));
  CSDataHeader.copy(prefix.data() + CLengthWordsSize, CSDataHeader.size());
  return prefix;
}

std::string BuildPacket(std::string_view AHeader, std::string_view APayload) {
  std::string packet(CLengthWordsSize, '\0');
  PutUInt32(packet.data(), static_cast<uint32_t>(4 + AHeader.size() + APayload.size()));
  PutUInt32(packet.data() + 4, static_cast<uint32_t>(AHeader.size()));
  packet += AHeader;
  packet += APayload;
  return packet;
}

std::string ResponseHeader(const TStrings& ALines) {
  std::string header = "[";
  header += CSRESPONSE;
  header += "]\r\n";
  for (const std::string& line : ALines) {
    header += line;
    header += "\r\n";
  }
  return header;
}

std::optional<std::string> CheckLengths(uint32_t ATotalLength, uint32_t AHeaderLength) {
  // The test for less than 4 comes first because the unsigned subtraction would wrap and let any
  // header length through. With a total of 10, a header length of 6 passes (empty payload) and 7
  // fails.
  if (ATotalLength < 4 || ATotalLength > CMaxTotalLength || AHeaderLength > ATotalLength - 4) {
    return "Invalid packet: total length " + std::to_string(ATotalLength) + ", header length " +
           std::to_string(AHeaderLength);
  }
  return std::nullopt;
}

uint32_t ResponseCode(std::string_view AHeader) {
  const auto value = FindValueInText(AHeader, CSCODE);
  return static_cast<uint32_t>(StrToInt(value.value_or(std::string_view())));
}

namespace {

bool BreaksLine(std::string_view AText) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

std::optional<std::string> CheckRequestLines(std::string_view ACommand, const TStrings* ARequest) {
  if (BreaksLine(ACommand)) {
    return std::string("Invalid request: the command holds a line break or NUL");
  }
  if (ARequest == nullptr) {
    return std::nullopt;
  }
  for (std::string_view line : *ARequest) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (BreaksLine(line)) {
      const size_t equal = line.find('=');
      // Cut at the first break as well as at '=', so the message stays on one line; without an '='
      // the break position is the smaller.
      const std::string_view name =
          line.substr(0, std::min(equal, line.find_first_of(std::string_view("\r\n\0", 3))));
      return "Invalid request: the value of \"" + std::string(name) +
             "\" holds a line break or NUL, which a request line cannot carry";
    }
  }
  return std::nullopt;
}

std::string RequestLine(std::string_view AName, std::string_view AValue) {
  std::string line;
  line.reserve(AName.size() + AValue.size() + 2);
  line += AName;
  line += '=';
  line += AValue;
  line += '\r';
  return line;
}

} // namespace ostrell::Packet
