#include "desktop/DesktopOptions.h"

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
    "                     ~/.config/Ostrell/ostrell-desktop.conf\n"
    "  -h, --help         this text\n"
    "\n"
    "The settings hold the recent servers (never a password) and the time-outs:\n"
    "  [Network] ConnectTimeoutMS=15000, ReadTimeoutMS=30000 (1..600000)\n";

} // namespace

TDesktopOptions ParseDesktopOptions(const QStringList& AArguments) {
  TDesktopOptions options;
  const auto fail = [&](const QString& AText) {
    options.Error = AText;
    return options;
  };
  for (int i = 1; i < AArguments.size(); ++i) {
    QString word = AArguments[i];
    std::optional<QString> inlineValue;
    if (word.startsWith(QStringLiteral("--")) && word.contains(QLatin1Char('='))) {
      inlineValue = word.section(QLatin1Char('='), 1);
      word = word.section(QLatin1Char('='), 0, 0);
    }
    const auto value = [&]() -> std::optional<QString> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 >= AArguments.size()) {
        return std::nullopt;
      }
      return AArguments[++i];
    };
    if (word == QStringLiteral("-h") || word == QStringLiteral("--help")) {
      options.Help = true;
    } else if (word == QStringLiteral("--connect") && !inlineValue) {
      options.Connect = true;
    } else if (word == QStringLiteral("--server") || word == QStringLiteral("--user") ||
               word == QStringLiteral("--local-dir") || word == QStringLiteral("--remote-dir") ||
               word == QStringLiteral("--settings") || word == QStringLiteral("--port") ||
               word == QStringLiteral("--upload")) {
      const std::optional<QString> text = value();
      if (!text) {
        return fail(QStringLiteral("%1 needs a value").arg(word));
      }
      if (word == QStringLiteral("--server")) {
        options.Server = text->trimmed();
      } else if (word == QStringLiteral("--user")) {
        options.User = *text;
      } else if (word == QStringLiteral("--local-dir")) {
        options.LocalDir = *text;
      } else if (word == QStringLiteral("--remote-dir")) {
        options.RemoteDir = *text;
      } else if (word == QStringLiteral("--upload")) {
        options.Upload = *text;
      } else if (word == QStringLiteral("--settings")) {
        options.SettingsFile = *text;
      } else {
        bool ok = false;
        const int port = text->toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
          return fail(QStringLiteral("--port: \"%1\" is no port (1..65535)").arg(*text));
        }
        options.Port = port;
      }
    } else {
      return fail(QStringLiteral("unknown option \"%1\"").arg(AArguments[i]));
    }
  }
  if (options.Connect && (!options.Server || !options.User)) {
    return fail(QStringLiteral("--connect needs --server and --user"));
  }
  if (options.Upload && !options.Connect) {
    return fail(QStringLiteral("--upload needs --connect"));
  }
  return options;
}

QString DesktopHelpText() {
  return QString::fromLatin1(CSHelp);
}

} // namespace ostrell
