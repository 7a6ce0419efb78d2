#include "cli/RemotePaths.h"

#include "cli/ListingText.h"
#include "cli/PathCommands.h"

#include <gtest/gtest.h>
#include <string>

namespace ostrell::cli {
namespace {

TEST(CliRemotePaths, WordsAsTheProtocolTakesThem) {
  const struct {
    std::string Word;
    std::string Path; // RemotePath
    std::string Dir;  // RemoteDir
    bool NamesDir;
  } cases[] = {
      {"", "", "", true},
      {"/", "", "", true},
      {".", "", "", true},
      {"./", "", "", true},
      {"//", "", "", true},
      {"/./", "", "", true},
      {"docs", "docs", "docs", false},
      {"/docs/x", "docs/x", "docs/x", false},
      {"//docs/x", "docs/x", "docs/x", false},
      {"./docs/x", "docs/x", "docs/x", false},
      {"docs/", "docs/", "docs", true},
      {"/docs//", "docs//", "docs", true},
      // Only a leading "." component goes; the rest is the server's to judge.
      {".hidden", ".hidden", ".hidden", false},
      {"..", "..", "..", false},
      {"docs/./x", "docs/./x", "docs/./x", false},
      {"a//b", "a//b", "a//b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.Word + "]");
    EXPECT_EQ(RemotePath(c.Word), c.Path);
    EXPECT_EQ(RemoteDir(c.Word), c.Dir);
    EXPECT_EQ(NamesRemoteDir(c.Word), c.NamesDir);
  }
}

TEST(CliRemotePaths, SplitAndJoin) {
  const struct {
    std::string Path;
    std::string Parent;
    std::string Name;
  } splits[] = {
      {"x", "", "x"},           {"docs/x", "docs", "x"},  {"a/b/c", "a/b", "c"},
      {"docs//x", "docs", "x"}, {"docs\\x", "docs", "x"}, {"docs/", "docs", ""},
  };
  for (const auto& c : splits) {
    const TRemoteSplit split = SplitRemote(c.Path);
    EXPECT_EQ(split.Parent, c.Parent) << c.Path;
    EXPECT_EQ(split.Name, c.Name) << c.Path;
  }
  EXPECT_EQ(JoinRemote("", "a.txt"), "a.txt");
  EXPECT_EQ(JoinRemote("docs", "a.txt"), "docs/a.txt");
  EXPECT_EQ(JoinRemote("docs//", "a.txt"), "docs/a.txt");
  EXPECT_EQ(NamePart("/home/me/a.txt"), "a.txt");
  EXPECT_EQ(NamePart("dir\\a.txt"), "a.txt");
  EXPECT_EQ(NamePart("a.txt"), "a.txt");
}

TEST(CliRemotePaths, UploadTargetLikeCpAndScp) {
  const struct {
    std::string Target;
    bool TargetIsDir; // what the server said
    std::string Path;
  } cases[] = {
      // No target, or the root in any form: the file's own name in the root.
      {"", false, "a.bin"},
      {"/", false, "a.bin"},
      {".", false, "a.bin"},
      // A trailing "/" says directory without asking.
      {"demo/", false, "demo/a.bin"},
      {"/demo/sub/", false, "demo/sub/a.bin"},
      // An existing directory without the "/".
      {"demo", true, "demo/a.bin"},
      {"/docs/sub", true, "docs/sub/a.bin"},
      // Otherwise the word is the file's path, as typed but for a leading "/".
      {"demo", false, "demo"},
      {"/docs/new.bin", false, "docs/new.bin"},
      {"docs/new.bin", false, "docs/new.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadTarget("/home/me/a.bin", c.Target, c.TargetIsDir), c.Path)
        << "[" << c.Target << "] " << c.TargetIsDir;
  }
  EXPECT_EQ(UploadTarget("a.bin", "", false), "a.bin");
}

TEST(CliRemotePaths, DownloadTargetIntoALocalDirectory) {
  const struct {
    std::string Remote;
    std::string Local;
    bool LocalIsDir; // what the local file system says
    std::string Path;
  } cases[] = {
      {"docs/a.bin", "local.bin", false, "local.bin"},
      {"docs/a.bin", "/tmp/in", true, "/tmp/in/a.bin"},
      {"/docs/a.bin", "/tmp/in/", true, "/tmp/in/a.bin"},
      {"a.bin", ".", true, "./a.bin"},
      // A trailing "/" means a directory even where there is none; the open then fails
      // instead of writing a file called "in".
      {"docs/a.bin", "in/", false, "in/a.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadTarget(c.Remote, c.Local, c.LocalIsDir), c.Path)
        << c.Remote << " " << c.Local << " " << c.LocalIsDir;
  }
}

TEST(CliRemotePaths, TheServerInFrontOfAPathAsScpWritesIt) {
  const auto isProfile = [](std::string_view AName) { return AName == "work" || AName == "w2"; };
  const struct {
    std::string Word;
    bool Remote;
    std::string Profile, User, Host;
    int Port; // 0: none
    std::string Path, Error;
  } cases[] = {
      {"work:docs/a.txt", true, "work", "", "", 0, "docs/a.txt", ""},
      {"work:", true, "work", "", "", 0, "", ""},
      {"bob@work:x", true, "work", "bob", "", 0, "x", ""},
      {"files.example.org:x", true, "", "", "files.example.org", 0, "x", ""},
      {"alice@127.0.0.1:", true, "", "alice", "127.0.0.1", 0, "", ""},
      {"h:9000:docs/", true, "", "", "h", 9000, "docs/", ""},
      {"work:9000:x", true, "", "", "work", 9000, "x", ""}, // a port names a host
      {"h:123", true, "", "", "h", 0, "123", ""},           // digits alone are a path
      {"[::1]:9000:docs", true, "", "", "::1", 9000, "docs", ""},
      {"bob@[::1]:x", true, "", "bob", "::1", 0, "x", ""},
      {"./a:b", false, "", "", "", 0, "./a:b", ""},
      {"/abs/a:b", false, "", "", "", 0, "/abs/a:b", ""},
      {"dir/a:b", false, "", "", "", 0, "dir/a:b", ""},
      {"plain", false, "", "", "", 0, "plain", ""},
      {"[x", false, "", "", "", 0, "[x", ""},
      {"h:0:x", false, "", "", "", 0, "", "\"h:0:x\": 0 is not a port from 1 to 65535"},
      {":x", false, "", "", "", 0, "", "\":x\" names no server before its \":\""},
      {"u@[::1", false, "", "", "", 0, "", "\"u@[::1\" holds no server address like [::1]:path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    const TRemoteWord word = SplitRemoteWord(c.Word, isProfile);
    EXPECT_EQ(word.Error, c.Error);
    if (!c.Error.empty()) {
      continue;
    }
    EXPECT_EQ(word.Remote, c.Remote);
    EXPECT_EQ(word.Profile, c.Profile);
    EXPECT_EQ(word.User, c.User);
    EXPECT_EQ(word.Host, c.Host);
    EXPECT_EQ(word.Port.value_or(0), c.Port);
    EXPECT_EQ(word.Path, c.Path);
  }
}

TEST(CliListing, ControlCharactersShownAsQuestionMarksOnATerminalOnly) {
  const struct {
    std::string Name;
    std::string Safe;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"evil\x1b[2J.txt", "evil?[2J.txt"},
      {"a\nb\rc\td", "a?b?c?d"},
      {std::string("nul\0x", 5), "nul?x"},
      {"del\x7f", "del?"},
      // C1 controls in UTF-8 (U+009B is a CSI on many terminals); the letters around them
      // and the rest of Unicode stay.
      {"\xc2\x9b"
       "31m",
       "?31m"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      // Characters that change how a line reads: bidirectional controls ("invoice" U+202E
      // "fdp.exe" shows as "invoiceexe.pdf"), zero-width ones, and the separators of lines.
      {"invoice\xe2\x80\xae"
       "fdp.exe",
       "invoice?fdp.exe"},
      {"a\xe2\x80\x8b"
       "b\xe2\x80\x8d"
       "c\xef\xbb\xbf",
       "a?b?c?"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f\xe2\x80\xa8", "?x????"},
      // Their neighbours stay: an en dash, a dagger, U+2070.
      {"\xe2\x80\x93\xe2\x80\xa0\xe2\x81\xb0", "\xe2\x80\x93\xe2\x80\xa0\xe2\x81\xb0"},
      // Not UTF-8: a raw C1 byte, a stray continuation, an overlong "/", a surrogate, a cut
      // sequence, a code point beyond U+10FFFF: one "?" per byte.
      {"\x9b"
       "1m",
       "?1m"},
      {"\x80x", "?x"},
      {"\xc0\xaf", "??"},
      {"\xed\xa0\x80", "???"},
      {"\xe6\x97", "??"},
      {"\xf4\x90\x80\x80", "????"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalSafe(c.Name), c.Safe) << c.Name;
    EXPECT_EQ(ListingLine(c.Name, false, true), c.Safe) << c.Name;
    EXPECT_EQ(ListingLine(c.Name, false, false), c.Name) << c.Name;
  }
  // A file entry: the name is made safe, the separator between name and size is ours.
  EXPECT_EQ(ListingLine("evil\x1b]0;x\x07=12", true, true), "evil?]0;x?\t12");
  EXPECT_EQ(ListingLine("evil\x1b]0;x\x07=12", true, false), "evil\x1b]0;x\x07\t12");
  EXPECT_EQ(ListingLine("x=y.txt=300000", true, true), "x=y.txt\t300000");
}

} // namespace
} // namespace ostrell::cli

namespace ostrell::cli {
namespace {

TEST(CliListing, FoldersAndFilesTogetherWithTypeAndSizeInBytesOrHumanUnits) {
  const std::vector<TListEntry> entries = {{"zeta.txt", false, 1536},
                                           {"alpha", true, -1},
                                           {"big.iso", false, 3221225472},
                                           {"e", false, 0}};
  EXPECT_EQ(ListingLines(entries, false, false, false),
            (std::vector<std::string>{"alpha/", "big.iso", "e", "zeta.txt"}));
  EXPECT_EQ(ListingLines(entries, true, false, false),
            (std::vector<std::string>{"d           -  alpha/", "-  3221225472  big.iso",
                                      "-           0  e", "-        1536  zeta.txt"}));
  EXPECT_EQ(ListingLines(entries, true, true, false),
            (std::vector<std::string>{"d        -  alpha/", "-  3.0 GiB  big.iso", "-      0 B  e",
                                      "-  1.5 KiB  zeta.txt"}));
  // On a terminal a name cannot move the cursor; into a pipe it passes as it is.
  EXPECT_EQ(ListingLines({{"a\x1b[2Jb", true, -1}}, false, false, true),
            (std::vector<std::string>{"a?[2Jb/"}));
  EXPECT_EQ(ListingLines({{"a\x1b[2Jb", true, -1}}, false, false, false),
            (std::vector<std::string>{"a\x1b[2Jb/"}));
}

TEST(CliListing, JsonIsUtf8WithTheBytesOfANameThatIsNot) {
  const struct {
    std::string Bytes;
    std::string Base64;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64(v.Bytes), v.Base64) << v.Base64;
  }
  EXPECT_EQ(Utf8OrReplacement("caf\xe9"), "caf\xef\xbf\xbd");
  EXPECT_EQ(Utf8OrReplacement("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(ListingJson("d", {{"caf\xe9", false, 5}, {"ok", true, -1}}),
            "{\"entries\":[{\"name\":\"caf\xef\xbf\xbd\",\"name_base64\":\"Y2Fm6Q==\",\"size\":5,"
            "\"type\":\"file\"},{\"name\":\"ok\",\"type\":\"dir\"}],\"path\":\"d\"}");
}

} // namespace
} // namespace ostrell::cli
