/*
 * Turns the server's command line into a TServerOptions, or into a failure with a text for the
 * user. ParseServerArguments declares the options through TCommandLine, whose CLI11 bindings write
 * most values straight into the result while parsing. Addresses, the log level and the home arrive
 * as text and are converted afterwards, when the mode is chosen and the rules that span several
 * options are checked. The help text comes from the same declarations, shaped by TServerFormatter.
 * Nothing here opens a file or a socket.
 */
#include "server/ServerOptions.h"

#include "ostrell/platform/Exception.h"
#include "platform/Convert.h"
#include "server/RootDir.h"
#include "server/Users.h"

#include <CLI/CLI.hpp>
#include <optional>

namespace ostrell::server {

namespace {

// Shared upper bound of --max-connections, --max-sessions-per-user and --max-prelogin-per-address;
// the last also accepts 0, which means no limit there.
constexpr int CMaxConnectionsLimit = 10000;
// One day, 86,400,000 ms, which still fits a 32-bit int; Bounded and the range checks work on int
// values.
constexpr int CMaxTimeoutMS = 24 * 60 * 60 * 1000;
constexpr int CMaxLoginFailDelayMS = 60 * 1000;
// Ten years without leap days: 87,600 hours.
constexpr int CMaxPartialAgeHours = 10 * 365 * 24;

// Written by hand, unlike the option list below it in the help: a new or renamed option has to be
// entered here as well as in TCommandLine.
constexpr const char* CSUsage =
    R"(Usage: ostrell-server --root DIR --users FILE [--listen HOST:PORT] [--fsync]
                      [--listen-tls HOST:PORT --tls-cert FILE --tls-key FILE]
                      [--home-per-user] [--max-connections N] [--max-sessions-per-user N]
                      [--max-prelogin-per-address N] [--idle-timeout-ms N]
                      [--login-timeout-ms N] [--login-fail-delay-ms N]
                      [--partial-max-age-hours N] [--log-level LEVEL]
       ostrell-server (--add-user NAME | --passwd NAME) [--home DIR] --users FILE
       ostrell-server (--remove-user NAME | --upgrade-users) --users FILE
       ostrell-server --list-users [--home-per-user] --users FILE
       ostrell-server --version
)";

constexpr const char* CSDescription =
    "Serves the upload and the download service of Ostrell, keeping the files under DIR.";

constexpr const char* CSFooter =
    R"(An upload goes into a hidden partial file beside its target, one per user and name, and
replaces the target in one step when it completes: until then the old file stays whole and
downloadable, and an interrupted upload continues from the partial.

Accounts: a line "name:$scrypt$N=8192,r=8,p=1$SALT$HASH" per user, a salted, slow hash of
the MD5 that a login carries, optionally followed by ":home=DIR". Lines of the older form
"name:md5hex" still log in; the first line of the log counts them, and --passwd NAME (or
--upgrade-users for all of them) rewrites them.

SIGHUP reloads the users file: accounts added, removed or changed with the options above
take effect without a restart (a session of a removed or changed account ends at its next
request); a file that cannot be read, or that holds no account, leaves the accounts as they
were. It also sweeps old partials, and reads the TLS certificate and key again: both or
neither (a pair that cannot be used leaves the one in use, and the log says why).
SIGINT or SIGTERM stops the server: it stops accepting, ends every connection, exits 0.)";

// The text of an option gets CHelpWidth - CHelpColumn = 75 characters a line, so changing either
// constant changes where the descriptions break.
constexpr size_t CHelpWidth = 100;
constexpr size_t CHelpColumn = 25;

// The help as it always read: the two forms of the command and the description first, then
// every option with its value's name, its text wrapped to the width of a terminal and its
// range taken from the option's own check.
class TServerFormatter : public CLI::Formatter {
public:
  // The column has to be the one make_option_desc subtracts, or the wrapped text would run past
  // CHelpWidth.
  TServerFormatter() { column_width(CHelpColumn); }

