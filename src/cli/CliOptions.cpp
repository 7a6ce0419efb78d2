/*
 * Turns the argument list of ostrell-cli into a parsed result, and supplies its help, usage and
 * error texts, its password and its terminal prompt. Declare() binds each option to a field, so
 * the parser writes straight into the result and HelpText() reads the same declarations back.
 * ParseArguments() first settles help, version and unknown options, then ApplyCommand() checks the
 * words, strips server names from them and has ApplyServer() merge profile, options and path. That
 * order matters: later checks read the command, words and server that earlier steps stored. Errors
 * travel as strings, where an empty one means success.
 */
#include "cli/CliOptions.h"

#include "cli/ExitStatus.h"
#include "cli/ListingText.h"
#include "cli/RemotePaths.h"
#include "ostrell/jobs/Profiles.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/platform/TlsStream.h"
#include "platform/LocalDirs.h"
#include "platform/UniqueFd.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ostrell::cli {

namespace {

// The largest size_t, so the test "count > MaxWords" in ApplyCommand() cannot be true for a
// command that uses it.
constexpr size_t CAnyNumber = static_cast<size_t>(-1);
// A day: far beyond any server worth waiting for, and within the socket layer's int.
constexpr uint64_t CMaxTimeoutMS = 24 * 60 * 60 * 1000;
// Where the help text of a command or an option starts, and the width it fits into.
constexpr size_t CHelpColumn = 27;
// Counts the whole line with its indent: 79 less the 27 of CHelpColumn leaves 52 characters of
// help on each line.
constexpr size_t CHelpWidth = 79;

// One command's row. MinWords and MaxWords count the words after the command's own name, and
// Synopsis serves twice: in the help, and in the error for a wrong number of words.
struct TCommandShape {
  std::string_view Name;
  TCommand Command;
  size_t MinWords;
  size_t MaxWords;
  std::string_view Synopsis;
  std::string_view Help;
};

// The order here is the order in both the long help and the short usage. Names and TCommand values
// must be unique: ApplyCommand() would take the last row of a repeated name, while CommandName()
// returns the first row of a repeated command.
constexpr TCommandShape CCommands[] = {
    {"upload", TCommand::Upload, 1, CAnyNumber, "upload [-r] SOURCE... [TARGET]",
     "send the local file SOURCE (\"-\": standard input) to the server path TARGET, or into "
     "TARGET under SOURCE's name when TARGET ends in \"/\" or is a server directory (no TARGET: "
     "the root); continues where the server's copy ends. Several SOURCEs go into the server "
     "directory TARGET, and with -r a directory SOURCE lands there under its own name, as with "
     "scp -r (a TARGET that does not exist yet becomes the copy of a single directory)"},
    {"download", TCommand::Download, 1, CAnyNumber, "download [-r] SOURCE... [TARGET]",
     "fetch the server file SOURCE into the local file TARGET (\"-\": standard output), or "
     "into TARGET under SOURCE's name when TARGET ends in \"/\" or is a local directory (no "
     "TARGET: the current directory); continues a broken download. Several SOURCEs go into the "
     "local directory TARGET, and with -r a server directory SOURCE lands there under its own "
     "name"},
    {"ls", TCommand::Ls, 0, 1, "ls [-l] [-h] [PATH]",
     "list the server directory PATH (default: the root), folders marked with \"/\", or show "
     "the file PATH; -l adds the type and the size (human units on a terminal or with -h, "
     "bytes otherwise)"},
    {"dirs", TCommand::Dirs, 0, 1, "dirs [PATH]",
     "list only the folders in the server directory PATH (default: the root)"},
    {"mkdir", TCommand::Mkdir, 1, CAnyNumber, "mkdir [-p] PATH...",
     "create the server directories PATH...; with -p also every missing one above, and an "
     "existing one is fine"},
    {"rmdir", TCommand::Rmdir, 1, CAnyNumber, "rmdir PATH...",
     "delete the empty server directories PATH..."},
    {"rm", TCommand::Rm, 1, CAnyNumber, "rm [-r] [-f] PATH...",
     "delete the server files PATH...; with -r a directory with all it holds, bottom-up, after "
     "a question on a terminal unless -f"},
};

constexpr std::string_view CSUsageLine = "Usage: ostrell-cli [OPTIONS] COMMAND WORDS... [OPTIONS]";

// HelpText() copies this block as it stands, without the wrapping that Column() does, so its line
// breaks have to be kept within the width by hand.
constexpr std::string_view CSPathsText =
    "Server paths are relative to the server's root: \"\", \"/\" and \".\" name the root,\n"
    "and a leading \"/\" is dropped (\"/docs/a.txt\" is \"docs/a.txt\"). Names that ls\n"
    "and dirs print to a terminal show control characters as \"?\".\n"
    "A server path may name its server as with scp: NAME:path for the profile NAME\n"
    "of servers.ini, else [user@]host[:port]:path ([::1]:9000:path for IPv6); a\n"
    "local path with a \":\" is written ./a:b.\n";

constexpr std::string_view CSOptionsText =
    "Options may come before, between or after the command words; \"--\" ends them.\n"
    "A value follows its option as the next argument or after \"=\" (--port=9000).\n";

constexpr std::string_view CSPasswordText =
    "The password is read from --password-file, else from where the profile says\n"
    "(file:PATH or env:VARIABLE), else from the OSTRELL_PASSWORD environment\n"
    "variable, else asked for on the terminal (three tries); never from an argument.\n";

// ---- Declaring the options -----------------------------------------------------------------

// The help of an option that --help leaves out: a form kept for the scripts that use it.
constexpr std::string_view CSHidden = "(hidden)";

// Plain decimal digits only: a sign, blanks, a base prefix or a suffix make the value
// unusable. CLI11's own conversion would read "0x50" as hexadecimal and "080" as octal.
std::optional<uint64_t> Decimal(std::string_view AText, uint64_t AMin, uint64_t AMax) {
  // Twenty digits are the length of the largest uint64_t, 18446744073709551615. Leading zeros
  // count towards the limit too.
  if (AText.empty() || AText.size() > 20 || AText.find_first_not_of("0123456789") != AText.npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  // A value such as 99999999999999999999 has twenty digits and passes the length test, but does
  // not fit 64 bits; from_chars reports that through ec, so it is refused instead of wrapping
  // round.
  const auto result = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (result.ec != std::errc() || value < AMin || value > AMax) {
    return std::nullopt;
  }
  return value;
}

// A number option: its range is checked once here and shown once in its help, with the
// field's value at declaration time as the default.
template <class T>
CLI::Option* Number(CLI::App& AApp, const std::string& AName, T& AField, uint64_t AMin,
                    uint64_t AMax, const std::string& AHelp) {
  // The text is built while the option is declared, before parsing can change AField, so it holds
  // the default and not a value from the command line.
  const std::string help = AHelp + ", " + std::to_string(AMin) + "-" + std::to_string(AMax) +
                           " (default " + std::to_string(AField) + ")";
  // CLI11 takes an empty string from a validator as "valid" and any other text as the error
  // message.
  const CLI::Validator inRange(
      [AMin, AMax](std::string& AText) {
        return Decimal(AText, AMin, AMax)
                   ? std::string()
                   : "\"" + AText + "\" is not a number from " + std::to_string(AMin) + " to " +
                         std::to_string(AMax);
      },
      "");
  // The option is taken as a string so that Decimal() does the conversion and not CLI11. The
  // lambda keeps a reference to AField, which therefore has to outlive the parse. When the option
  // is repeated, the last value wins.
  return AApp
      .add_option_function<std::string>(
          AName,
          [&AField, AMin, AMax](const std::string& AText) {
            // The check has run by now, so Decimal() returns a value here. AMax must fit T,
            // because the cast would silently cut off a larger number.
            AField = static_cast<T>(*Decimal(AText, AMin, AMax));
          },
          help)
      ->type_name("N")
      ->check(inRange)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Picks the largest of minutes, seconds and milliseconds that divides the value evenly: 120000
// gives "2m", 90000 gives "90s" and 1500 gives "1500ms".
std::string DurationText(uint64_t AMilliseconds) {
  if (AMilliseconds % 60000 == 0) {
    return std::to_string(AMilliseconds / 60000) + "m";
  }
  if (AMilliseconds % 1000 == 0) {
    return std::to_string(AMilliseconds / 1000) + "s";
  }
  return std::to_string(AMilliseconds) + "ms";
}

// A time-out option: a duration as DurationMS reads it, in milliseconds into AField.
void Duration(CLI::App& AApp, const std::string& AName, uint32_t& AField,
              const std::string& AHelp) {
  const CLI::Validator valid(
      [](std::string& AText) {
        // The check and the callback below use the same DurationMS(), so a text that passes here
        // is certain to have a value when the callback dereferences it.
        return DurationMS(AText)
                   ? std::string()
                   : "\"" + AText + "\" is not a duration like 30s, 500ms or 2m (1ms to 24h)";
      },
      "");
  AApp.add_option_function<std::string>(
          AName,
          [&AField](const std::string& AText) {
            // DurationMS() returns at most 86400000, a day, which fits a uint32_t with room to
            // spare.
            AField = static_cast<uint32_t>(*DurationMS(AText));
          },
          AHelp + " (default " + DurationText(AField) + ")")
      ->type_name("D")
      ->check(valid)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A text option; an empty value is a mistake, never a quiet default.
CLI::Option* Text(CLI::App& AApp, const std::string& AName, const std::string& AValueName,
                  std::function<void(const std::string&)> AStore, const std::string& AHelp) {
  // An empty value gets as far as this check because SplitEmptyValues() hands "--user=" over as
  // the option followed by an empty argument.
  const CLI::Validator notEmpty(
      [](std::string& AText) { return AText.empty() ? std::string("the value is empty") : ""; },
      "");
  return AApp.add_option_function<std::string>(AName, std::move(AStore), AHelp)
      ->type_name(AValueName)
      ->check(notEmpty)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Every option of ostrell-cli, once: the parser and HelpText() both read them from here.
void Declare(CLI::App& AApp, TCliOptions& AOptions, std::vector<std::string>& AWords) {
  // "-h" is ls's human units (ls -lh); anywhere else it asks for the help as well.
  AApp.set_help_flag("--help", "show this text");
  // Bound to no field: ParseArguments() asks the parser how often the flag was given.
  AApp.add_flag("--version")->description("show the version");
  Text(
      AApp, "--profile", "NAME", [&](const std::string& AValue) { AOptions.ProfileName = AValue; },
      "the server, account and TLS settings of the profile NAME in servers.ini; the options "
      "given beside it win");
  // The callbacks capture AOptions by reference and write into it during the parse, so the caller
  // must keep both it and AWords alive as long as AApp parses.
  Text(
      AApp, "--server", "HOST",
      [&](const std::string& AValue) { AOptions.Transfer.Server = AValue; },
      "server address (default " + AOptions.Transfer.Server + ")");
  Number(AApp, "--port", AOptions.Transfer.Port, 1, 65535, "server port");
  Text(
      AApp, "--user", "NAME",
      [&](const std::string& AValue) { AOptions.Transfer.UserName = AValue; },
      "user name (default: the profile's, else your login name)");
  Text(
      AApp, "--password-file", "FILE",
      [&](const std::string& AValue) { AOptions.PasswordFile = AValue; },
      "take the password from the first line of FILE");
  Number(AApp, "--packet-size", AOptions.Transfer.PacketSize, 1, 16777216,
         "file bytes per data packet");
  Number(AApp, "--attempts", AOptions.Transfer.AttemptCount, 1, 65535, "transfer attempts");
  Number(AApp, "--interval-ms", AOptions.Transfer.AttemptIntervalMS, 0, 65535,
         "pause after a failed attempt in ms");
  Duration(AApp, "--connect-timeout", AOptions.Transfer.ConnectTimeoutMS,
           "connect time-out: 500ms, 30s, 2m, or seconds");
  Duration(AApp, "--read-timeout", AOptions.Transfer.ReadTimeoutMS,
           "read time-out: 500ms, 30s, 2m, or seconds");
  // The forms of before, in milliseconds, for the scripts that use them; not shown.
  Number(AApp, "--connect-timeout-ms", AOptions.Transfer.ConnectTimeoutMS, 1, CMaxTimeoutMS,
         std::string(CSHidden));
  // Number() appends the range behind the help it is given, so the description still begins with
  // CSHidden, which is what HelpText() looks for.
  Number(AApp, "--read-timeout-ms", AOptions.Transfer.ReadTimeoutMS, 1, CMaxTimeoutMS,
         std::string(CSHidden));
  AApp.add_flag("-q,--quiet", AOptions.Quiet, "print only errors");
  AApp.add_flag("-v,--verbose", AOptions.Verbose,
                "show each request and answer on stderr with its time (passwords masked)");
  AApp.add_flag("--json", AOptions.Json,
                "write the result as JSON on stdout: ls's entries, a transfer's files, bytes, "
                "time and failures");
  AApp.add_flag("-r,--recursive", AOptions.Recursive,
                "transfer directories with all they hold; symbolic links inside are skipped "
                "with a warning");
  const CLI::Validator parallel(
      [](std::string& AText) {
        return AText == "auto" || Decimal(AText, 1, CIMaxCliParallel)
                   ? std::string()
                   : "\"" + AText + "\" is not auto or a number from 1 to " +
                         std::to_string(CIMaxCliParallel);
      },
      "");
  AApp.add_option_function<std::string>(
          "-j,--parallel",
          [&AOptions](const std::string& AText) {
            // "auto" is stored as the marker CIAutoParallel; any other text has passed the check
            // above and is a number from 1 to CIMaxCliParallel.
            AOptions.Parallel = AText == "auto"
                                    ? CIAutoParallel
                                    : static_cast<int32_t>(*Decimal(AText, 1, CIMaxCliParallel));
          },
          "files moved at the same time: auto (more sessions when round trips are long), "
          "or 1-" +
              std::to_string(CIMaxCliParallel) + " (default auto)")
      ->type_name("N")
      ->check(parallel)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AApp.add_flag("--skip-existing", AOptions.SkipExisting,
                "leave out each file whose target already has its size (a size cannot prove "
                "two files equal; without this every file is sent again)");
  Number(AApp, "--max-plan-mib", AOptions.MaxPlanMiB, 1, 1048576,
         "memory for the names and paths of a tree transfer in MiB; a larger tree stops "
         "there with a message");
  AApp.add_flag("--tls", AOptions.Tls,
                "connect with TLS; the server's certificate must be trusted by the system's "
                "store and name the server, or its key must be the one known_servers records "
                "(a server without a record is asked about on the terminal)");
  AApp.add_flag_callback(
      "--accept-new",
      [&AOptions] {
        AOptions.AcceptNew = true;
        AOptions.Tls = true;
      },
      "with TLS, record the key of a server that known_servers does not know without asking "
      "(for scripts); a changed key is still refused");
  // Giving a certificate file switches TLS on by itself, so --tls need not stand beside it;
  // --pin-sha256 below does the same.
  Text(
      AApp, "--cacert", "FILE",
      [&](const std::string& AValue) {
        AOptions.CaFile = AValue;
        AOptions.Tls = true;
      },
      "with TLS, trust the certificates of FILE (PEM) instead of the system's store");
  const CLI::Validator digest(
      [](std::string& AText) {
        return IsSha256Hex(AText) ? std::string()
                                  : "\"" + AText + "\" is not 64 hexadecimal digits";
      },
      "");
  AApp.add_option_function<std::string>(
          "--pin-sha256",
          [&AOptions](const std::string& AValue) {
            AOptions.PinSha256 = AValue;
            AOptions.Tls = true;
          },
          "with TLS, trust only the server key whose SHA-256 (of its SubjectPublicKeyInfo) is "
          "HEX; nothing else is checked")
      ->type_name("HEX")
      ->check(digest)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AApp.add_flag("-p,--parents", AOptions.Parents,
                "mkdir: make the missing directories above too; an existing one is fine");
  AApp.add_flag("-f,--force", AOptions.Force, "rm: ask nothing");
  AApp.add_flag("-l,--long", AOptions.Long, "ls: the type and the size of each entry");
  // A new CLI::App claims "-h" for its help flag. Naming "--help" alone at the top of Declare()
  // releases it, and without that this declaration would clash.
  AApp.add_flag("-h,--human-readable", AOptions.Human,
                "ls: sizes in human units into a pipe too; with any other command, --help");
  AApp.add_flag("--follow-target-links", AOptions.Transfer.FollowTargetLinks,
                "follow symbolic links met inside a download's target tree (without this "
                "such an entry is refused)");
  // The command and its words, in order; the command table judges them.
  AApp.add_option("words", AWords);
  // Unknown options are collected instead of thrown, so that the one named is the unknown
  // option itself and not a later consequence of it.
  AApp.allow_extras();
}

// ---- Parsing -------------------------------------------------------------------------------

// CLI11 reads "--port=" as "--port" and takes the next argument as its value, so that
// "--user= ls /" would log in as "ls". Splitting off the empty value keeps it the value.
std::vector<std::string> SplitEmptyValues(const CLI::App& AApp,
                                          const std::vector<std::string>& AArgs) {
  // Example: "--user=", "ls", "/" becomes "--user", "", "ls", "/". An argument with text after the
  // "=" passes through whole.
  std::vector<std::string> args;
  bool optionsEnded = false;
  for (const std::string& arg : AArgs) {
    // Stays true from the first "--" on, so a later "--user=" is an ordinary word and is left as
    // typed.
    optionsEnded = optionsEnded || arg == "--";
    // An unknown name gives nullptr here and the argument stays whole, which leaves it to
    // UnknownOption() to report it.
    const CLI::Option* option = arg.starts_with("--") && arg.ends_with('=') && !optionsEnded
                                    ? AApp.get_option_no_throw(arg.substr(0, arg.size() - 1))
                                    : nullptr;
    // A flag has type size 0 and takes no value. Splitting "--tls=" would add an empty argument
    // that nothing consumes as a value, and it would end up among the command's words.
    if (option != nullptr && option->get_type_size() != 0) {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

// The first argument that looked like an option but is none, by its name alone: the text
// after "=" may be a secret typed in the wrong place ("--password=...").
std::optional<std::string> UnknownOption(const CLI::App& AApp) {
  // Holds what the parser could not place. Ordinary words go to the "words" positional, so what is
  // left here looked like options, apart from a bare "--", which is passed over.
  for (const std::string& extra : AApp.remaining()) {
    if (extra != "--") {
      // Without a "=" find() returns npos and substr() keeps the whole argument; "--password=abc"
      // is reported as "--password".
      return "unknown option \"" + extra.substr(0, extra.find('=')) + "\"";
    }
  }
  return std::nullopt;
}

// CLI11's texts where they are plain already; its "missing value" text names types.
std::string OptionError(const CLI::ParseError& AError) {
  const std::string text = AError.what();
  // For a missing value the message begins with the option's name and a colon, so "--port: ..."
  // becomes "--port needs a value". Messages that do not begin with a dash are passed on
  // unchanged.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&AError) != nullptr && text.starts_with("-")) {
    return text.substr(0, text.find(':')) + " needs a value";
  }
  return text;
}

// The words of a command that are server paths: an upload's TARGET, a download's SOURCEs,
// every path of the other commands.
bool IsRemoteWord(TCommand ACommand, size_t AIndex, size_t ACount) {
  // Examples: in "upload a b c" only c is remote, and in "upload a" nothing is; in "download a b"
  // a is remote and b local, and in "download a" the single word is the remote source. AIndex
  // counts from 0 without the command's name.
  switch (ACommand) {
  case TCommand::Upload:
    return ACount > 1 && AIndex + 1 == ACount;
  case TCommand::Download:
    return ACount == 1 || AIndex + 1 < ACount;
  default:
    return true;
  }
}

// A flag of one command given to another.
std::string MisplacedFlag(const TCliOptions& AOptions) {
  // The rows are tested in order and the first misplaced flag is reported. A new flag that belongs
  // to certain commands needs a row here, or it is silently accepted with the others.
  const struct {
    bool Given;
    std::string_view Flag;
    std::initializer_list<TCommand> Commands;
    std::string_view Names;
  } flags[] = {
      {AOptions.Parents, "-p", {TCommand::Mkdir}, "mkdir"},
      {AOptions.Force, "-f", {TCommand::Rm}, "rm"},
      {AOptions.Long || AOptions.Human, AOptions.Long ? "-l" : "-h", {TCommand::Ls}, "ls"},
      {AOptions.Recursive,
       "-r",
       {TCommand::Upload, TCommand::Download, TCommand::Rm},
       "upload, download and rm"},
  };
  for (const auto& flag : flags) {
    if (flag.Given && std::find(flag.Commands.begin(), flag.Commands.end(), AOptions.Command) ==
                          flag.Commands.end()) {
      return std::string(flag.Flag) + " goes with " + std::string(flag.Names) + " only";
    }
  }
  return {};
}

// The server the run talks to: a profile's settings under the options given beside it, then
// what a server path named. AGiven tells which options the command line held.
std::string ApplyServer(TCliOptions& AOptions, const TRemoteWord& AServer,
                        const TProfiles* AProfiles,
                        const std::function<bool(std::string_view)>& AGiven) {
  // A profile named in a server path comes first. ApplyCommand() has already refused a path whose
  // profile differs from --profile, so the two cannot disagree here.
  std::string profileName = AServer.Profile.empty() ? AOptions.ProfileName : AServer.Profile;
  if (!profileName.empty()) {
    // An unreadable list of profiles is reported before the lookup; otherwise the user would be
    // told that the profile does not exist.
    if (AProfiles != nullptr && !AProfiles->Error().empty()) {
      return AProfiles->Error();
    }
    const TProfile* profile = AProfiles != nullptr ? AProfiles->Find(profileName) : nullptr;
    if (profile == nullptr) {
      return "there is no profile \"" + profileName + "\" in " +
             (AProfiles != nullptr ? AProfiles->FileName() : ProfilesFile());
    }
    // A profile can be found and still be unusable; its Problem is then the error, and none of its
    // settings are copied.
    if (!profile->Problem.empty()) {
      return profile->Problem;
    }
    TTransferSettings& transfer = AOptions.Transfer;
    // Asks whether the option was given instead of comparing values, so an option that repeats the
    // default still wins over the profile.
    if (!AGiven("--server")) {
      transfer.Server = profile->Host;
    }
    if (!AGiven("--port")) {
      transfer.Port = profile->Port;
    }
    if (!AGiven("--user")) {
      transfer.UserName = profile->User;
    }
    // The three TLS settings are copied together or not at all, so that a --cacert from the
    // command line is not mixed with a pin from the profile.
    if (!AGiven("--tls") && !AGiven("--cacert") && !AGiven("--pin-sha256")) {
      AOptions.Tls = profile->Tls;
      AOptions.CaFile = profile->CaFile;
      AOptions.PinSha256 = profile->PinSha256;
    }
    // Copied whatever options were given: this is only where to find the password, and
    // ResolvePassword() looks at --password-file before it.
    AOptions.ProfilePassword = profile->Password;
    AOptions.ProfileName = profileName;
  }
  // What the path names wins over the options too, part by part: "host:dir" replaces the server
  // but keeps the port and the user settled above.
  if (!AServer.Host.empty()) {
    AOptions.Transfer.Server = AServer.Host;
  }
  if (AServer.Port) {
    AOptions.Transfer.Port = *AServer.Port;
  }
  if (!AServer.User.empty()) {
    AOptions.Transfer.UserName = AServer.User;
  }
  // The login name is the last resort, tried when neither an option, a profile nor a path gave a
  // user. Doing this earlier would hide whether one of them had.
  if (AOptions.Transfer.UserName.empty()) {
    AOptions.Transfer.UserName = LoginName();
    if (AOptions.Transfer.UserName.empty()) {
      return "no user name is known: give --user NAME";
    }
  }
  return {};
}

// Fills the command and its words; returns why they do not form a command, or nothing.
std::string ApplyCommand(TCliOptions& AOptions, const std::vector<std::string>& AWords,
                         const TProfiles* AProfiles,
                         const std::function<bool(std::string_view)>& AGiven) {
  if (AWords.empty()) {
    return "no command given";
  }
  const TCommandShape* shape = nullptr;
  for (const TCommandShape& candidate : CCommands) {
    if (candidate.Name == AWords.front()) {
      shape = &candidate;
    }
  }
  if (shape == nullptr) {
    return "unknown command \"" + AWords.front() + "\"";
  }
  // The command's own name is not counted, so "ls" alone has count 0, which its row allows.
  const size_t count = AWords.size() - 1;
  if (count < shape->MinWords || count > shape->MaxWords) {
    return std::string(shape->Name) + " takes: " + std::string(shape->Synopsis);
  }
  // Command and Words have to be stored before the checks below, because MisplacedFlag(),
  // IsSingleTransfer() and IsStandardStream() read them from AOptions.
  AOptions.Command = shape->Command;
  AOptions.Words.assign(AWords.begin() + 1, AWords.end());
  if (std::string misplaced = MisplacedFlag(AOptions); !misplaced.empty()) {
    return misplaced;
  }
  std::vector<std::string>& words = AOptions.Words;
  // Lets SplitRemoteWord() ask whether the name before a ":" is a known profile. Without a list of
  // profiles the answer is no for every name.
  const auto isProfile = [AProfiles](std::string_view AName) {
    return AProfiles != nullptr && AProfiles->Find(AName) != nullptr;
  };
  // One run talks to one server: every server path that names one names the same.
  std::optional<TRemoteWord> server;
  std::string serverWord;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool remote = IsRemoteWord(shape->Command, i, words.size());
    // A "-" in a local place means a standard stream and has no server to split off. In a remote
    // place it goes on as an ordinary name.
    if (words[i] == "-" && !remote) {
      continue;
    }
    TRemoteWord word = SplitRemoteWord(words[i], isProfile);
    if (!word.Error.empty()) {
      return word.Error;
    }
    // A word that names no server stays as typed and takes no part in the comparison, so "rm
    // host:a b" passes and both files are taken from that host.
    if (!word.Remote) {
      continue;
    }
    if (!remote) {
      return "\"" + words[i] + "\" names a server path, but " +
             (shape->Command == TCommand::Upload ? "a SOURCE" : "the TARGET") +
             " is local here (write ./" + words[i] + " for a local file of that name)";
    }
    // Compares the server parts and leaves out Path, since the words of one command normally
    // differ there.
    const auto same = [](const TRemoteWord& A, const TRemoteWord& B) {
      return A.Profile == B.Profile && A.User == B.User && A.Host == B.Host && A.Port == B.Port;
    };
    if (server && !same(*server, word)) {
      return "\"" + serverWord + "\" and \"" + words[i] +
             "\" name two servers; one command talks to one";
    }
    if (!word.Profile.empty() && !AOptions.ProfileName.empty() &&
        word.Profile != AOptions.ProfileName) {
      return "\"" + words[i] + "\" names another profile than --profile " + AOptions.ProfileName;
    }
    // Keeps the word as typed for the message about two servers, before the next statement
    // replaces it with the bare path. From then on the words hold paths without a server prefix.
    serverWord = words[i];
    words[i] = word.Path;
    word.Path.clear();
    server = std::move(word);
  }
  // Runs even when no path named a server, with an empty TRemoteWord, because --profile and the
  // login name still have to be applied.
  if (std::string why = ApplyServer(AOptions, server.value_or(TRemoteWord{}), AProfiles, AGiven);
      !why.empty()) {
    return why;
  }
  // A request line ends at a line break: a name holding one would forge lines of its own;
  // and every name a request carries must be one name of a folder.
  for (size_t i = 0; i < words.size(); ++i) {
    if (!IsRemoteWord(shape->Command, i, words.size())) {
      continue;
    }
    // The length 3 is needed: built from the plain literal, the view would end before the NUL and
    // a word holding one would pass.
    if (words[i].find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "\"" + words[i] + "\" holds a line break, which a request cannot carry";
    }
    // A path without "/" is judged as a single name, a longer one as a path. An empty path stands
    // for the root and passes whatever the checks say.
    const std::string path = RemotePath(words[i]);
    if (std::string problem =
            path.find('/') == std::string::npos ? RemoteNameProblem(path) : RemotePathProblem(path);
        !path.empty() && !problem.empty()) {
      return "\"" + words[i] + "\" cannot be sent: " + problem;
    }
  }
  // From here on a download has at least two words and the last is its local target. The source
  // check below stops one word short of the end and would skip a lone source, and words.back()
  // would be that source.
  if (shape->Command == TCommand::Download && words.size() == 1) {
    words.push_back("."); // into the current directory, as sftp's get
  }
  if (shape->Command == TCommand::Download && !AOptions.Recursive) {
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      // An empty last part means that the path names no file, as with the root. With -r such a
      // source is accepted.
      if (NamePart(RemotePath(words[i])).empty()) {
        return "download takes a server file, not the directory \"" + words[i] + "\"";
      }
    }
  }
  const bool transfer = shape->Command == TCommand::Upload || shape->Command == TCommand::Download;
  if (transfer) {
    // Asked after the default target was added, so "download a" counts as two words, which is
    // still a single transfer.
    const bool single = IsSingleTransfer(AOptions);
    const size_t local = shape->Command == TCommand::Upload ? 0 : words.size() - 1;
    for (size_t i = 0; i < words.size(); ++i) {
      // A "-" in a remote place is a file of that name on the server and is not restricted.
      const bool streamWord = words[i] == "-" && !IsRemoteWord(shape->Command, i, words.size());
      if (streamWord && !single) {
        return "\"-\" stands for one file only, without -r";
      }
    }
    // A file's own name can serve as the name on the server, but standard input has none to offer.
    // This also catches /dev/stdin, which the "-" test above does not look for.
    if (shape->Command == TCommand::Upload && IsStandardStream(AOptions, words[local]) &&
        words.size() < 2) {
      return "upload from standard input needs a TARGET: the name on the server";
    }
    // Both would write to the same stream and the JSON would be mixed with the file's bytes. The
    // last word is the local target at this point, even when the user gave none.
    if (AOptions.Json && shape->Command == TCommand::Download &&
        IsStandardStream(AOptions, words.back())) {
      return "--json writes to standard output, where the download goes";
    }
  }
  return {};
}

// ---- Help ----------------------------------------------------------------------------------

// A name (and its value) in the first column, then the help in the second, wrapped at
// blanks to fit 80 columns; a name too wide for its column gets the help on the lines below.
void Column(std::string& AOut, std::string_view AName, std::string_view AHelp) {
  std::string line = "  " + std::string(AName);
  // Keeps at least one blank between name and help: with the indent of two, a name of 24
  // characters still shares its line, and one of 25 gets its own.
  if (line.size() + 1 > CHelpColumn) {
    AOut += line + "\n";
    line.clear();
  }
  // Pads the name to the help column, or makes a line of blanks if the name was already written
  // out.
  line.resize(CHelpColumn, ' ');
  size_t used = 0; // help characters on this line
  while (!AHelp.empty()) {
    // Takes one word at a time. Without a further blank find() gives npos, so substr() returns the
    // rest and the view is then emptied, which ends the loop.
    const size_t blank = AHelp.find(' ');
    const std::string_view word = AHelp.substr(0, blank);
    AHelp.remove_prefix(blank == std::string_view::npos ? AHelp.size() : blank + 1);
    // With 45 characters used, a word of 6 gives 27 + 45 + 1 + 6 = 79 and fits, while one of 7
    // wraps. The test for used > 0 keeps a word longer than the line from leaving an empty line
    // before it.
    if (used > 0 && CHelpColumn + used + 1 + word.size() > CHelpWidth) {
      AOut += line + "\n";
      line.assign(CHelpColumn, ' ');
      used = 0;
    }
    if (used > 0) {
      line += ' ';
      ++used;
    }
    line += word;
    used += word.size();
  }
  AOut += line + "\n";
}

// Lists the short names first, then the long ones, then the value's name if the option takes one,
// as in "-j, --parallel N".
std::string OptionNames(const CLI::Option& AOption) {
  std::string names;
  for (const std::string& name : AOption.get_snames()) {
    names += "-" + name + ", ";
  }
  for (const std::string& name : AOption.get_lnames()) {
    names += "--" + name + ", ";
  }
  // Removes the last ", ". The option must have a short or long name, or the size would wrap below
  // zero; HelpText() leaves out the positional words, which have neither.
  names.resize(names.size() - 2);
  if (AOption.get_type_size() != 0) {
    names += " " + AOption.get_type_name();
  }
  return names;
}

} // namespace

// Changes just these four settings; every other field keeps the default that TTransferSettings
// gives it.
TTransferSettings CliTransferDefaults() {
  TTransferSettings settings;
  settings.PacketSize = CIProgramPacketSize;
  settings.DeadlinePolicy = TDeadlinePolicy::ByProgress;
  settings.ProbePolicy = TProbePolicy::WhenQuiet;
  settings.RetryPolicy = {.RetryOnlyTransient = true, .NoCountdownAfterLastAttempt = true};
  return settings;
}

// Checks in a fixed order: no arguments, help, version, unknown options, the command, then
// combinations of options. AProfiles may be null, in which case no profile can be found. On an
// error the options filled so far stay in the result, so Outcome has to be read first.
TParseResult ParseArguments(const std::vector<std::string>& AArgs, const TProfiles* AProfiles) {
  TParseResult result;
  if (AArgs.empty()) {
    result.Outcome = TParseOutcome::ShortUsage;
    return result;
  }
  CLI::App app;
  std::vector<std::string> words;
  // The options must be declared before SplitEmptyValues(), which looks each one up to see whether
  // it takes a value.
  Declare(app, result.Options, words);
  std::vector<std::string> args = SplitEmptyValues(app, AArgs);
  // CLI11 takes its arguments last first.
  std::reverse(args.begin(), args.end());
  // Sets the shared result and returns a copy of it, so that a failing check can be a single
  // return statement.
  const auto fail = [&](std::string AError) {
    result.Outcome = TParseOutcome::UsageError;
    result.Error = std::move(AError);
    return result;
  };
  // CLI11's get_option() throws for a name it does not know, so the names asked for here and in
  // ApplyServer() must match those in Declare().
  const auto given = [&app](std::string_view AName) {
    return app.get_option(std::string(AName))->count() > 0;
  };
  // "-h" asks for the help except where it is ls's.
  const auto wantsHelp = [&] {
    // Looks for "ls" anywhere among the words; the stricter test that it is the command itself
    // comes after a successful parse.
    return given("--help") ||
           (given("-h") && std::find(words.begin(), words.end(), "ls") == words.end());
  };
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    // The help flag counts from the moment it is read; the checks that fail come later.
    if (wantsHelp() || given("--version") || dynamic_cast<const CLI::CallForHelp*>(&error)) {
      // CLI11 reports --help by throwing CallForHelp, itself a ParseError, so an ordinary request
      // for help arrives here too. Help wins over version, and both win over whatever else was
      // wrong.
      result.Outcome =
          given("--version") && !wantsHelp() ? TParseOutcome::Version : TParseOutcome::Help;
      return result;
    }
    return fail(UnknownOption(app).value_or(OptionError(error)));
  }
  // The second half catches an "ls" that is not the command: in "rm -h ls" wantsHelp() finds the
  // word and says no, but the first word is rm, so the help is shown.
  if (wantsHelp() || (given("-h") && (words.empty() || words.front() != "ls"))) {
    result.Outcome = TParseOutcome::Help;
    return result;
  }
  if (given("--version")) {
    result.Outcome = TParseOutcome::Version;
    return result;
  }
  // Since extras are allowed, a parse with an unknown option can succeed, so success alone does
  // not show that every option was known.
  if (const auto unknown = UnknownOption(app)) {
    return fail(*unknown);
  }
  if (std::string error = ApplyCommand(result.Options, words, AProfiles, given); !error.empty()) {
    return fail(std::move(error));
  }
  // Tested after ApplyCommand(), so a certificate file or pin that came from the profile counts as
  // well as one from the command line.
  if (result.Options.AcceptNew &&
      (!result.Options.CaFile.empty() || !result.Options.PinSha256.empty())) {
    return fail("--accept-new goes with known_servers, which --cacert and --pin-sha256 leave "
                "out");
  }
  return result;
}

// The three pieces are joined as adjacent string literals, so OSTRELL_VERSION must be defined as a
// quoted string.
std::string VersionText() {
  return "ostrell-cli " OSTRELL_VERSION "\n";
}

// A number without a unit means seconds: "90" and "90s" both give 90000, "500ms" gives 500. An
// empty text, a zero, a fraction or a blank before the unit is refused.
std::optional<uint64_t> DurationMS(std::string_view AText) {
  // The position of the first character that is not a digit, or npos if there is none; substr()
  // then takes the whole text as the number.
  const size_t digits = AText.find_first_not_of("0123456789");
  const std::string_view number = AText.substr(0, digits);
  const std::string_view unit = digits == std::string_view::npos ? "" : AText.substr(digits);
  uint64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "ms") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60000;
  } else if (unit == "h") {
    scale = 3600000;
  } else {
    return std::nullopt;
  }
  const std::optional<uint64_t> value = Decimal(number, 1, CMaxTimeoutMS);
  // Dividing the limit avoids a product that could overflow. For hours 86400000 / 3600000 is 24,
  // so "24h" passes and "25h" does not; for minutes the limit is 1440.
  if (!value || *value > CMaxTimeoutMS / scale) {
    return std::nullopt;
  }
  return *value * scale;
}

// Needs AOptions.Command to be set, since an upload reads and a download writes. It does not look
// at the word's place, so callers must pass a local word; "-" can also be a file's name on the
// server.
bool IsStandardStream(const TCliOptions& AOptions, std::string_view AWord) {
  if (AWord == "-") {
    return true;
  }
  return AOptions.Command == TCommand::Upload ? AWord == "/dev/stdin" : AWord == "/dev/stdout";
}

// At most one source and one target without -r. It counts the words as they are stored now,
// including the "." that ApplyCommand() adds for a download without a target.
bool IsSingleTransfer(const TCliOptions& AOptions) {
  return !AOptions.Recursive && AOptions.Words.size() <= 2;
}

// The view points into the constant table, so it stays valid for the whole run. A command without
// a row gives an empty view.
std::string_view CommandName(TCommand ACommand) {
  for (const TCommandShape& shape : CCommands) {
    if (shape.Command == ACommand) {
      return shape.Name;
    }
  }
  return {};
}

// Declares the options on a throwaway set of defaults and parses nothing, so the defaults shown
// are those a run would start with.
std::string HelpText() {
  CLI::App app;
  TCliOptions defaults;
  std::vector<std::string> words;
  Declare(app, defaults, words);

  std::string text = std::string(CSUsageLine) + "\n\nCommands:\n";
  for (const TCommandShape& shape : CCommands) {
    Column(text, shape.Synopsis, shape.Help);
  }
  text += "\n" + std::string(CSPathsText) + "\n" + std::string(CSOptionsText);
  const CLI::Option* help = app.get_help_ptr();
  for (const CLI::Option* option : app.get_options()) {
    // Leaves out the help flag, which is put last below, the positional that collects the
    // command's words, and the options marked as hidden.
    if (option != help && !option->get_positional() &&
        !option->get_description().starts_with(CSHidden)) {
      Column(text, OptionNames(*option), option->get_description());
    }
  }
  Column(text, OptionNames(*help), help->get_description());
  text += "\n" + std::string(CSPasswordText) + "\nExit status:\n";
  for (const TExitStatus& status : CExitStatuses) {
    text += "  " + std::to_string(status.Code);
    // Pads by the number of digits so that the meanings line up: the code 2 is followed by four
    // blanks and 10 by three, and both meanings begin after seven characters.
    text.resize(text.size() + 5 - std::to_string(status.Code).size(), ' ');
    text += std::string(status.Meaning) + "\n";
  }
  return text;
}

std::string ShortUsageText() {
  std::string text = std::string(CSUsageLine) + "\nCommands:";
  for (const TCommandShape& shape : CCommands) {
    text += " " + std::string(shape.Name);
  }
  return text + "\nTry 'ostrell-cli --help'.\n";
}

// The error can quote words just as the user typed them, so it passes through TerminalSafe()
// before it is printed. The line breaks are added outside that call.
std::string UsageErrorText(std::string_view AError) {
  return "ostrell-cli: " + TerminalSafe(AError) + "\nTry 'ostrell-cli --help'.\n";
}

// A colon in the server marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// with port 9000 gives "[::1]:9000".
std::string ServerLabel(const TCliOptions& AOptions) {
  const bool ipv6 = AOptions.Transfer.Server.find(':') != std::string::npos;
  return (ipv6 ? "[" + AOptions.Transfer.Server + "]" : AOptions.Transfer.Server) + ":" +
         std::to_string(AOptions.Transfer.Port);
}

// ---- The password ------------------------------------------------------------------------

TPasswordResult ResolvePassword(const std::optional<std::string>& APasswordFile,
                                const TPasswordSources& ASources,
                                const std::optional<TPasswordSource>& AProfile) {
  // The first source that applies decides. A password file or a profile's source that fails ends
  // in its error and does not fall through to the next, so a mistyped file name cannot lead to a
  // different password being used.
  TPasswordResult result;
  // Passes on the file's warning along with its password or error, for both the option's file and
  // the profile's.
  const auto fromFile = [&](const std::string& AFileName) {
    TPasswordFileRead read = ReadPasswordFile(AFileName);
    result.Password = std::move(read.Password);
    result.Warning = std::move(read.Warning);
    result.Error = std::move(read.Error);
    return result;
  };
  if (APasswordFile) {
    return fromFile(*APasswordFile);
  }
  if (AProfile && AProfile->Kind == TPasswordSource::TKind::File) {
    return fromFile(AProfile->Value);
  }
  if (AProfile && AProfile->Kind == TPasswordSource::TKind::Environment) {
    // The lookup function may be left empty; that gives the same error as a variable that is not
    // set.
    result.Password = ASources.Variable ? ASources.Variable(AProfile->Value) : std::nullopt;
    if (!result.Password) {
      result.Error =
          "no password: the profile names the variable " + AProfile->Value + ", which is not set";
    }
    return result;
  }
  if (ASources.Environment) {
    result.Password = ASources.Environment;
    return result;
  }
  // Without a prompt, or when it returns nothing, control falls through to the error that names
  // the other ways.
  if (ASources.Prompt) {
    result.Password = ASources.Prompt();
    if (result.Password) {
      // Tells the caller that the password was typed, which it could not see from the password
      // itself.
      result.FromPrompt = true;
      return result;
    }
  }
  result.Error = "no password: give --password-file FILE or set OSTRELL_PASSWORD "
                 "(or run on a terminal to be asked)";
  return result;
}

namespace {

// Puts the terminal's settings back when the prompt ends, by whatever way it ends.
class TEchoOff {
public:
  TEchoOff(int AFd, const termios& ASaved) : FFd(AFd), FSaved(ASaved) {
    termios quiet = ASaved;
    // Starts from a copy of the saved settings, so everything but the flags changed here stays as
    // the user had it.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still moves to the next line, so the next output starts on its own.
    quiet.c_lflag |= ECHONL | ICANON;
    // TCSAFLUSH also throws away keys typed before the change. If the call fails, FActive stays
    // false and the destructor has nothing to put back.
    FActive = ::tcsetattr(FFd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (FActive) {
      ::tcsetattr(FFd, TCSAFLUSH, &FSaved);
    }
  }
  // A copy would restore the settings a second time, perhaps after a later change to the terminal.
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;
  bool Active() const { return FActive; }

private:
  // Borrowed, not owned: the descriptor must stay open until the destructor has run.
  // PromptPassword() opens it in the outer scope for that reason.
  int FFd;
  termios FSaved;
  bool FActive = false;
};

} // namespace

std::optional<std::string> PromptPassword(const std::string& APrompt) {
  // Uses the controlling terminal and not standard input, which may be carrying the file of an
  // upload. Without such a terminal the open fails and there is nobody to ask.
  const TUniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.Get() < 0) {
    return std::nullopt;
  }
  termios saved{};
  if (::tcgetattr(tty.Get(), &saved) != 0) {
    return std::nullopt;
  }
  std::string line;
  bool complete = false;
  {
    // Lives in an inner block, so the echo is back on before anything after the block writes to
    // the terminal or returns.
    const TEchoOff echoOff(tty.Get(), saved);
    if (!echoOff.Active()) {
      return std::nullopt; // without echo off the password would show
    }
    // Asked only once the echo is off, so that what is typed at the question never shows
    // and is never flushed away with the keys typed before it.
    WriteAll(tty.Get(), APrompt);
    // A signal interrupts the read (its handler is installed without SA_RESTART), so the
    // prompt ends and the settings are restored before the program decides what to do.
    for (;;) {
      char c = 0;
      // Reads one byte at a time and stops at the line break, so nothing typed after it is taken
      // from the terminal. End of input and errors both end the loop with complete still false.
      const ssize_t n = ::read(tty.Get(), &c, 1);
      if (n <= 0) {
        break;
      }
      if (c == '\n') {
        complete = true;
        break;
      }
      line.push_back(c);
    }
  }
  // A line that was cut short is dropped, not returned as a password. Enter was not pressed, so
  // the line break that the terminal would have shown is written here.
  if (!complete) {
    WriteAll(tty.Get(), "\n");
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // Pressing Enter alone returns an empty string, which is an answer; nullopt is kept for the
  // cases where no line could be read.
  return line;
}

} // namespace ostrell::cli
