/*
 * Turns the command line into a TDesktopOptions and holds the help text. Callbacks registered with
 * CLI11 write straight into the result's fields, so an option that is not given leaves its
 * optional empty. Flags written with a value are refused first, then the parser runs, then the
 * rules that tie several options together are checked; the first failure fills Error and ends the
 * work. Nothing is printed here and the program is not ended here: the caller acts on Error, Help
 * and Version.
 */
#include "desktop/DesktopOptions.h"

#include "app/WindowArguments.h"

#include <CLI/CLI.hpp>

namespace ostrell {

namespace {

const char* const CSHelp =
    "Usage: ostrell-desktop [options]\n"
    "\n"
    "The desktop client of an Ostrell file server: this computer's files and the server's\n"
    "side by side.\n"
    "\n"
    "Options:\n"
    "  --server HOST      the server's host name or address\n"
    "  --port N           its port, 1..65535 (default 8999)\n"
    "  --user NAME        the account\n"
    "  --connect          connect at once, with the password from OSTRELL_PASSWORD\n"
    "  --local-dir DIR    the folder the local pane shows first\n"
    "  --remote-dir PATH  the server folder to open once connected\n"
    "  --upload PATH      once connected, upload the local file or folder PATH into\n"
    "                     that server folder (with --connect)\n"
    "  --settings FILE    keep the settings in FILE (an INI file) instead of\n"
    "                     ~/.config/Ostrell/ostrell-desktop.ini\n"
    "  --version          the program's version\n"
    "  -h, --help         this text\n"
    "\n"
    "The settings hold the recent servers (never a password), the time-outs and how\n"
    "transfers go (Connection, Settings...):\n"
    "  [Network] ConnectTimeoutMS=15000, ReadTimeoutMS=30000 (1..600000)\n"
    "  [Transfers] Parallel=4 (1..64), AttemptCount=3 (1..100),\n"
    "              AttemptIntervalMS=15000 (0..60000), Existing=ask|overwrite|skip\n"
    "The sites (Connection, Sites...) are the profiles of ~/.config/Ostrell/servers.ini.\n";

} // namespace

TDesktopOptions ParseDesktopOptions(const std::vector<std::string>& AArgs) {
  TDesktopOptions options;
  CLI::App app;
  // AField is captured by reference and refers to a field of options, not to anything local to
  // this lambda, so the callback can still write to it when the parser runs later.
  const auto text = [&](const std::string& AName, std::optional<QString>& AField, bool ATrim) {
    app.add_option_function<std::string>(AName, [&AField, ATrim](const std::string& AValue) {
      const QString value = QString::fromLocal8Bit(AValue);
      // Only --server asks for trimming; blanks around a user name or a path are kept as given.
      AField = ATrim ? value.trimmed() : value;
    });
  };
  text("--server", options.Server, true);
  text("--user", options.User, false);
  text("--local-dir", options.LocalDir, false);
  text("--remote-dir", options.RemoteDir, false);
  text("--upload", options.Upload, false);
  text("--settings", options.SettingsFile, false);
  // The validator below runs before this callback, so std::stoi sees only one to five digits and
  // cannot throw.
  app.add_option_function<std::string>(
         "--port", [&](const std::string& AValue) { options.Port = std::stoi(AValue); })
      ->check(CLI::Validator(
          [](std::string& AValue) -> std::string {
            // Five digits at most keep the number within an int: "99999" converts and then fails
            // the range. A sign, as in "-1" or "+80", is not a digit and is refused.
            const bool digits = !AValue.empty() && AValue.size() <= 5 &&
                                AValue.find_first_not_of("0123456789") == std::string::npos;
            // Anything that is not a plain number becomes 0, which the range refuses just as it
            // does a typed 0.
            const int port = digits ? std::stoi(AValue) : 0;
            // CLI11 takes an empty string from a validator as acceptance and other text as the
            // error.
            return port >= 1 && port <= 65535 ? "" : "\"" + AValue + "\" is no port (1..65535)";
          },
          ""));
  app.add_flag("--connect", options.Connect)->disable_flag_override();
  app.add_flag("--version", options.Version);
  // Removes CLI11's built-in help flag, which would end the parse by an exception; -h then becomes
  // an ordinary flag that sets options.Help.
  app.set_help_flag();
  app.add_flag("-h,--help", options.Help);
  // A value given to a flag is no value it takes: the word is not one of ours.
  for (const std::string& arg : AArgs) {
    if (arg.starts_with("--connect=") || arg.starts_with("--help=") ||
        arg.starts_with("--version=")) {
      options.Error = QStringLiteral("unknown option \"%1\"").arg(QString::fromLocal8Bit(arg));
      return options;
    }
  }
  if (const std::string error = ParseWindowArguments(app, AArgs); !error.empty()) {
    options.Error = QString::fromLocal8Bit(error);
    return options;
  }
  // Leaves before the rules on combined options, so "--connect --help" shows the help instead of
  // complaining about --server.
  if (options.Help || options.Version) {
    return options;
  }
  if (options.Connect && (!options.Server || !options.User)) {
    options.Error = QStringLiteral("--connect needs --server and --user");
  } else if (options.Upload && !options.Connect) {
    options.Error = QStringLiteral("--upload needs --connect");
  }
  return options;
}

QString DesktopHelpText() {
  return QString::fromLatin1(CSHelp);
}

} // namespace ostrell