  // Ignores the app and name CLI11 passes in. The description is printed here, after the usage
  // forms, and make_description returns nothing so that it does not appear twice.
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(CSUsage) + "\n" + CSDescription + "\n";
  }
  std::string make_description(const CLI::App*) const override { return {}; }

  // Gives just the value's name. CLI11's own version would add marks such as the required one and
  // the excluded options, which are many here.
  std::string make_option_opts(const CLI::Option* AOption) const override {
    const std::string type = AOption->get_type_name();
    // CLI11 appends a range check to the type name after a colon. In "N:INT in [1 - 10000]" the
    // match is at 5, the last colon before it at 1, so " N" is printed. Searching back from the
    // match matters because a name may hold a colon itself: "HOST:PORT" has no range and is kept
    // whole.
    const size_t range = type.find(" in [");
    return type.empty() ? std::string()
                        : " " + type.substr(0, range == std::string::npos ? type.size()
                                                                          : type.rfind(':', range));
  }

  std::string make_option_desc(const CLI::Option* AOption) const override {
    std::string text = AOption->get_description();
    // A range check shows as "N:INT in [1 - 10000]" in the type name.
    const std::string type = AOption->get_type_name();
    // For "N:INT in [1 - 10000]" the match is at 5, so the bounds start at 10 and run to the
    // bracket at 19: "1 - 10000", which becomes "; 1 to 10000" after the description. This relies
    // on the wording of CLI::Range; a check with another wording is left out of the text.
    const size_t range = type.find(" in [");
    if (range != std::string::npos) {
      std::string bounds = type.substr(range + 5, type.find(']', range) - range - 5);
      bounds.replace(bounds.find(" - "), 3, " to ");
      text += "; " + bounds;
    }
    return Wrap(text, CHelpWidth - CHelpColumn);
  }

private:
  // Greedy wrapping at spaces. With a width of 10, "aaaa bbbb cc" keeps the first two words
  // together (4 + 1 + 4 = 9) and breaks before "cc" (9 + 1 + 2 = 12). A word longer than AWidth is
  // not split but gets a line to itself. No indent is added after a break.
  static std::string Wrap(const std::string& AText, size_t AWidth) {
    std::string wrapped;
    size_t lineLength = 0;
    size_t start = 0;
    while (start < AText.size()) {
      size_t end = AText.find(' ', start);
      if (end == std::string::npos) {
        end = AText.size();
      }
      const size_t length = end - start;
      // The 1 is the space that would join the word to the line. The test for a started line keeps
      // an overlong first word from producing an empty line before it.
      if (lineLength > 0 && lineLength + 1 + length > AWidth) {
        wrapped += '\n';
        lineLength = 0;
      } else if (lineLength > 0) {
        wrapped += ' ';
        ++lineLength;
      }
      wrapped.append(AText, start, length);
      lineLength += length;
      start = end + 1;
    }
    return wrapped;
  }
};

// The number in AText when it lies in AMin to AMax, both included; nothing when it is out of range
// or StrToInt64 throws EConvertError. Callers thus see one kind of refusal for both.
std::optional<int> Bounded(std::string_view AText, int AMin, int AMax) {
  try {
    // Compared as 64 bits before the cast, so that a value too large for int is refused instead of
    // being narrowed into the range.
    const int64_t value = StrToInt64(AText);
    if (value >= AMin && value <= AMax) {
      return static_cast<int>(value);
    }
  } catch (const EConvertError&) {
  }
  return std::nullopt;
}

// The check of a listener's address.
CLI::Validator ListenAddress() {
  // CLI11 takes an empty string as a pass and other text as the error to report. The text itself
  // is not changed, so ParseServerArguments can parse the same words again and rely on success.
  // The empty description keeps the help's type name at "HOST:PORT".
  return CLI::Validator(
      [](std::string& AText) -> std::string {
        return ParseListen(AText) ? std::string()
                                  : "expects HOST:PORT (port 0 to 65535), not " + AText;
      },
      "", "HOST:PORT");
}

