/*
 * Checks how a command line for ostrell-cli becomes options, an error text or a request for help,
 * and how the password is found. The argument tests are mostly tables whose rows go through
 * ParseArguments: Joined names the failing row in the output, and Describe flattens options into
 * one string so that two sets can be compared at once. The password tests use a fixture that makes
 * a temporary directory, writes password files into it and removes it again. ResolvePassword gets
 * the environment value and the prompt as arguments, so these tests set no real variable and need
 * no terminal. Error texts are compared to the letter, so a change of wording has to be made here
 * as well.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ostrell::cli {
namespace {

// ---- Arguments -----------------------------------------------------------------------------

std::string Describe(const TCliOptions& AOptions) {
  // Works as the equality test for options: both sides are turned into text, and a failed
  // comparison then prints both in readable form. A field that is not written here is not
  // compared, so a new option has to be added to this text before the table of valid lines can
  // check it.
  std::string text = std::string(CommandName(AOptions.Command)) + " [";
  for (const std::string& word : AOptions.Words) {
    // The mark after a word, rather than between words, keeps an empty word apart from no word:
    // {""} gives "[|]" and {} gives "[]".
    text += word + "|";
  }
  // value_or keeps a password file that was not given readable as "(none)"; the numbers and flags
  // go through to_string, so a flag shows as 0 or 1.
  text += "] server=" + AOptions.Transfer.Server +
          " port=" + std::to_string(AOptions.Transfer.Port) +
          " user=" + AOptions.Transfer.UserName +
          " packet=" + std::to_string(AOptions.Transfer.PacketSize) +
          " attempts=" + std::to_string(AOptions.Transfer.AttemptCount) +
          " interval=" + std::to_string(AOptions.Transfer.AttemptIntervalMS) +
          " connect=" + std::to_string(AOptions.Transfer.ConnectTimeoutMS) +
          " read=" + std::to_string(AOptions.Transfer.ReadTimeoutMS) +
          " quiet=" + std::to_string(AOptions.Quiet) +
          " recursive=" + std::to_string(AOptions.Recursive) +
          " parallel=" + std::to_string(AOptions.Parallel) +
          " skip=" + std::to_string(AOptions.SkipExisting) +
          " pwfile=" + AOptions.PasswordFile.value_or("(none)") +
          " tls=" + std::to_string(AOptions.Tls) + " cacert=" + AOptions.CaFile +
          " pin=" + AOptions.PinSha256;
  return text;
}

std::string Joined(const std::vector<std::string>& AArgs) {
  std::string line;
  for (const std::string& arg : AArgs) {
    // The brackets make empty arguments and blanks visible in a failure message: {"--port", " 80"}
    // gives "[--port] [ 80] ".
    line += "[" + arg + "] ";
  }
  return line;
}

TEST(CliArguments, ValidLinesGiveTheirOptions) {
  // Expected options are the defaults, user "u", with the changes a case makes.
  const struct {
    std::vector<std::string> Args;
    // A row states only its difference from the common expectation. The function gets the expected
    // options after the user name is set, so it can also replace that name.
    std::function<void(TCliOptions&)> Change;
  } cases[] = {
      {{"--user", "u", "ls", "/"},
       [](TCliOptions& o) {
         o.Command = TCommand::Ls;
         // The directory is the only word left: the command's name goes into Command and is not
         // repeated in Words.
         o.Words = {"/"};
       }},
      // Without a directory ls and dirs mean the root.
      {{"--user", "u", "ls"}, [](TCliOptions& o) { o.Command = TCommand::Ls; }},
      {{"dirs", "--user", "u"}, [](TCliOptions& o) { o.Command = TCommand::Dirs; }},
      {{"--server",
        "files.example",
        "--port",
        "9000",
        "--user",
        "alice",
        "--packet-size",
        "1",
        "--attempts",
        "1",
        "--interval-ms",
        "65535",
        "--password-file",
        "pw.txt",
        "--connect-timeout-ms",
        "1",
        "--read-timeout-ms",
        "86400000",
        "-q",
        "upload",
        "a.bin"},
       [](TCliOptions& o) {
         // Command is not set in this row or in the other upload rows, so they rely on upload
         // being the command that a fresh TCliOptions starts with.
         o.Transfer.Server = "files.example";
         o.Transfer.Port = 9000;
         o.Transfer.UserName = "alice";
         o.Transfer.PacketSize = 1;
         o.Transfer.AttemptCount = 1;
         // 0xFFFF is the 65535 of the argument, the upper end of the interval's range. This row
         // and the next put several numbers at their limits, such as packet size 1 here and
         // 16777216 there.
         o.Transfer.AttemptIntervalMS = 0xFFFF;
         o.PasswordFile = "pw.txt";
         o.Transfer.ConnectTimeoutMS = 1;
         o.Transfer.ReadTimeoutMS = 86400000;
         o.Quiet = true;
         o.Words = {"a.bin"};
       }},
      // Options between and after the words, with "=".
      {{"upload", "a.bin", "--user=bob", "docs/a.bin", "--port=65535", "--packet-size=16777216",
        "--attempts=65535", "--interval-ms=0", "--connect-timeout-ms=86400000",
        "--read-timeout-ms=5", "--quiet"},
       [](TCliOptions& o) {
         o.Transfer.UserName = "bob";
         // The words keep the order in which they were typed, although an option stands between
         // them.
         o.Words = {"a.bin", "docs/a.bin"};
         o.Transfer.Port = 65535;
         o.Transfer.PacketSize = 16777216;
         o.Transfer.AttemptCount = 65535;
         o.Transfer.AttemptIntervalMS = 0;
         o.Transfer.ConnectTimeoutMS = 86400000;
         o.Transfer.ReadTimeoutMS = 5;
         o.Quiet = true;
       }},
      // Without a target a download goes into the current directory, as sftp's get.
      {{"--user", "u", "download", "docs/a.bin"},
       [](TCliOptions& o) {
         o.Command = TCommand::Download;
         // The parser fills in the ".", so code that uses a parsed download finds a target as the
         // last word even when none was typed.
         o.Words = {"docs/a.bin", "."};
       }},
      {{"download", "--user", "u", "docs/a.bin", "local.bin", "--port", "1"},
       [](TCliOptions& o) {
         o.Command = TCommand::Download;
         o.Words = {"docs/a.bin", "local.bin"};
         o.Transfer.Port = 1;
       }},
      // Several sources, trees and their options, in any place.
      {{"--user", "u", "upload", "a", "b", "docs/"},
       [](TCliOptions& o) {
         // Sources and target stay together in one list; the parser does not split them. With
         // three words the last one is the target.
         o.Words = {"a", "b", "docs/"};
       }},
      {{"--user", "u", "upload", "-r", "-j", "16", "photos", "--skip-existing", "x", "backup"},
       [](TCliOptions& o) {
         o.Recursive = true;
         o.Parallel = 16;
         o.SkipExisting = true;
         // "-j" takes the following "16" as its value, while "--skip-existing" takes none, so the
         // "x" after it remains a word.
         o.Words = {"photos", "x", "backup"};
       }},
      // A CA file or a pinned key means TLS.
      {{"--user", "u", "--tls", "ls"},
       [](TCliOptions& o) {
         o.Command = TCommand::Ls;
         o.Tls = true;
       }},
      {{"--user", "u", "--cacert", "ca.pem", "ls"},
       [](TCliOptions& o) {
         o.Command = TCommand::Ls;
         // Tls is expected although "--tls" is not on the line: the CA file alone turns it on, and
         // the pinned key in the next row does the same.
         o.Tls = true;
         o.CaFile = "ca.pem";
       }},
      {{"--user", "u", "--pin-sha256", std::string(64, 'A'), "ls"},
       [](TCliOptions& o) {
         o.Command = TCommand::Ls;
         o.Tls = true;
         // The digits are kept as typed, here in upper case; the parser does not fold them to
         // lower case.
         o.PinSha256 = std::string(64, 'A');
       }},
      {{"--user", "u", "upload", "--recursive", "photos"},
       [](TCliOptions& o) {
         o.Recursive = true;
         o.Words = {"photos"};
       }},
      {{"--user", "u", "upload", "-r", "-j", "64", "-j", "auto", "photos"},
       [](TCliOptions& o) {
         o.Recursive = true;
         // "auto" becomes the constant CIAutoParallel and, as the later value, replaces the 64
         // before it.
         o.Parallel = CIAutoParallel;
         o.Words = {"photos"};
       }},
      {{"--user", "u", "upload", "-r", "--parallel=64", "photos"},
       [](TCliOptions& o) {
         o.Recursive = true;
         o.Parallel = 64;
         o.Words = {"photos"};
       }},
      // With -r a download may name directories, the root among them.
      {{"--user", "u", "download", "-rq", "--parallel=1", "docs/", "/", "here"},
       [](TCliOptions& o) {
         o.Command = TCommand::Download;
         o.Recursive = true;
         o.Quiet = true;
         o.Parallel = 1;
         // "-rq" sets two flags from one argument. The same "docs/" and "/" without -r are usage
         // errors in the table of mistakes, so the directory check has to depend on Recursive.
         o.Words = {"docs/", "/", "here"};
       }},
      // A leading zero is still a decimal number.
      {{"--user", "u", "--port", "080", "dirs", ""},
       [](TCliOptions& o) {
         o.Command = TCommand::Dirs;
         // An empty word that was typed is kept as a word and is not treated as if it were absent.
         o.Words = {""};
         // "080" is read in base ten. A conversion that took the base from the leading zero would
         // see octal, where 8 is not a digit.
         o.Transfer.Port = 80;
       }},
      {{"--user", "u", "mkdir", "docs", "new"},
       [](TCliOptions& o) {
         o.Command = TCommand::Mkdir;
         o.Words = {"docs", "new"};
       }},
      {{"--user", "u", "rmdir", "docs", "old"},
       [](TCliOptions& o) {
         o.Command = TCommand::Rmdir;
         o.Words = {"docs", "old"};
       }},
      // "--" lets names that look like options through; "-" alone is a word anyway; a word
      // that is a command's name is only a word after the command.
      {{"--user", "u", "rm", "docs", "-", "ls", "--", "-x.txt", "--port", "--help", "-q"},
       [](TCliOptions& o) {
         o.Command = TCommand::Rm;
         // The "--" itself is dropped and the rest is taken literally, so "--port" needs no value
         // here, "--help" asks for no help and "-q" does not set Quiet.
         o.Words = {"docs", "-", "ls", "-x.txt", "--port", "--help", "-q"};
       }},
      // The last of a repeated option counts.
      {{"--user", "u", "--user", "v", "--port=1", "ls", "d", "--port", "2"},
       [](TCliOptions& o) {
         // This replaces the "u" that the loop set. The port likewise ends as 2, with the first
         // value before the command and the second after it.
         o.Transfer.UserName = "v";
         o.Transfer.Port = 2;
         o.Command = TCommand::Ls;
         o.Words = {"d"};
       }},
  };
  for (const auto& c : cases) {
    // The trace adds the command line to failures inside this pass of the loop, as the rows have
    // no names of their own.
    SCOPED_TRACE(Joined(c.Args));
    const TParseResult result = ParseArguments(c.Args);
    // EXPECT instead of ASSERT lets the remaining rows run after a failure; the parser's own error
    // text is added to the message.
    EXPECT_EQ(result.Outcome, TParseOutcome::Run) << result.Error;
    TCliOptions expected;
    // The user has to be set before Change runs, or the rows with "alice", "bob" and "v" would
    // lose their names again.
    expected.Transfer.UserName = "u";
    c.Change(expected);
    EXPECT_EQ(Describe(result.Options), Describe(expected));
  }
}

TEST(CliArguments, EachMistakeIsNamedInOneLine) {
  // Some rows fix details that are easy to lose. "-j 0" is reported under the long name
  // "--parallel", and "-qx" names just "-x", the part that is unknown. "--po" is not taken as
  // short for "--port". "--attempts -1" takes "-1" as the value although it starts with a dash,
  // and the 23-digit number has to fail the range check instead of wrapping round to a small one.
  const struct {
    std::vector<std::string> Args;
    // The expected text holds typed line breaks unchanged. Replacing them is left to
    // UsageErrorText, so the parser's Error is not yet fit for a terminal by itself.
    std::string Error;
  } cases[] = {
      {{"--user", "u"}, "no command given"},
      {{"--user", "u", "cp", "a", "b"}, "unknown command \"cp\""},
      {{"--user", "u", "upload"}, "upload takes: upload [-r] SOURCE... [TARGET]"},
      {{"--user", "u", "upload", "-r"}, "upload takes: upload [-r] SOURCE... [TARGET]"},
      {{"--user", "u", "download"}, "download takes: download [-r] SOURCE... [TARGET]"},
      {{"--user", "u", "ls", "a", "b"}, "ls takes: ls [-l] [-h] [PATH]"},
      {{"--user", "u", "dirs", "a", "b"}, "dirs takes: dirs [PATH]"},
      {{"--user", "u", "mkdir"}, "mkdir takes: mkdir [-p] PATH..."},
      {{"--user", "u", "rmdir"}, "rmdir takes: rmdir PATH..."},
      {{"--user", "u", "rm", "-rf"}, "rm takes: rm [-r] [-f] PATH..."},
      // A download needs a file to fetch: the root and a trailing "/" name directories.
      {{"--user", "u", "download", "docs/", "x"},
       "download takes a server file, not the directory \"docs/\""},
      {{"--user", "u", "download", "/", "x"},
       "download takes a server file, not the directory \"/\""},
      {{"--user", "u", "download", ".", "x"},
       "download takes a server file, not the directory \".\""},
      {{"--user", "u", "download", "a", "docs/", "x"},
       "download takes a server file, not the directory \"docs/\""},
      {{"--user", "u", "--pin-sha256", "abc", "ls"},
       "--pin-sha256: \"abc\" is not 64 hexadecimal digits"},
      {{"--user", "u", "--pin-sha256", std::string(63, 'a') + "g", "ls"},
       "--pin-sha256: \"" + std::string(63, 'a') + "g\" is not 64 hexadecimal digits"},
      {{"--user", "u", "-j", "0", "upload", "a", "b", "c"},
       "--parallel: \"0\" is not auto or a number from 1 to 64"},
      {{"--user", "u", "--parallel=65", "upload", "a", "b", "c"},
       "--parallel: \"65\" is not auto or a number from 1 to 64"},
      {{"--user", "u", "--parallel=Auto", "upload", "a", "b", "c"},
       "--parallel: \"Auto\" is not auto or a number from 1 to 64"},
      // Ranges, and numbers written only as plain decimal digits.
      {{"--user", "u", "--port", "0", "ls"}, "--port: \"0\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port=65536", "ls"}, "--port: \"65536\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port", "80x", "ls"}, "--port: \"80x\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port", "+80", "ls"}, "--port: \"+80\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port", " 80", "ls"}, "--port: \" 80\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port", "0x50", "ls"}, "--port: \"0x50\" is not a number from 1 to 65535"},
      {{"--user", "u", "--port=", "ls"}, "--port: \"\" is not a number from 1 to 65535"},
      {{"--user", "u", "--packet-size", "0", "ls"},
       "--packet-size: \"0\" is not a number from 1 to 16777216"},
      {{"--user", "u", "--packet-size", "16777217", "ls"},
       "--packet-size: \"16777217\" is not a number from 1 to 16777216"},
      {{"--user", "u", "--attempts", "-1", "ls"},
       "--attempts: \"-1\" is not a number from 1 to 65535"},
      {{"--user", "u", "--attempts", "99999999999999999999999", "ls"},
       "--attempts: \"99999999999999999999999\" is not a number from 1 to 65535"},
      {{"--user", "u", "--interval-ms", "65536", "ls"},
       "--interval-ms: \"65536\" is not a number from 0 to 65535"},
      {{"--user", "u", "--connect-timeout-ms", "0", "ls"},
       "--connect-timeout-ms: \"0\" is not a number from 1 to 86400000"},
      {{"--user", "u", "--read-timeout-ms=86400001", "ls"},
       "--read-timeout-ms: \"86400001\" is not a number from 1 to 86400000"},
      {{"--user", "u", "--read-timeout-ms", "1e3", "ls"},
       "--read-timeout-ms: \"1e3\" is not a number from 1 to 86400000"},
      // Every value of a repeated option is checked, not only the one that counts.
      {{"--user", "u", "--port", "0", "--port", "1", "ls"},
       "--port: \"0\" is not a number from 1 to 65535"},
      // Unknown options by name only: what follows "=" may be a secret.
      {{"--user", "u", "--password", "secret", "ls"}, "unknown option \"--password\""},
      {{"--user", "u", "--password=secret", "ls"}, "unknown option \"--password\""},
      {{"--user", "u", "-x", "ls"}, "unknown option \"-x\""},
      {{"--user", "u", "-qx", "ls"}, "unknown option \"-x\""},
      {{"--user", "u", "--po", "1", "ls"}, "unknown option \"--po\""},
      {{"--user", "u", "ls", "/", "--port"}, "--port needs a value"},
      // An empty value is a mistake, not the default; "--user=" does not take the next word.
      {{"--user=", "ls", "/"}, "--user: the value is empty"},
      {{"--user", "", "ls", "/"}, "--user: the value is empty"},
      {{"--server=", "--user", "u", "ls"}, "--server: the value is empty"},
      {{"--user", "u", "--password-file=", "ls"}, "--password-file: the value is empty"},
      // A server path with a line break would forge request lines of its own.
      {{"--user", "u", "rm", "sub", "x\rItem=y"},
       "\"x\rItem=y\" holds a line break, which a request cannot carry"},
      {{"--user", "u", "upload", "x", "sub\nFileName=keep2/name"},
       "\"sub\nFileName=keep2/name\" holds a line break, which a request cannot carry"},
      {{"--user", "u", "mkdir", "", "bad\nname"},
       "\"bad\nname\" holds a line break, which a request cannot carry"},
      {{"--user", "u", "--max-plan-mib", "0", "ls"},
       "--max-plan-mib: \"0\" is not a number from 1 to 1048576"},
      // An unknown option goes first: it may be the misspelt one that the rest depends on.
      {{"--usr", "u", "ls"}, "unknown option \"--usr\""},
      {{"--port", "0", "--bogus", "ls"}, "unknown option \"--bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    const TParseResult result = ParseArguments(c.Args);
    // A row with several mistakes still expects one error. For "--port 0 --bogus ls" that is the
    // unknown option, although the bad port stands before it.
    EXPECT_EQ(result.Outcome, TParseOutcome::UsageError);
    EXPECT_EQ(result.Error, c.Error);
  }
}

TEST(CliArguments, OneSourceWithoutRecursionIsTheSingleFileTransferOfBefore) {
  const struct {
    std::vector<std::string> Words;
    // Expected to be true when there is no -r and just one source. Two words are a source and its
    // target, so "upload a docs/b" is single, while the third word in "upload a b docs/" makes two
    // sources.
    bool Single;
  } cases[] = {
      {{"upload", "a"}, true},
      {{"upload", "a", "docs/b"}, true},
      {{"upload", "a", "b", "docs/"}, false},
      {{"upload", "-r", "a"}, false},
      {{"upload", "-r", "a", "docs"}, false},
      {{"download", "docs/a", "b"}, true},
      {{"download", "docs/a", "docs/b", "here"}, false},
      {{"download", "-r", "docs", "here"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--user", "u"};
    // The user option goes in front of the row's words, which leaves the command and its arguments
    // in their order.
    args.insert(args.end(), c.Words.begin(), c.Words.end());
    SCOPED_TRACE(Joined(args));
    const TParseResult result = ParseArguments(args);
    // ASSERT stops the test here, because the options of a line that failed to parse would say
    // nothing about IsSingleTransfer.
    ASSERT_EQ(result.Outcome, TParseOutcome::Run) << result.Error;
    EXPECT_EQ(IsSingleTransfer(result.Options), c.Single);
  }
}

TEST(CliArguments, HelpWinsOverEverythingElse) {
  // The rows mix a help request with mistakes that would otherwise be errors: an unknown option, a
  // port out of range, an empty user and a missing value. So the parser may not return at the
  // first mistake before it has looked for help. "ls" appears with "--help" but not with "-h",
  // since after ls the short form is an option of that command.
  const std::vector<std::vector<std::string>> lines = {{"-h"},
                                                       {"--help"},
                                                       {"ls", "--help"},
                                                       {"--bogus", "-h"},
                                                       {"--port", "0", "--help"},
                                                       {"--user=", "-h"},
                                                       {"--help", "ls", "--port"},
                                                       {"-qh"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(Joined(args));
    EXPECT_EQ(ParseArguments(args).Outcome, TParseOutcome::Help);
  }
  // After "--" it is a word like any other.
  EXPECT_EQ(ParseArguments({"--user", "u", "rm", "d", "--", "--help"}).Outcome, TParseOutcome::Run);
  // An empty command line has an outcome of its own and is not reported as "no command given";
  // that error needs at least one argument, as in "--user u".
  EXPECT_EQ(ParseArguments({}).Outcome, TParseOutcome::ShortUsage);
}

TEST(CliArguments, UsageTextsStayShortAndOnTheirLines) {
  // Counts line ends, not pieces of text, so a last line without '\n' would not be counted.
  const auto lines = [](const std::string& AText) {
    return std::count(AText.begin(), AText.end(), '\n');
  };
  // The function adds the program's name in front and a hint line behind; the error passed in has
  // neither.
  EXPECT_EQ(UsageErrorText("no command given"),
            "ostrell-cli: no command given\nTry 'ostrell-cli --help'.\n");
  // A typed name with a line break or an escape sequence cannot add a line or move the
  // cursor.
  const TParseResult typed = ParseArguments({"--user", "u", "--a\nb\x1b[2J", "ls"});
  // The line break and the escape byte become one '?' each. The "[2J" stays, as without the escape
  // byte it is plain text that a terminal just shows.
  EXPECT_EQ(UsageErrorText(typed.Error),
            "ostrell-cli: unknown option \"--a?b?[2J\"\nTry 'ostrell-cli --help'.\n");
  const std::string shortUsage = ShortUsageText();
  EXPECT_LE(lines(shortUsage), 3);
  EXPECT_NE(shortUsage.find("Try 'ostrell-cli --help'."), std::string::npos);
}

TEST(CliArguments, HelpShowsEachOptionWithItsRangeAndTheExitStatuses) {
  const std::string help = HelpText();
  // Literals without a comma between them join into one expected text. An entry of two source
  // lines therefore also fixes where the help breaks the line and how far the next one is
  // indented. The "ls" entry has no '\n' at its end, so more text may follow it on that line.
  for (const std::string line : {
           "  --port N                 server port, 1-65535 (default 8999)\n",
           "  --connect-timeout D      connect time-out: 500ms, 30s, 2m, or seconds\n"
           "                           (default 1m)\n",
           "  --read-timeout D         read time-out: 500ms, 30s, 2m, or seconds (default\n"
           "                           1m)\n",
           "  -q, --quiet              print only errors\n",
           "  -j, --parallel N         files moved at the same time: auto (more sessions\n"
           "                           when round trips are long), or 1-64 (default auto)\n",
           "  upload [-r] SOURCE... [TARGET]\n",
           "  download [-r] SOURCE... [TARGET]\n",
           "  --help                   show this text\n",
           "  ls [-l] [-h] [PATH]      list the server directory PATH",
           "Exit status:\n  0    done\n  1    other failure\n  2    usage\n",
           "  3    server unreachable\n  4    login refused\n  5    refused by the server\n"
           "  6    local file problem\n"
           "  7    network or protocol failure after the last attempt\n"
           "  8    server not trusted (its certificate, host name or key)\n"
           "  130  interrupted\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  // Every line fits an 80-column terminal without wrapping.
  size_t start = 0;
  // The '\n' is not part of the measured length, so the longest line allowed has 79 characters.
  // The search for the next end begins at start, which the body has already moved past the last
  // one; without that step the loop would find the same line end for ever.
  for (size_t end = help.find('\n'); end != std::string::npos; end = help.find('\n', start)) {
    EXPECT_LT(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

TEST(CliArguments, TimeOutsTakeUnitsAndABareNumberIsSeconds) {
  const struct {
    std::string Text;
    // Empty means that the text is refused. The upper limit is one day and is included: "24h" is
    // 86400000, while "1441m" would be 86460000 and "86400001ms" is one too many. Zero is refused
    // with or without a unit, and units count in lower case only, so "30S" fails.
    std::optional<uint64_t> MS;
  } cases[] = {
      {"500ms", 500},    {"30s", 30000}, {"2m", 120000}, {"30", 30000},      {"1h", 3600000},
      {"24h", 86400000}, {"1ms", 1},     {"0", {}},      {"0ms", {}},        {"25h", {}},
      {"1441m", {}},     {"1.5s", {}},   {"s", {}},      {"", {}},           {"30 s", {}},
      {"30S", {}},       {"-1s", {}},    {"30sec", {}},  {"86400001ms", {}}, {"0x10", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationMS(c.Text), c.MS) << c.Text;
  }
  const TParseResult parsed =
      ParseArguments({"--user", "u", "--connect-timeout", "500ms", "--read-timeout=2m", "ls"});
  ASSERT_EQ(parsed.Outcome, TParseOutcome::Run) << parsed.Error;
  // These are the fields that "--connect-timeout-ms" and "--read-timeout-ms" set as well. The two
  // spellings differ in the unit of a bare number: 30 means 30 seconds in "--read-timeout" but 30
  // milliseconds in "--read-timeout-ms".
  EXPECT_EQ(parsed.Options.Transfer.ConnectTimeoutMS, 500u);
  EXPECT_EQ(parsed.Options.Transfer.ReadTimeoutMS, 120000u);
  EXPECT_EQ(ParseArguments({"--user", "u", "--read-timeout", "1.5s", "ls"}).Error,
            "--read-timeout: \"1.5s\" is not a duration like 30s, 500ms or 2m (1ms to 24h)");
  // Like help, a request for the version wins over a bad value elsewhere on the line.
  EXPECT_EQ(ParseArguments({"--version", "--port", "0"}).Outcome, TParseOutcome::Version);
  // After ls an "h" is an option of the command, also when joined to "-l", so the line runs. It
  // also shows that a line without "--user" can be valid. After upload, as the next check shows,
  // "-h" still asks for help.
  EXPECT_EQ(ParseArguments({"ls", "-lh"}).Outcome, TParseOutcome::Run);
  EXPECT_EQ(ParseArguments({"--user", "u", "upload", "-h", "x"}).Outcome, TParseOutcome::Help);
}

TEST(CliArguments, ServerLabelKeepsIpv6Readable) {
  TCliOptions options;
  // Untouched options already name a full server, the local machine at port 8999.
  EXPECT_EQ(ServerLabel(options), "127.0.0.1:8999");
  options.Transfer.Server = "::1";
  options.Transfer.Port = 9000;
  // The brackets separate the address from the port; "::1:9000" without them could be read as an
  // address alone.
  EXPECT_EQ(ServerLabel(options), "[::1]:9000");
}

// ---- The password --------------------------------------------------------------------------

class CliPassword : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string that ends with them and
    // not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrell-pw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only after the directory exists; a failed ASSERT above leaves FDir empty, and TearDown
    // then has no directory name to remove.
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string File(const std::string& AContent, mode_t AMode = 0600) {
    // The counter gives a new name on each call, so a test can hold several files without one
    // overwriting another.
    const std::string name = (FDir / ("pw" + std::to_string(FCount++))).string();
    // The temporary stream is destroyed at the end of this statement, which writes the content out
    // and closes the file before anyone reads it. The mode is changed afterwards, so a mode
    // without write permission such as 0400 does not hinder the writing. Binary mode keeps "\r\n"
    // as it is, which the line end cases need.
    std::ofstream(name, std::ios::binary) << AContent;
    ::chmod(name.c_str(), AMode);
    return name;
  }

  std::filesystem::path FDir;
  int FCount = 0;
};

TEST_F(CliPassword, FileFirstLineWithoutItsLineEnd) {
  // The password ends at the first '\n' or '\r', so "\r\n" leaves no stray '\r' behind. Blanks
  // before the line end belong to the password. An empty file or an empty first line gives an
  // empty password, which is a result and not an error.
  const struct {
    std::string Content;
    std::string Password;
  } cases[] = {
      {"secret\nsecond line\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\rold mac", "secret"},
      {"secret", "secret"},
      {"with blanks  \n", "with blanks  "},
      {"", ""},
      {"\nsecret", ""},
      // Longer than one read of the file.
      {std::string(700, 'p') + "\nq", std::string(700, 'p')},
  };
  for (const auto& c : cases) {
    const TPasswordResult result = ResolvePassword(File(c.Content), {});
    // Needed before the next line, as reading an optional that holds nothing is undefined.
    ASSERT_TRUE(result.Password.has_value()) << result.Error;
    EXPECT_EQ(*result.Password, c.Password);
    EXPECT_EQ(result.Warning, "");
    EXPECT_EQ(result.Error, "");
  }
}

TEST_F(CliPassword, FileReadableByOthersIsUsedWithAWarning) {
  const struct {
    mode_t Mode;
    // The read bits of group and others decide, octal 044: 0640 has 040 of them and warns, while
    // 0620 lets the group write but not read and stays silent.
    bool Warned;
  } cases[] = {{0600, false}, {0400, false}, {0620, false},
               {0640, true},  {0604, true},  {0644, true}};
  for (const auto& c : cases) {
    const std::string name = File("secret\n", c.Mode);
    const TPasswordResult result = ResolvePassword(name, {});
    ASSERT_TRUE(result.Password.has_value()) << std::oct << c.Mode;
    EXPECT_EQ(*result.Password, "secret");
    // Both branches come after the check of the password, as the warning does not stop the file
    // from being used.
    if (c.Warned) {
      EXPECT_EQ(result.Warning, "warning: password file \"" + name +
                                    "\" is readable by group or others; chmod 600 it");
    } else {
      EXPECT_EQ(result.Warning, "") << std::oct << c.Mode;
    }
  }
}

TEST_F(CliPassword, SourcesInOrderFileThenEnvironmentThenPrompt) {
  int prompts = 0;
  // Builds a prompt that counts its calls. The counter is captured by reference so that the
  // prompts share it; the answer is copied, because the parameter is gone once this function has
  // returned.
  const auto prompt = [&](std::optional<std::string> AAnswer) {
    return [&prompts, AAnswer] {
      ++prompts;
      return AAnswer;
    };
  };
  const std::string file = File("from-file\n");

  // In the braces the environment's value comes first and the prompt second. Both are present
  // here, so the result shows that the file goes before them.
  TPasswordResult result = ResolvePassword(file, {"from-env", prompt("typed")});
  EXPECT_EQ(result.Password.value_or("(none)"), "from-file");

  result = ResolvePassword(std::nullopt, {"from-env", prompt("typed")});
  EXPECT_EQ(result.Password.value_or("(none)"), "from-env");
  // Set but empty still counts: an empty password is a password.
  result = ResolvePassword(std::nullopt, {"", prompt("typed")});
  EXPECT_EQ(result.Password.value_or("(none)"), "");
  // Three passwords have been found without a question; a prompt that ran and had its answer
  // thrown away would show up here.
  EXPECT_EQ(prompts, 0);

  result = ResolvePassword(std::nullopt, {std::nullopt, prompt("typed")});
  EXPECT_EQ(result.Password.value_or("(none)"), "typed");
  EXPECT_EQ(prompts, 1);

  // No terminal, or the question broken off: no password at all.
  for (const TPasswordSources& none :
       {TPasswordSources{std::nullopt, prompt(std::nullopt)}, TPasswordSources{}}) {
    // The first entry has a prompt that returns nothing, the second has no prompt function at all,
    // which must be noticed before a call. Both end in the same error.
    result = ResolvePassword(std::nullopt, none);
    EXPECT_FALSE(result.Password.has_value());
    EXPECT_EQ(result.Error, "no password: give --password-file FILE or set OSTRELL_PASSWORD "
                            "(or run on a terminal to be asked)");
  }
}

TEST_F(CliPassword, UnreadableFileIsAnErrorNotAFallback) {
  const std::string missing = (FDir / "missing").string();
  // Environment and prompt could both supply a password here, yet neither may stand in for a file
  // that was named: a mistyped path would otherwise go unnoticed and another password would be
  // used.
  TPasswordResult result = ResolvePassword(missing, {"from-env", [] { return "typed"; }});
  EXPECT_FALSE(result.Password.has_value());
  EXPECT_EQ(result.Error,
            "cannot read password file \"" + missing + "\": No such file or directory");

  // On Linux a directory can be opened for reading and fails only when it is read, so this covers
  // a later failure than the missing file does. It must not pass as an empty password.
  result = ResolvePassword(FDir.string(), {"from-env", {}});
  EXPECT_FALSE(result.Password.has_value());
  EXPECT_EQ(result.Error, "cannot read password file \"" + FDir.string() + "\": Is a directory");
}

} // namespace
} // namespace ostrell::cli
