#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// The command line of ostrell-desktop. Everything is optional: without options the window
// opens with the account connected to last.
struct TDesktopOptions {
  std::optional<QString> Server;
  std::optional<int> Port;
  std::optional<QString> User;
  bool Connect = false; // connect at once (the password from OSTRELL_PASSWORD)
  std::optional<QString> LocalDir;
  std::optional<QString> RemoteDir;
  std::optional<QString> Upload; // a local file or folder to queue once connected
  std::optional<QString> SettingsFile;
  bool Help = false;
  bool Version = false;
  QString Error; // empty when the rest is valid
};

// AArgs as WindowArguments gives them: without the program's name and Qt's own options. It
// needs no QApplication, so that --help works without a display.
TDesktopOptions ParseDesktopOptions(const std::vector<std::string>& AArgs);
QString DesktopHelpText();

} // namespace ostrell
