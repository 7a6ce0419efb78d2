#pragma once

#include <QString>
#include <QStringList>
#include <optional>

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
  QString Error; // empty when the rest is valid
};

// AArguments as QCoreApplication::arguments() gives them, the program name first.
TDesktopOptions ParseDesktopOptions(const QStringList& AArguments);
QString DesktopHelpText();

} // namespace ostrell
