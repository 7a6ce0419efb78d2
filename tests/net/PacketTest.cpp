/*
 * Checks the packet rules without a socket: which pairs of length words fit together, how the
 * response code is read from a header, and how lines and packets are built.
 */
#include "net/Packet.h"

#include "ostrell/platform/Exception.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

TEST(Packet, LengthWordsThatContradictEachOtherAreRefusedNamingBoth) {
  // A pair is sound when the total lies between 4 and 0x7FFFFFFF and the header length is at most
  // the total minus 4. For 30 and 27 only 26 bytes remain, so it fails; 0x80000000 fails by its
  // size alone.
  const struct {
    uint32_t Total;
    uint32_t Header;
    bool Sound;
  } cases[] = {
      {4, 0, true},          {31, 27, true},         {35, 27, true},
      {0x7FFFFFFF, 0, true}, {3, 0, false},          {0, 0, false},
      {30, 27, false},       {0x80000000, 4, false}, {0xFFFFFFFF, 0xFFFFFFFB, false},
  };
  for (const auto& c : cases) {
    const auto error = Packet::CheckLengths(c.Total, c.Header);
    EXPECT_EQ(!error.has_value(), c.Sound) << c.Total << "/" << c.Header;
    if (error) {
      EXPECT_EQ(*error, "Invalid packet: total length " + std::to_string(c.Total) +
                            ", header length " + std::to_string(c.Header));
    }
  }
}

TEST(Packet, ResponseCodeTakesTheFirstCodeLineAsUnsigned) {
  EXPECT_EQ(Packet::ResponseCode("[Response]\r\ncode=0\r\nCode=5\r\n"), 0u);
  EXPECT_EQ(Packet::ResponseCode("[Response]\nCode=-1\n"), 0xFFFFFFFFu);
  EXPECT_EQ(Packet::ResponseCode("Code=33554437"), 0x02000005u);
  EXPECT_THROW(Packet::ResponseCode("[Response]\r\nMessage=x\r\n"), EConvertError);
  EXPECT_THROW(Packet::ResponseCode("Code=abc"), EConvertError);
  // A leading space is not skipped but makes the number invalid.
  EXPECT_THROW(Packet::ResponseCode("Code= 0"), EConvertError);
}

TEST(Packet, ResponseAndRequestLinesAreBuiltAsTheyTravel) {
  EXPECT_EQ(Packet::RequestLine("DirName", "a b"), "DirName=a b\r");
  const std::string packet = Packet::BuildPacket(Packet::ResponseHeader({"Code=0"}), "xy");
  // The explicit size keeps the zero bytes of the literal. The total is 20 + 2 + 4 = 26 (0x1A).
  EXPECT_EQ(packet, std::string("\x1A\0\0\0\x14\0\0\0[Response]\r\nCode=0\r\nxy", 8 + 20 + 2));
}

} // namespace
} // namespace ostrell