// The check of a log level's word.
CLI::Validator LogLevelWord() {
  // A word that passes here is one LogLevelOf knows, which is what lets ParseServerArguments
  // dereference its result without a test.
  return CLI::Validator(
      [](std::string& AText) -> std::string {
        return LogLevelOf(AText) ? std::string() : "expects error, info or debug, not " + AText;
      },
      "", "LEVEL");
}

// The command line's options, each declared once with its range and its help.
struct TCommandLine {
  CLI::App App{CSDescription, "ostrell-server"};
  // The addresses are kept as text until parsing is over; empty means the option was not given,
  // and then the defaults in the settings stand.
  std::string Listen;
  std::string ListenTls;
  std::string HomeText;
  // The two flags exist for CLI11 to bind to; the mode is chosen from the count of the options,
  // not from these values.
  bool UpgradeFlag = false;
  bool ListFlag = false;
  // CLI11 does not run the check on a default, so this word must itself be one that LogLevelOf
  // knows.
  std::string LogLevel = "info";
  // These point into App, which owns the options, and are valid as long as this object is.
  CLI::Option* ListUsers = nullptr;
  CLI::Option* HomePerUser = nullptr;
  CLI::Option* AddUser = nullptr;
  CLI::Option* RemoveUser = nullptr;
  CLI::Option* Passwd = nullptr;
  CLI::Option* Upgrade = nullptr;
  CLI::Option* Home = nullptr;

