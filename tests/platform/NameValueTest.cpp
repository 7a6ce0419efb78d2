/*
 * Checks how text is cut into lines and how a value is looked up by name in "name=value" lines.
 * The last test ties the two together: searching the raw text must give the same answer as
 * splitting it first and searching the list.
 */
#include "ostrell/platform/NameValue.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

TEST(NameValue, SplitLinesAtEveryKindOfLineEnd) {
  const struct {
    const char* Name;
    std::string Text;
    TStrings Lines;
  } cases[] = {
      {"crlf", "[Response]\r\nCode=0\r\n", {"[Response]", "Code=0"}},
      {"lf only", "[Response]\nCode=0\n", {"[Response]", "Code=0"}},
      {"cr only", "[Response]\rCode=0\r", {"[Response]", "Code=0"}},
      {"mixed", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"empty line kept", "a\r\n\r\nb", {"a", "", "b"}},
      {"lf then cr is two ends", "a\n\rb", {"a", "", "b"}},
      {"no final end", "a", {"a"}},
      {"just an end", "\r\n", {""}},
      {"empty", "", {}},
  };
  // CR followed by LF counts as one end, the reverse order as two. A final end adds no empty line,
  // so "\r\n" gives one empty line and "" gives none.
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.Text), c.Lines) << c.Name;
  }
}

TEST(NameValue, FindValueTakesTheFirstLineOfThatNameIgnoringCase) {
  const TStrings lines = {"[Response]",       "Item",   "code=0", "Code=5",
                          "Message= spaced ", "Empty=", "A=b=c"};
  EXPECT_EQ(FindValue(lines, "Code"), "0");
  EXPECT_EQ(FindValue(lines, "MESSAGE"), " spaced ");
  // An empty value is still a value, unlike a missing name, which yields no value at all.
  EXPECT_EQ(FindValue(lines, "Empty"), "");
  EXPECT_EQ(FindValue(lines, "A"), "b=c");
  EXPECT_FALSE(FindValue(lines, "Item").has_value()); // a line without "=" has no name
  EXPECT_FALSE(FindValue(lines, "Missing").has_value());
}

TEST(NameValue, FindValueInTextAgreesWithTheLineList) {
  const std::string text = "[Response]\rItem\ncode=0\r\nCode=5\r\nMessage=m";
  for (const char* name : {"Code", "Message", "Item", "Missing", "[Response]"}) {
    EXPECT_EQ(FindValueInText(text, name), FindValue(SplitLines(text), name)) << name;
  }
}

} // namespace
} // namespace ostrell
