#pragma once

#include "ostrell/jobs/Profiles.h"
#include "ostrell/jobs/TransferSettings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::cli {

enum class TCommand { Upload, Download, Ls, Dirs, Mkdir, Rmdir, Rm };

// The settings ostrell-cli transfers with unless its options say otherwise: large packets, a
// deadline by progress, and only a broken or silent connection tried again, without a pause
// that promises an attempt that will not come.
TTransferSettings CliTransferDefaults();

// What one run of ostrell-cli is asked to do. The password is not part of it: it never
// comes from the command line (see ResolvePassword). The defaults here are the ones --help
// shows.
// "-j auto": the sessions of a tree transfer follow from the measured round trip.
inline constexpr int32_t CIAutoParallel = 0;
inline constexpr int32_t CIMaxCliParallel = 64;

struct TCliOptions {
  TCommand Command = TCommand::Upload;
  std::vector<std::string> Words; // the command's own words as typed, after the command name
  // The server, the account and how transfers go, handed down whole. The password is never
  // an option: it comes to Transfer.Password from ResolvePassword.
  TTransferSettings Transfer = CliTransferDefaults();
  bool Quiet = false; // only errors on stderr
  // Transfers of several files and of trees.
  bool Recursive = false;
  // Files moved at the same time; CIAutoParallel: as many as the link calls for (see
  // AutoParallel).
  int32_t Parallel = CIAutoParallel;
  bool SkipExisting = false;
  // What the names and paths of one tree transfer's plan may take, in MiB.
  int32_t MaxPlanMiB = 256;
  std::optional<std::string> PasswordFile;
  // TLS under every connection: the chain checked against CaFile (empty: the system's
  // store, and for a chain it rejects the known_servers file), or the server's key against
  // PinSha256 alone.
  bool Tls = false;
  std::string CaFile;
  std::string PinSha256;
  // Record a server that known_servers does not know without asking (never a changed key).
  bool AcceptNew = false;
  // The path commands' own flags: mkdir -p, rm -f, ls -l and ls -h.
  bool Parents = false;
  bool Force = false;
  bool Long = false;
  bool Human = false;
  // Each request and answer on stderr with its time (-v), and a result for scripts on stdout.
  bool Verbose = false;
  bool Json = false;
  // The profile the run uses (--profile, or NAME: in front of a server path), and where its
  // password comes from. Unset without a profile.
  std::optional<TPasswordSource> ProfilePassword;
  std::string ProfileName;
};

// The standard streams as a transfer's local side: "-" (and /dev/stdin for an upload,
// /dev/stdout for a download, which are the same streams).
bool IsStandardStream(const TCliOptions& AOptions, std::string_view AWord);

// True when the transfer is one file by the rules of a single job (one source, no -r); the
// other forms move several files or trees into an existing directory.
bool IsSingleTransfer(const TCliOptions& AOptions);

enum class TParseOutcome {
  Run,        // Options hold a complete command
  Help,       // show HelpText() and end
  Version,    // show VersionText() and end
  ShortUsage, // nothing was given: show ShortUsageText() and end with the usage status
  UsageError, // Error names the first mistake
};

struct TParseResult {
  TParseOutcome Outcome = TParseOutcome::Run;
  TCliOptions Options;
  std::string Error; // one line, without the program's name
};

// AArgs are the arguments without the program name. Options may stand before, between or
// after the command words, with their value as the next argument or after "="; "--" ends
// them, so that a word may start with "-". --help anywhere before "--" wins over any mistake.
// Server paths may name a profile of AProfiles ("NAME:path", --profile NAME); without them
// no name is one.
TParseResult ParseArguments(const std::vector<std::string>& AArgs,
                            const TProfiles* AProfiles = nullptr);

// "ostrell-cli 1.2.3"
std::string VersionText();

// A duration as the time-out options take it: a number with "ms", "s" or "m", or a bare
// number of seconds ("500ms", "30s", "2m", "30"); nothing when AText is none or out of
// [1 ms, 24 h].
std::optional<uint64_t> DurationMS(std::string_view AText);

// The name of a command as typed ("upload", "ls", ...).
std::string_view CommandName(TCommand ACommand);

// Everything: commands, options with their ranges and defaults, paths, password, exit
// statuses.
std::string HelpText();
// The few lines shown when ostrell-cli is started without arguments.
std::string ShortUsageText();
// What a usage error prints: the mistake on one line, then where to look.
std::string UsageErrorText(std::string_view AError);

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
  // The value of an environment variable a profile names; nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> Variable = {};
};

struct TPasswordResult {
  std::optional<std::string> Password;
  std::string Warning; // shown, but the password is still used
  std::string Error;   // set exactly when Password is not
  bool FromPrompt = false;
};

// The password file's first line wins, then the profile's source when it names a file or a
// variable, then the environment, then the prompt. FromPrompt tells that it was typed.
TPasswordResult ResolvePassword(const std::optional<std::string>& APasswordFile,
                                const TPasswordSources& ASources,
                                const std::optional<TPasswordSource>& AProfile = std::nullopt);

// Reads a line from /dev/tty with echo off, after writing APrompt there. The terminal's
// settings are put back however the read ends, a signal included; nothing when there is no
// terminal or the read was interrupted.
std::optional<std::string> PromptPassword(const std::string& APrompt);

} // namespace ostrell::cli