  // App keeps references to fields of AOptions and of this object and writes to them during the
  // parse, so AOptions must outlive it. An option that is not given leaves its field at the
  // default.
  explicit TCommandLine(TServerOptions& AOptions) {
    App.formatter(std::make_shared<TServerFormatter>());
    App.footer(CSFooter);
    App.set_help_flag("-h,--help", "print this help and exit");
    App.set_version_flag("--version", ServerVersionText(), "print the version and exit");
    // Words it does not know are reported by ParseServerArguments, in the order given.
    App.allow_extras();

    // Collects the options that make sense only while serving, so that the account commands and
    // --home can exclude them in one loop. A new serving option belongs in this list, or an
    // account command would accept it.
    std::vector<CLI::Option*> serving;
    // Not marked as required, because the account commands work without a root;
    // ParseServerArguments asks for it once it knows that none of them was given.
    serving.push_back(
        App.add_option("--root", AOptions.Root,
                       "directory whose contents the clients see; they cannot leave it")
            ->type_name("DIR"));
    // Needed by serving and by every account command. Help and version still work without it,
    // since CLI11 handles those flags before it looks for missing options.
    App.add_option("--users", AOptions.UsersFile,
                   "accounts, one line each (see below); must belong to the server's user "
                   "with mode 0600, or to root with the server's group and mode 0640")
        ->type_name("FILE")
        ->required();
    serving.push_back(
        App.add_option("--listen", Listen,
                       "address to listen on (default 127.0.0.1:8999); port 0 picks a free one. "
                       "The bound address is printed as \"listening on HOST:PORT\".")
            ->type_name("HOST:PORT")
            ->check(ListenAddress()));
    serving.push_back(
        App.add_option("--listen-tls", ListenTls,
                       "address of a listener whose connections speak TLS (with --tls-cert and "
                       "--tls-key); printed as \"listening with TLS on HOST:PORT\". Without "
                       "--listen, only this one listens.")
            ->type_name("HOST:PORT")
            ->check(ListenAddress()));
    serving.push_back(App.add_option("--tls-cert", AOptions.TlsCert,
                                     "the TLS listener's certificate, with the chain behind it "
                                     "(PEM)")
                          ->type_name("FILE"));
    serving.push_back(
        App.add_option("--tls-key", AOptions.TlsKey, "the certificate's private key (PEM)")
            ->type_name("FILE"));
    serving.push_back(
        App.add_option("--max-connections", AOptions.Settings.MaxConnections,
                       "connections served at once (default 64), at most half of them not "
                       "logged in; a new one takes the place of the oldest not logged in of the "
                       "address that holds the most")
            ->type_name("N")
            ->check(CLI::Range(1, CMaxConnectionsLimit)));
    serving.push_back(App.add_option("--max-sessions-per-user",
                                     AOptions.Settings.MaxSessionsPerUser,
                                     "sessions one user may have logged in at once (default "
                                     "48); a login beyond them is refused")
                          ->type_name("N")
                          ->check(CLI::Range(1, CMaxConnectionsLimit)));
    serving.push_back(
        App.add_option("--max-prelogin-per-address", AOptions.Settings.MaxPreLoginPerAddress,
                       "connections one address may have open before they log in (default 0: "
                       "no limit of its own); more are closed at once")
            ->type_name("N")
            ->check(CLI::Range(0, CMaxConnectionsLimit)));
    serving.push_back(App.add_option("--idle-timeout-ms", AOptions.Settings.Session.IdleTimeoutMS,
                                     "a connection that sends nothing for this long, takes "
                                     "longer to send one packet, sends an open upload no "
                                     "payload or takes none of the bytes sent to it for this "
                                     "long is closed (default 120000)")
                          ->type_name("N")
                          ->check(CLI::Range(1, CMaxTimeoutMS)));
    serving.push_back(App.add_option("--login-timeout-ms", AOptions.Settings.Session.LoginTimeoutMS,
                                     "a connection must log in within this time of its start "
                                     "(default 10000)")
                          ->type_name("N")
                          ->check(CLI::Range(1, CMaxTimeoutMS)));
    serving.push_back(App.add_option("--login-fail-delay-ms",
                                     AOptions.Settings.Session.LoginFailDelayMS,
                                     "a refused login is answered after this delay (default "
                                     "1000); the third on a connection closes it, and 20 "
                                     "from one address within 10 minutes lock it out for 10")
                          ->type_name("N")
                          ->check(CLI::Range(0, CMaxLoginFailDelayMS)));
    serving.push_back(App.add_option("--partial-max-age-hours",
                                     AOptions.Settings.PartialMaxAgeHours,
                                     "partial files of uploads not written for this long are "
                                     "removed: after the start, every hour and on SIGHUP "
                                     "(default 168)")
                          ->type_name("N")
                          ->check(CLI::Range(0, CMaxPartialAgeHours)));
    // Left out of the serving list because --list-users accepts it too; its exclusions are set
    // separately at the end.
    HomePerUser = App.add_flag("--home-per-user", AOptions.HomePerUser,
                               "every account without a home of its own sees only the "
                               "directory of its name below DIR, made at its first login");
    serving.push_back(
        App.add_option("--log-level", LogLevel,
                       "what the log writes: error (failures, and the start, reloads and the "
                       "stop), info (also successful logins, transfers and a line a minute per "
                       "address with refused logins; the default) or debug (also every request)")
            ->type_name("LEVEL")
            ->check(LogLevelWord()));
    serving.push_back(App.add_flag("--fsync", AOptions.Settings.Session.Fsync,
                                   "a completed upload is flushed to disk, with its directory, "
                                   "before it is confirmed (default off)"));
    // --add-user, --passwd and --remove-user share the field Account. That works because they
    // exclude one another, so one of them at most fills it.
    AddUser = App.add_option("--add-user", AOptions.Account,
                             "add an account to FILE (created with mode 0600); the password is "
                             "asked twice on a terminal, else read as one line from stdin")
                  ->type_name("NAME");
    Passwd = App.add_option("--passwd", AOptions.Account,
                            "set a new password for an account of FILE, asked as for "
                            "--add-user")
                 ->type_name("NAME");
    RemoveUser = App.add_option("--remove-user", AOptions.Account, "remove an account from FILE")
                     ->type_name("NAME");
    Upgrade = App.add_flag("--upgrade-users", UpgradeFlag,
                           "rewrite every line of the old md5 form of FILE in the new one, from "
                           "the digest it holds: the passwords stay");
    ListUsers = App.add_flag("--list-users", ListFlag,
                             "print every account of FILE: its name, the form of its line "
                             "(scrypt with its parameters, or the old md5) and its home");
    Home = App.add_option("--home", HomeText,
                          "with --add-user or --passwd: the account sees only DIR, a directory "
                          "relative to the root (made at its first login)")
               ->type_name("DIR");
    // At most one of these commands may be given, and none of them together with a serving option:
    // "--add-user NAME --root DIR" is refused during the parse.
    const std::vector<CLI::Option*> edits = {AddUser, Passwd, RemoveUser, Upgrade, ListUsers};
    for (CLI::Option* account : edits) {
      for (CLI::Option* other : edits) {
        // CLI11 throws when an option is told to exclude itself.
        if (other != account) {
          account->excludes(other);
        }
      }
      for (CLI::Option* option : serving) {
        account->excludes(option);
      }
    }
    // This leaves --home with --remove-user, --upgrade-users or --list-users still possible;
    // ParseServerArguments refuses those by the mode.
    for (CLI::Option* option : serving) {
      Home->excludes(option);
    }
    // A home per user changes what serving and listing see; the edits do not use it.
    for (CLI::Option* edit : {AddUser, Passwd, RemoveUser, Upgrade, Home}) {
      HomePerUser->excludes(edit);
    }
  }
};

} // namespace

