#include "cli/CliOptions.h"

#include "cli/ExitStatus.h"
#include "cli/ListingText.h"
#include "cli/RemotePaths.h"
#include "ostrell/jobs/Profiles.h"
#include "ostrell/platform/TlsStream.h"
#include "platform/LocalDirs.h"
#include "platform/UniqueFd.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ostrell::cli {

namespace {

constexpr size_t CAnyNumber = static_cast<size_t>(-1);
// A day: far beyond any server worth waiting for, and within the socket layer's int.
constexpr uint64_t CMaxTimeoutMS = 24 * 60 * 60 * 1000;
// Where the help text of a command or an option starts, and the width it fits into.
constexpr size_t CHelpColumn = 27;
constexpr size_t CHelpWidth = 79;

struct TCommandShape {
  std::string_view Name;
  TCommand Command;
  size_t MinWords;
  size_t MaxWords;
  std::string_view Synopsis;
  std::string_view Help;
};

constexpr TCommandShape CCommands[] = {
    {"upload", TCommand::Upload, 1, CAnyNumber, "upload [-r] SOURCE... [TARGET]",
     "send the local file SOURCE to the server path TARGET, or into TARGET under SOURCE's name "
     "when TARGET ends in \"/\" or is a server directory (no TARGET: the root); continues where "
     "the server's copy ends. Several SOURCEs go into the server directory TARGET, and with -r "
     "a directory SOURCE lands there under its own name, as with scp -r"},
    {"download", TCommand::Download, 2, CAnyNumber, "download [-r] SOURCE... TARGET",
     "fetch the server file SOURCE into the local file TARGET, or into TARGET under SOURCE's name "
     "when TARGET ends in \"/\" or is a local directory; continues a broken download. Several "
     "SOURCEs go into the local directory TARGET, and with -r a server directory SOURCE lands "
     "there under its own name"},
    {"ls", TCommand::Ls, 0, 1, "ls [DIR]",
     "list the files of the server directory DIR (default: the root), one \"name TAB size\" line "
     "each"},
    {"dirs", TCommand::Dirs, 0, 1, "dirs [PARENT]",
     "list the directories in the server directory PARENT (default: the root)"},
    {"mkdir", TCommand::Mkdir, 2, 2, "mkdir PARENT NAME", "create the directory NAME in PARENT"},
    {"rmdir", TCommand::Rmdir, 2, 2, "rmdir PARENT NAME", "delete the directory NAME in PARENT"},
    {"rm", TCommand::Rm, 2, CAnyNumber, "rm DIR NAME...", "delete the files NAME... in DIR"},
};

constexpr std::string_view CSUsageLine = "Usage: ostrell-cli [OPTIONS] COMMAND WORDS... [OPTIONS]";

constexpr std::string_view CSPathsText =
    "Server paths are relative to the server's root: \"\", \"/\" and \".\" name the root,\n"
    "and a leading \"/\" is dropped (\"/docs/a.txt\" is \"docs/a.txt\"). Names that ls\n"
    "and dirs print to a terminal show control characters as \"?\".\n";

constexpr std::string_view CSOptionsText =
    "Options may come before, between or after the command words; \"--\" ends them.\n"
    "A value follows its option as the next argument or after \"=\" (--port=9000).\n";

constexpr std::string_view CSPasswordText =
    "The password is read from --password-file, else from the OSTRELL_PASSWORD\n"
    "environment variable, else asked for on the terminal; never from an argument.\n";

// ---- Declaring the options -----------------------------------------------------------------

// Plain decimal digits only: a sign, blanks, a base prefix or a suffix make the value
// unusable. CLI11's own conversion would read "0x50" as hexadecimal and "080" as octal.
std::optional<uint64_t> Decimal(std::string_view AText, uint64_t AMin, uint64_t AMax) {
  if (AText.empty() || AText.size() > 20 || AText.find_first_not_of("0123456789") != AText.npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto result = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (result.ec != std::errc() || value < AMin || value > AMax) {
    return std::nullopt;
  }
  return value;
}

// A number option: its range is checked once here and shown once in its help, with the
// field's value at declaration time as the default.
template <class T>
void Number(CLI::App& AApp, const std::string& AName, T& AField, uint64_t AMin, uint64_t AMax,
            const std::string& AHelp) {
  const std::string help = AHelp + ", " + std::to_string(AMin) + "-" + std::to_string(AMax) +
                           " (default " + std::to_string(AField) + ")";
  const CLI::Validator inRange(
      [AMin, AMax](std::string& AText) {
        return Decimal(AText, AMin, AMax)
                   ? std::string()
                   : "\"" + AText + "\" is not a number from " + std::to_string(AMin) + " to " +
                         std::to_string(AMax);
      },
      "");
  AApp.add_option_function<std::string>(
          AName,
          [&AField, AMin, AMax](const std::string& AText) {
            AField = static_cast<T>(*Decimal(AText, AMin, AMax));
          },
          help)
      ->type_name("N")
      ->check(inRange)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A text option; an empty value is a mistake, never a quiet default.
CLI::Option* Text(CLI::App& AApp, const std::string& AName, const std::string& AValueName,
                  std::function<void(const std::string&)> AStore, const std::string& AHelp) {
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
  AApp.set_help_flag("-h,--help", "show this text");
  Text(
      AApp, "--server", "HOST",
      [&](const std::string& AValue) { AOptions.Transfer.Server = AValue; },
      "server address (default " + AOptions.Transfer.Server + ")");
  Number(AApp, "--port", AOptions.Transfer.Port, 1, 65535, "server port");
  Text(
      AApp, "--user", "NAME",
      [&](const std::string& AValue) { AOptions.Transfer.UserName = AValue; },
      "user name (required)")
      ->required();
  Text(
      AApp, "--password-file", "FILE",
      [&](const std::string& AValue) { AOptions.PasswordFile = AValue; },
      "take the password from the first line of FILE");
  Number(AApp, "--packet-size", AOptions.Transfer.PacketSize, 1, 16777216,
         "file bytes per data packet");
  Number(AApp, "--attempts", AOptions.Transfer.AttemptCount, 0, 65535, "transfer attempts");
  Number(AApp, "--interval-ms", AOptions.Transfer.AttemptIntervalMS, 0, 65535,
         "pause after a failed attempt in ms");
  Number(AApp, "--connect-timeout-ms", AOptions.Transfer.ConnectTimeoutMS, 1, CMaxTimeoutMS,
         "connect time-out in ms");
  Number(AApp, "--read-timeout-ms", AOptions.Transfer.ReadTimeoutMS, 1, CMaxTimeoutMS,
         "read time-out in ms");
  AApp.add_flag("-q,--quiet", AOptions.Quiet, "print only errors");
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
  std::vector<std::string> args;
  bool optionsEnded = false;
  for (const std::string& arg : AArgs) {
    optionsEnded = optionsEnded || arg == "--";
    const CLI::Option* option = arg.starts_with("--") && arg.ends_with('=') && !optionsEnded
                                    ? AApp.get_option_no_throw(arg.substr(0, arg.size() - 1))
                                    : nullptr;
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
  for (const std::string& extra : AApp.remaining()) {
    if (extra != "--") {
      return "unknown option \"" + extra.substr(0, extra.find('=')) + "\"";
    }
  }
  return std::nullopt;
}

// CLI11's texts where they are plain already; its "missing value" text names types.
std::string OptionError(const CLI::ParseError& AError) {
  const std::string text = AError.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&AError) != nullptr && text.starts_with("-")) {
    return text.substr(0, text.find(':')) + " needs a value";
  }
  return text;
}

// Fills the command and its words; returns why they do not form a command, or nothing.
std::string ApplyCommand(TCliOptions& AOptions, const std::vector<std::string>& AWords) {
  if (AWords.empty()) {
    return "no command given";
  }
  for (const TCommandShape& shape : CCommands) {
    if (shape.Name != AWords.front()) {
      continue;
    }
    const size_t count = AWords.size() - 1;
    if (count < shape.MinWords || count > shape.MaxWords) {
      return std::string(shape.Name) + " takes: " + std::string(shape.Synopsis);
    }
    AOptions.Command = shape.Command;
    AOptions.Words.assign(AWords.begin() + 1, AWords.end());
    // A request line ends at a line break: a name holding one would forge lines of its own.
    // Only a download's local target never travels.
    const size_t travelling =
        shape.Command == TCommand::Download ? AOptions.Words.size() - 1 : AOptions.Words.size();
    for (size_t i = 0; i < travelling; ++i) {
      if (AOptions.Words[i].find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return "\"" + AOptions.Words[i] + "\" holds a line break, which a request cannot carry";
      }
    }
    if (shape.Command == TCommand::Download && !AOptions.Recursive) {
      for (size_t i = 0; i + 1 < AOptions.Words.size(); ++i) {
        if (NamePart(RemotePath(AOptions.Words[i])).empty()) {
          return "download takes a server file, not the directory \"" + AOptions.Words[i] + "\"";
        }
      }
    }
    return {};
  }
  return "unknown command \"" + AWords.front() + "\"";
}

// ---- Help ----------------------------------------------------------------------------------

// A name (and its value) in the first column, then the help in the second, wrapped at
// blanks to fit 80 columns; a name too wide for its column gets the help on the lines below.
void Column(std::string& AOut, std::string_view AName, std::string_view AHelp) {
  std::string line = "  " + std::string(AName);
  if (line.size() + 1 > CHelpColumn) {
    AOut += line + "\n";
    line.clear();
  }
  line.resize(CHelpColumn, ' ');
  size_t used = 0; // help characters on this line
  while (!AHelp.empty()) {
    const size_t blank = AHelp.find(' ');
    const std::string_view word = AHelp.substr(0, blank);
    AHelp.remove_prefix(blank == std::string_view::npos ? AHelp.size() : blank + 1);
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

std::string OptionNames(const CLI::Option& AOption) {
  std::string names;
  for (const std::string& name : AOption.get_snames()) {
    names += "-" + name + ", ";
  }
  for (const std::string& name : AOption.get_lnames()) {
    names += "--" + name + ", ";
  }
  names.resize(names.size() - 2);
  if (AOption.get_type_size() != 0) {
    names += " " + AOption.get_type_name();
  }
  return names;
}

} // namespace

TTransferSettings CliTransferDefaults() {
  TTransferSettings settings;
  settings.PacketSize = CIProgramPacketSize;
  settings.DeadlinePolicy = TDeadlinePolicy::ByProgress;
  settings.ProbePolicy = TProbePolicy::WhenQuiet;
  settings.RetryPolicy = {.RetryOnlyTransient = true, .NoCountdownAfterLastAttempt = true};
  return settings;
}

TParseResult ParseArguments(const std::vector<std::string>& AArgs) {
  TParseResult result;
  if (AArgs.empty()) {
    result.Outcome = TParseOutcome::ShortUsage;
    return result;
  }
  CLI::App app;
  std::vector<std::string> words;
  Declare(app, result.Options, words);
  std::vector<std::string> args = SplitEmptyValues(app, AArgs);
  // CLI11 takes its arguments last first.
  std::reverse(args.begin(), args.end());
  const auto fail = [&](std::string AError) {
    result.Outcome = TParseOutcome::UsageError;
    result.Error = std::move(AError);
    return result;
  };
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    // The help flag counts from the moment it is read; the checks that fail come later.
    if (app.get_help_ptr()->count() > 0 || dynamic_cast<const CLI::CallForHelp*>(&error)) {
      result.Outcome = TParseOutcome::Help;
      return result;
    }
    return fail(UnknownOption(app).value_or(OptionError(error)));
  }
  if (const auto unknown = UnknownOption(app)) {
    return fail(*unknown);
  }
  if (std::string error = ApplyCommand(result.Options, words); !error.empty()) {
    return fail(std::move(error));
  }
  if (result.Options.AcceptNew &&
      (!result.Options.CaFile.empty() || !result.Options.PinSha256.empty())) {
    return fail("--accept-new goes with known_servers, which --cacert and --pin-sha256 leave "
                "out");
  }
  return result;
}

bool IsSingleTransfer(const TCliOptions& AOptions) {
  return !AOptions.Recursive && AOptions.Words.size() <= 2;
}

std::string_view CommandName(TCommand ACommand) {
  for (const TCommandShape& shape : CCommands) {
    if (shape.Command == ACommand) {
      return shape.Name;
    }
  }
  return {};
}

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
    if (option != help && !option->get_positional()) {
      Column(text, OptionNames(*option), option->get_description());
    }
  }
  Column(text, OptionNames(*help), help->get_description());
  text += "\n" + std::string(CSPasswordText) + "\nExit status:\n";
  for (const TExitStatus& status : CExitStatuses) {
    text += "  " + std::to_string(status.Code);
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

std::string UsageErrorText(std::string_view AError) {
  return "ostrell-cli: " + TerminalSafe(AError) + "\nTry 'ostrell-cli --help'.\n";
}

std::string ServerLabel(const TCliOptions& AOptions) {
  const bool ipv6 = AOptions.Transfer.Server.find(':') != std::string::npos;
  return (ipv6 ? "[" + AOptions.Transfer.Server + "]" : AOptions.Transfer.Server) + ":" +
         std::to_string(AOptions.Transfer.Port);
}

// ---- The password ------------------------------------------------------------------------

TPasswordResult ResolvePassword(const std::optional<std::string>& APasswordFile,
                                const TPasswordSources& ASources) {
  TPasswordResult result;
  if (APasswordFile) {
    TPasswordFileRead read = ReadPasswordFile(*APasswordFile);
    result.Password = std::move(read.Password);
    result.Warning = std::move(read.Warning);
    result.Error = std::move(read.Error);
    return result;
  }
  if (ASources.Environment) {
    result.Password = ASources.Environment;
    return result;
  }
  if (ASources.Prompt) {
    result.Password = ASources.Prompt();
    if (result.Password) {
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
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still moves to the next line, so the next output starts on its own.
    quiet.c_lflag |= ECHONL | ICANON;
    FActive = ::tcsetattr(FFd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (FActive) {
      ::tcsetattr(FFd, TCSAFLUSH, &FSaved);
    }
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;
  bool Active() const { return FActive; }

private:
  int FFd;
  termios FSaved;
  bool FActive = false;
};

} // namespace

std::optional<std::string> PromptPassword(const std::string& APrompt) {
  const TUniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.Get() < 0) {
    return std::nullopt;
  }
  termios saved{};
  if (::tcgetattr(tty.Get(), &saved) != 0) {
    return std::nullopt;
  }
  WriteAll(tty.Get(), APrompt);
  std::string line;
  bool complete = false;
  {
    const TEchoOff echoOff(tty.Get(), saved);
    if (!echoOff.Active()) {
      return std::nullopt; // without echo off the password would show
    }
    // A signal interrupts the read (its handler is installed without SA_RESTART), so the
    // prompt ends and the settings are restored before the program decides what to do.
    for (;;) {
      char c = 0;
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
  if (!complete) {
    WriteAll(tty.Get(), "\n");
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

} // namespace ostrell::cli
