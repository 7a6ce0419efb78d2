#include "cli/CliOptions.h"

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

struct TCommandShape {
  std::string_view Name;
  TCommand Command;
  size_t MinWords;
  size_t MaxWords;
  std::string_view Synopsis;
};

constexpr size_t CAnyNumber = static_cast<size_t>(-1);

constexpr TCommandShape CCommands[] = {
    {"upload", TCommand::Upload, 1, 2, "upload SOURCE [TARGET]"},
    {"download", TCommand::Download, 2, 2, "download SOURCE TARGET"},
    {"ls", TCommand::Ls, 1, 1, "ls DIR"},
    {"dirs", TCommand::Dirs, 1, 1, "dirs PARENT"},
    {"mkdir", TCommand::Mkdir, 2, 2, "mkdir PARENT NAME"},
    {"rmdir", TCommand::Rmdir, 2, 2, "rmdir PARENT NAME"},
    {"rm", TCommand::Rm, 2, CAnyNumber, "rm DIR NAME..."},
};

const char* const CSUsage =
    R"(Usage: ostrell-cli [OPTIONS] COMMAND WORDS... [OPTIONS]

Commands:
  upload SOURCE [TARGET]   send the local file SOURCE to the server path TARGET
                           (without TARGET: SOURCE's file name in the server's root),
                           continuing from where the server's copy ends
  download SOURCE TARGET   fetch the server path SOURCE into the local file TARGET,
                           continuing after what TARGET already holds
  ls DIR                   list the files of the server directory DIR (name TAB size)
  dirs PARENT              list the directories in the server directory PARENT
  mkdir PARENT NAME        create the directory NAME in PARENT
  rmdir PARENT NAME        delete the directory NAME in PARENT
  rm DIR NAME...           delete the files NAME... in DIR

Options may come before, between or after the command words; "--" ends them.
A value follows its option as the next argument or after "=" (--port=9000).
  --server HOST            server address (default 127.0.0.1)
  --port N                 server port, 1-65535 (default 8999)
  --user NAME              user name (required)
  --password-file FILE     take the password from the first line of FILE
  --packet-size N          file bytes per data packet, 1-16777216 (default 131072)
  --attempts N             transfer attempts, 0-65535 (default 3)
  --interval-ms N          pause after a failed attempt in ms, 0-65535 (default 15000)
  -h, --help               show this text

The password is read from --password-file, else from the OSTRELL_PASSWORD
environment variable, else asked for on the terminal; never from an argument.

Exit status: 0 done, 1 failed, 2 bad usage or no password, 130 interrupted.
)";

// Plain decimal digits only: a sign, blanks or a suffix make the value unusable.
bool ParseNumber(std::string_view AText, uint64_t AMin, uint64_t AMax, uint64_t& AOut) {
  if (AText.empty() || AText.size() > 20) {
    return false;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size() || AText[0] == '-' ||
      AText[0] == '+') {
    return false;
  }
  if (value < AMin || value > AMax) {
    return false;
  }
  AOut = value;
  return true;
}

std::string NumberError(std::string_view AOption, std::string_view AText, uint64_t AMin,
                        uint64_t AMax) {
  return std::string(AOption) + ": \"" + std::string(AText) + "\" is not a number from " +
         std::to_string(AMin) + " to " + std::to_string(AMax);
}

// Stores the value of one option; returns why it cannot be used, or nothing.
std::string ApplyOption(TCliOptions& AOptions, std::string_view AName, const std::string& AValue) {
  uint64_t number = 0;
  const auto numeric = [&](uint64_t AMin, uint64_t AMax) {
    return ParseNumber(AValue, AMin, AMax, number) ? std::string()
                                                   : NumberError(AName, AValue, AMin, AMax);
  };
  std::string error;
  if (AName == "--server") {
    if (AValue.empty()) {
      return "--server needs a host";
    }
    AOptions.Server = AValue;
  } else if (AName == "--user") {
    if (AValue.empty()) {
      return "--user needs a name";
    }
    AOptions.User = AValue;
  } else if (AName == "--password-file") {
    if (AValue.empty()) {
      return "--password-file needs a file name";
    }
    AOptions.PasswordFile = AValue;
  } else if (AName == "--port") {
    if ((error = numeric(1, 65535)).empty()) {
      AOptions.Port = static_cast<uint16_t>(number);
    }
  } else if (AName == "--packet-size") {
    if ((error = numeric(1, 16777216)).empty()) {
      AOptions.PacketSize = static_cast<int32_t>(number);
    }
  } else if (AName == "--attempts") {
    if ((error = numeric(0, 65535)).empty()) {
      AOptions.Attempts = static_cast<uint16_t>(number);
    }
  } else if (AName == "--interval-ms") {
    if ((error = numeric(0, 65535)).empty()) {
      AOptions.IntervalMS = static_cast<uint16_t>(number);
    }
  } else {
    error = "unknown option \"" + std::string(AName) + "\"";
  }
  return error;
}

