// ostrell-desktop: this computer's files and the server's side by side.

#include "app/QtMainThread.h"
#include "app/WindowArguments.h"
#include "desktop/ConnectionBar.h"
#include "desktop/DesktopOptions.h"
#include "desktop/DesktopSettings.h"
#include "desktop/DesktopWindow.h"
#include "desktop/LocalPane.h"
#include "desktop/PasswordStore.h"
#include "desktop/Prompts.h"
#include "desktop/QueueTransfers.h"
#include "desktop/RemotePane.h"
#include "desktop/RemotePath.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char* argv[]) {
  using namespace ostrell;

  QCoreApplication::setOrganizationName(QStringLiteral("Ostrell"));
  QCoreApplication::setApplicationName(QStringLiteral("ostrell-desktop"));
  // Read before the toolkit starts: --help, --version and a mistake need no display.
  const TDesktopOptions options = ParseDesktopOptions(WindowArguments(argc, argv));
  if (!options.Error.isEmpty()) {
    std::cerr << "ostrell-desktop: " << options.Error.toStdString() << "\n\n"
              << DesktopHelpText().toStdString();
    return 2;
  }
  if (options.Help) {
    std::cout << DesktopHelpText().toStdString();
    return 0;
  }
  if (options.Version) {
    std::cout << VersionLine("ostrell-desktop") << '\n';
    return 0;
  }

  QApplication app(argc, argv);
  // The transfer queue's threads report to this thread through the main-thread dispatcher,
  // so Qt's has to be in place before the window can start a transfer.
  TQtMainThreadInstall mainThread;

  QSettings qsettings(options.SettingsFile.value_or(DefaultSettingsFile()), QSettings::IniFormat);
  TDesktopSettings settings(qsettings);
  if (options.LocalDir) {
    settings.SetLocalPath(*options.LocalDir);
  }
  TKeychainPasswordStore store;
  TDialogPrompts prompts;

  // Outlives the window: closing it cancels the transfers, and the queue's end joins them.
  TQueueTransfers transfers;
  TDesktopWindow window(settings, store, prompts, &transfers);

  TRecentServer account;
  const std::vector<TRecentServer> recent = settings.Recent();
  if (!recent.empty()) {
    account = recent.front();
  }
  if (options.Server || options.User || options.Port) {
    TRecentServer given;
    given.Host = options.Server.value_or(account.Host);
    given.Port = options.Port.value_or(account.Port);
    given.User = options.User.value_or(account.User);
    // Remembered for this very account only.
    const auto known = std::find_if(recent.begin(), recent.end(),
                                    [&](const TRecentServer& A) { return A.SameAccount(given); });
    given.Remember = known != recent.end() && known->Remember;
    account = given;
  }
  if (!account.Host.isEmpty()) {
    window.Connection().ShowAccount(account);
  }
  if (const char* password = std::getenv("OSTRELL_PASSWORD")) {
    window.Connection().SetPassword(QString::fromUtf8(password));
  }
  if (options.RemoteDir || options.Upload) {
    const std::string dir =
        RemotePath::FromUser(options.RemoteDir.value_or(QString()).toStdString());
    const QString upload =
        options.Upload ? QDir::current().absoluteFilePath(*options.Upload) : QString();
    QObject::connect(
        &window.Session(), &TRemoteSession::StateChanged, &window, [&window, dir, upload] {
          static bool opened = false;
          if (opened || window.Session().State() != TRemoteSession::TState::Connected) {
            return;
          }
          opened = true;
          window.Remote().Navigate(dir);
          if (!upload.isEmpty()) {
            window.Upload({upload}, dir);
          }
        });
  }
  window.show();
  if (options.Connect) {
    window.Connection().Connect();
  }
  return app.exec();
}
