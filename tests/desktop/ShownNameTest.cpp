// How the window shows a name that tries to hide or disguise itself, or is no text at all.
#include "desktop/ShownName.h"

#include <QTextDocument>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace ostrell {
namespace {

// Each: the server's bytes, and what the window shows of them.
const struct {
  std::string Raw;
  const char* Shown;
} CHostileNames[] = {
    // Bidirectional controls reorder what follows them; each is shown, not obeyed.
    {"invoice\u202Efdp.exe", "invoice<U+202E>fdp.exe"},
    {"a\u202Ab\u202Bc\u202Cd\u202De", "a<U+202A>b<U+202B>c<U+202C>d<U+202D>e"},
    {"\u2066x\u2067y\u2068z\u2069", "<U+2066>x<U+2067>y<U+2068>z<U+2069>"},
    {"l\u200Er\u200Fa\u061C", "l<U+200E>r<U+200F>a<U+061C>"},
    // Zero-width characters make two names look alike.
    {"pay\u200Bpal\u200C\u200D", "pay<U+200B>pal<U+200C><U+200D>"},
    {"\uFEFFbom\u2060", "<U+FEFF>bom<U+2060>"},
    {"soft\u00ADhyphen", "soft<U+00AD>hyphen"},
    {"tag\U000E0041", "tag<U+E0041>"},
    // C0 controls, DEL and C1 controls: terminal sequences, line breaks, tabs.
    {"f\x01x", "f<U+0001>x"},
    {"\x1b[31mred", "<U+001B>[31mred"},
    {"tab\there\r\n", "tab<U+0009>here<U+000D><U+000A>"},
    {"del\x7f", "del<U+007F>"},
    {"c1\u0085\u009b", "c1<U+0085><U+009B>"},
    {std::string("nul\0byte", 8), "nul<U+0000>byte"},
    {"line\u2028para\u2029", "line<U+2028>para<U+2029>"},
    // Bytes that are no UTF-8 show as bytes.
    {"caf\xe9", "caf<0xE9>"},
    {"\x80stray", "<0x80>stray"},
    {"over\xc0\xaflong", "over<0xC0><0xAF>long"},
    {"surrogate\xed\xa0\x80", "surrogate<0xED><0xA0><0x80>"},
    {"beyond\xf4\x90\x80\x80", "beyond<0xF4><0x90><0x80><0x80>"},
    {"cut\xe2\x82", "cut<0xE2><0x82>"},
    {"\xff\xfe", "<0xFF><0xFE>"},
    // A name that spells an escape is not taken for one.
    {"invoice<U+202E>fdp.exe", "invoice<U+003C>U+202E>fdp.exe"},
    {"<0xE9>", "<U+003C>0xE9>"},
};

TEST(ShownName, HostileNamesShowEveryHiddenCharacterAsAnEscapeAndTheRawNameInTheTooltip) {
  std::set<QString> seen;
  for (const auto& c : CHostileNames) {
    SCOPED_TRACE(c.Raw);
    const QString shown = ShownName(c.Raw);
    EXPECT_EQ(shown, QString::fromUtf8(c.Shown));
    // Two different names never look the same.
    EXPECT_TRUE(seen.insert(shown).second);
    const QString tip = RawNameTip(c.Raw);
    EXPECT_EQ(tip, "Without escapes, the name reads:\n" +
                       QString::fromUtf8(c.Raw.data(), static_cast<qsizetype>(c.Raw.size())));
  }
}

TEST(ShownName, OrdinaryNamesInAnyScriptShowAsTheyAreWithoutATooltip) {
  const char* const names[] = {"report.txt", "a<b>c", "x < y",   "café ünïcødé", "日本語のファイル",
                               "שלום.txt",   "ملف",   "😀 emoji", "a=b c",        ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ShownName(name), QString::fromUtf8(name));
    EXPECT_EQ(RawNameTip(name), "");
  }
}

TEST(ShownName, ATooltipIsNeverReadAsMarkup) {
  // A tooltip that starts with a tag is rich text, and rich text loads images from files.
  const std::string raw = "<img src=\"/dev/zero\">\u202E";
  const QString tip = RawNameTip(raw);
  ASSERT_FALSE(tip.isEmpty());
  EXPECT_FALSE(Qt::mightBeRichText(tip)) << tip.toStdString();
}

} // namespace
} // namespace ostrell