bool TakesValue(std::string_view AName) {
  return AName == "--server" || AName == "--port" || AName == "--user" ||
         AName == "--password-file" || AName == "--packet-size" || AName == "--attempts" ||
         AName == "--interval-ms";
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
    return {};
  }
  return "unknown command \"" + AWords.front() + "\"";
}

} // namespace

TParseResult ParseArguments(const std::vector<std::string>& AArgs) {
  TParseResult result;
  std::vector<std::string> words;
  bool optionsEnded = false;
  // The first problem is the one reported, but the scan goes on so that --help anywhere
  // still shows the help.
  const auto fail = [&](std::string AError) {
    if (result.Error.empty()) {
      result.Error = std::move(AError);
    }
  };
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      result.Help = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (!TakesValue(name)) {
      fail("unknown option \"" + name + "\"");
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < AArgs.size()) {
      value = AArgs[++i];
    } else {
      fail(name + " needs a value");
      continue;
    }
    if (std::string error = ApplyOption(result.Options, name, value); !error.empty()) {
      fail(std::move(error));
    }
  }
  if (result.Help) {
    result.Error.clear();
    return result;
  }
  if (result.Error.empty()) {
    result.Error = ApplyCommand(result.Options, words);
  }
  if (result.Error.empty() && result.Options.User.empty()) {
    fail("--user is required");
  }
  return result;
}

std::string_view CommandName(TCommand ACommand) {
  for (const TCommandShape& shape : CCommands) {
    if (shape.Command == ACommand) {
      return shape.Name;
    }
  }
  return {};
}

std::string UsageText() {
  return CSUsage;
}

std::string ServerLabel(const TCliOptions& AOptions) {
  const bool ipv6 = AOptions.Server.find(':') != std::string::npos;
  return (ipv6 ? "[" + AOptions.Server + "]" : AOptions.Server) + ":" +
         std::to_string(AOptions.Port);
}

// ---- The password ------------------------------------------------------------------------

namespace {

class TFd {
public:
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() {
    if (FFd >= 0) {
      ::close(FFd);
    }
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

bool IsLineEnd(char AChar) {
  return AChar == '\n' || AChar == '\r';
}

// Reads up to the first line end; whatever follows it is never read.
TPasswordResult ReadPasswordFile(const std::string& AFileName) {
  TPasswordResult result;
  const auto failure = [&](int AErrno) {
    result.Error =
        "cannot read password file \"" + AFileName + "\": " + std::string(std::strerror(AErrno));
    return result;
  };
  const TFd fd(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    return failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    return failure(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return failure(EISDIR);
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    result.Warning =
        "warning: password file \"" + AFileName + "\" is readable by group or others; chmod 600 it";
  }
  std::string line;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(errno);
    }
    const std::string_view got(chunk, static_cast<size_t>(n));
    const auto end = std::find_if(got.begin(), got.end(), IsLineEnd);
    line.append(got.begin(), end);
    if (n == 0 || end != got.end()) {
      break;
    }
  }
  result.Password = std::move(line);
  return result;
}

} // namespace

TPasswordResult ResolvePassword(const std::optional<std::string>& APasswordFile,
                                const TPasswordSources& ASources) {
  if (APasswordFile) {
    return ReadPasswordFile(*APasswordFile);
  }
  TPasswordResult result;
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

void WriteAll(int AFd, std::string_view AText) {
  while (!AText.empty()) {
    const ssize_t n = ::write(AFd, AText.data(), AText.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    AText.remove_prefix(static_cast<size_t>(n));
  }
}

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
  const TFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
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
