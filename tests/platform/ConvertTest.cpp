/*
 * Pins down the text conversions at their edges: integer parsing, hex output, ASCII case folding,
 * trimming and byte counts. The parsing and byte count tests walk tables and stream the input into
 * a failure message, so a failing row identifies itself. No state is shared between the tests.
 */
#include "platform/Convert.h"

#include "ostrell/platform/Exception.h"

#include <gtest/gtest.h>
#include <limits>

namespace ostrell {
namespace {

TEST(Convert, StrToIntAcceptsSignedDecimalsInRange) {
  const struct {
    const char* Text;
    int64_t Value;
  } cases[] = {{"0", 0},
               {"7", 7},
               {"-1", -1},
               {"+5", 5},
               {"2147483647", INT32_MAX},
               {"-2147483648", INT32_MIN},
               {"0033554437", 33554437}};
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
  }
}

TEST(Convert, StrToIntRejectsEverythingElseNamingTheText) {
  // The two long numbers lie one past each 32-bit limit. Blanks are refused at either end, so
  // callers must trim first.
  for (const char* text : {"", "abc", " 1", "1 ", "2147483648", "-2147483649", "+-1", "--1", "+",
                           "-", "1.0", "0x10"}) {
    try {
      StrToInt(text);
      // Reached only when nothing was thrown; an exception of another type leaves the loop and
      // fails the test.
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "\"" + std::string(text) + "\" is an invalid integer");
    }
  }
}

TEST(Convert, StrToInt64CoversTheWholeRange) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  // This is 2^32, which would become 0 if cut to 32 bits.
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
}

TEST(Convert, IntToHexIsUpperCaseWithLeadingZeros) {
  EXPECT_EQ(IntToHex(0, 8), "00000000");
  EXPECT_EQ(IntToHex(8, 8), "00000008");
  EXPECT_EQ(IntToHex(0x01000001, 8), "01000001");
  EXPECT_EQ(IntToHex(0xFFFFFFFF, 8), "FFFFFFFF");
  EXPECT_EQ(IntToHex(0xABCDEF, 8), "00ABCDEF");
}

TEST(Convert, SameTextFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(SameText("Code", "cODE"));
  EXPECT_TRUE(SameText("", ""));
  EXPECT_FALSE(SameText("Code", "Code "));
  EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89")); // e-acute vs E-acute in UTF-8
  EXPECT_FALSE(SameText("[", "{"));               // 0x5B and 0x7B differ by the case bit
  // The punctuation borders the letter ranges: @ and [ enclose A to Z, ` and { enclose a to z, so
  // a range check off by one shows here.
  EXPECT_EQ(LowerAscii("LocalHost-09.AZ[@]`{"), "localhost-09.az[@]`{");
  EXPECT_EQ(LowerAscii("\xC3\x89"), "\xC3\x89"); // E-acute stays
}

TEST(Convert, TrimDropsControlCharactersAndBlanksAtBothEnds) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("\x01\x20"), "");
  EXPECT_EQ(Trim("x"), "x");
}

TEST(Convert, FormatBytesUsesBinaryUnitsAndNeverShows1024) {
  const struct {
    // The unit depends on the rounded figure: 1048524 / 1024 is 1023.949, shown as 1023.9 KiB,
    // while 1048575 / 1024 is 1023.999 and moves up to 1.0 MiB.
    int64_t Bytes;
    std::string Text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {300000, "293.0 KiB"},
      {1048524, "1023.9 KiB"},
      // Would round to 1024.0 KiB.
      {1048575, "1.0 MiB"},
      {1048576, "1.0 MiB"},
      {3000000, "2.9 MiB"},
      {5368709120, "5.0 GiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
      {-1, "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c.Bytes), c.Text) << c.Bytes;
  }
}

} // namespace
} // namespace ostrell