// Splits HOST:PORT, with an IPv6 host in brackets. Only the form and the port are checked: the
// host is not resolved until TServer::Listen, so an unknown name passes here and fails there.
TResult<TListenAddress> ParseListen(std::string_view AText) {
  const TFailure refused =
      LocalFailure("expects HOST:PORT (port 0 to 65535), not " + std::string(AText));
  std::string_view host;
  std::string_view port;
  if (!AText.empty() && AText.front() == '[') {
    // For "[::1]:8999" the match is at 4, which gives the host "::1" and the port "8999". A
    // bracketed host without a port has no match and is refused.
    const size_t close = AText.find("]:");
    if (close == std::string_view::npos) {
      return refused;
    }
    host = AText.substr(1, close - 1);
    port = AText.substr(close + 2);
  } else {
    // Splitting at the last colon and then refusing a host that still holds one turns away
    // "::1:80", which could be an address with a port or an address alone.
    const size_t colon = AText.rfind(':');
    if (colon == std::string_view::npos) {
      return refused;
    }
    host = AText.substr(0, colon);
    port = AText.substr(colon + 1);
    // An unbracketed IPv6 address would make the port ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return refused;
    }
  }
  const auto number = Bounded(port, 0, 65535);
  // An empty host is refused because ListenOn would take it as every interface, so ":8999" cannot
  // open the server wider than was spelled out. A sign is refused even when the value is in range,
  // as in "+80" or "-0".
  if (host.empty() || !number || port.front() == '+' || port.front() == '-') {
    return refused;
  }
  return TListenAddress{std::string(host), static_cast<uint16_t>(*number)};
}

