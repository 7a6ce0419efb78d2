#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::cli {

enum class TCommand { Upload, Download, Ls, Dirs, Mkdir, Rmdir, Rm };

// What one run of ostrell-cli is asked to do. The password is not part of it: it never
// comes from the command line (see ResolvePassword).
struct TCliOptions {
  TCommand Command = TCommand::Upload;
  std::vector<std::string> Words; // the command's own words, after the command name
  std::string Server = "127.0.0.1";
  uint16_t Port = 8999;
  std::string User;
  int32_t PacketSize = 131072;
  uint16_t Attempts = 3;
  uint16_t IntervalMS = 15000;
  std::optional<std::string> PasswordFile;
};

// Either options, or a request for help, or the reason the command line is unusable.
struct TParseResult {
  TCliOptions Options;
  bool Help = false;
  std::string Error; // empty when Options (or Help) is valid
};

// AArgs are the arguments without the program name. Options may stand before, between or
// after the command words; "--" ends them, so that a word may start with "-".
TParseResult ParseArguments(const std::vector<std::string>& AArgs);

// The name of a command as typed ("upload", "ls", ...).
std::string_view CommandName(TCommand ACommand);

std::string UsageText();

// "HOST:PORT", with an IPv6 address in brackets so that its colons stay readable.
std::string ServerLabel(const TCliOptions& AOptions);

// ---- The password ------------------------------------------------------------------------

// Where a password may come from besides the file named on the command line; main fills it
// from the process, the tests with their own values.
struct TPasswordSources {
  std::optional<std::string> Environment; // the value of OSTRELL_PASSWORD, when set
  // Asks for the password without echo; nothing when there is no terminal to ask on or the
  // question was broken off.
  std::function<std::optional<std::string>()> Prompt;
};

struct TPasswordResult {
  std::optional<std::string> Password;
  std::string Warning; // shown, but the password is still used
  std::string Error;   // set exactly when Password is not
};

// The password file's first line wins, then the environment, then the prompt.
TPasswordResult ResolvePassword(const std::optional<std::string>& APasswordFile,
                                const TPasswordSources& ASources);

// Reads a line from /dev/tty with echo off, after writing APrompt there. The terminal's
// settings are put back however the read ends, a signal included; nothing when there is no
// terminal or the read was interrupted.
std::optional<std::string> PromptPassword(const std::string& APrompt);

} // namespace ostrell::cli