// Order matters: the parse fills the options, unknown words are reported, addresses are converted,
// the mode is chosen, and the checks that depend on the mode come last. The first failure ends it.
TResult<TServerOptions> ParseServerArguments(const std::vector<std::string>& AArgs) {
  TServerOptions options;
  TCommandLine line(options);
  // CLI11 takes the words last first.
  std::vector<std::string> words(AArgs.rbegin(), AArgs.rend());
  // CLI11's help and version signals derive from ParseError, so their handlers must stand before
  // the general one, or asking for help would be answered as a failure. Both return at once,
  // skipping the checks below, so "--help" needs no --root.
  try {
    line.App.parse(words);
  } catch (const CLI::CallForHelp&) {
    options.Mode = TServerMode::Help;
    return options;
  } catch (const CLI::CallForVersion&) {
    options.Mode = TServerMode::Version;
    return options;
  } catch (const CLI::ParseError& e) {
    return LocalFailure(e.what());
  }
  // allow_extras lets the parse finish with these words set aside, so they can be named together
  // in one message. An error of a known option, such as a value out of range, is reported before
  // them.
  if (const std::vector<std::string> extra = line.App.remaining(); !extra.empty()) {
    std::string error = "unexpected argument:";
    for (const std::string& word : extra) {
      error += " " + word;
    }
    return LocalFailure(error);
  }
  if (!line.Listen.empty()) {
    const TResult<TListenAddress> listen = ParseListen(line.Listen);
    options.Settings.Host = listen->Host; // checked by the option's own validator
    options.Settings.Port = listen->Port;
  }
  if (!line.ListenTls.empty()) {
    // Checks that both names were given, not that the files can be read. Certificate or key
    // without the listener is refused further down, so a forgotten --listen-tls does not leave the
    // server on plain TCP unnoticed.
    if (options.TlsCert.empty() || options.TlsKey.empty()) {
      return LocalFailure("--listen-tls needs --tls-cert FILE and --tls-key FILE");
    }
    const TResult<TListenAddress> listen = ParseListen(line.ListenTls);
    options.Settings.ListenTls = true;
    options.Settings.TlsHost = listen->Host;
    options.Settings.TlsPort = listen->Port;
    // A TLS listener alone, unless a plain one is asked for as well.
    options.Settings.ListenPlain = !line.Listen.empty();
  } else if (!options.TlsCert.empty() || !options.TlsKey.empty()) {
    return LocalFailure("--tls-cert and --tls-key go with --listen-tls HOST:PORT");
  }
  // The order of the tests does not matter, since the exclusions let one of these through at most.
  // With none given the mode keeps its initial value and a root is demanded; an empty --root
  // counts as missing.
  if (line.AddUser->count() > 0) {
    options.Mode = TServerMode::AddUser;
  } else if (line.Passwd->count() > 0) {
    options.Mode = TServerMode::Passwd;
  } else if (line.RemoveUser->count() > 0) {
    options.Mode = TServerMode::RemoveUser;
  } else if (line.Upgrade->count() > 0) {
    options.Mode = TServerMode::UpgradeUsers;
  } else if (line.ListUsers->count() > 0) {
    options.Mode = TServerMode::ListUsers;
  } else if (options.Root.empty()) {
    return LocalFailure("--root is required");
  }
  options.LogLevel = *LogLevelOf(line.LogLevel); // checked by the option's own validator
  if (line.Home->count() > 0) {
    // Reached with --remove-user, --upgrade-users or --list-users. A lone --home has already
    // failed above for want of a root, which it excludes.
    if (options.Mode != TServerMode::AddUser && options.Mode != TServerMode::Passwd) {
      return LocalFailure("--home goes with --add-user NAME or --passwd NAME");
    }
    // A colon is refused because it separates the fields of an account's line, where the home is
    // stored as ":home=DIR". The refused text goes through Printable, so control bytes in it do
    // not reach the terminal raw.
    if (!IsValidHome(line.HomeText)) {
      return LocalFailure("--home expects a directory relative to the root without \"..\" or "
                          "\":\", not " +
                          Printable(line.HomeText));
    }
    options.Home = line.HomeText;
  }
  return options;
}

std::string ServerVersionText() {
  return std::string("ostrell-server ") + OSTRELL_VERSION;
}

// Builds the options anew just to print them, without parsing anything, so the names and ranges
// shown are those ParseServerArguments enforces.
std::string ServerUsageText() {
  TServerOptions options;
  TCommandLine line(options);
  return line.App.help();
}

} // namespace ostrell::server
