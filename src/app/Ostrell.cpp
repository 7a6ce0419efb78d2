// The desktop program: one window whose button starts a transfer.

#include "app/AppSettings.h"
#include "app/QtMainThread.h"
#include "app/WindowArguments.h"
#include "app/mainform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

std::optional<std::string> Environment(const char* AName) {
  const char* const value = std::getenv(AName);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
  using namespace ostrell;

  // Module state: the library's own is set up by static initialisation before main runs;
  // these names only decide where the user's settings file lives.
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrell"));
  QCoreApplication::setApplicationName(QStringLiteral("ostrell"));

  // Read before the toolkit starts: --help, --version and a mistake need no display.
  const TCommandLine commandLine = ParseCommandLine(WindowArguments(argc, argv));
  if (!commandLine.Error.empty()) {
    std::cerr << "ostrell: " << commandLine.Error << "\n\n" << HelpText();
    return 2;
  }
  if (commandLine.Help) {
    std::cout << HelpText();
    return 0;
  }
  if (commandLine.Version) {
    std::cout << VersionLine("ostrell") << '\n';
    return 0;
  }

  // The toolkit and the application object. It takes Qt's own options out of argv.
  QApplication app(argc, argv);

  // Jobs hand their reports to this thread from the first click on, so Qt's dispatcher has
  // to be in place before the window can be clicked.
  TQtMainThreadInstall mainThread;
  TSettingsSource source;
  source.FileName = commandLine.ConfigFile.value_or(DefaultSettingsFile());
  source.Named = commandLine.ConfigFile.has_value();
  source.EnvironmentPassword = Environment("OSTRELL_PASSWORD");
  TSettingsLoad load = LoadSettings(source);
  for (const std::string& warning : load.Warnings) {
    std::cerr << "ostrell: " << warning << '\n';
  }
  for (const std::string& error : load.Errors) {
    std::cerr << "ostrell: " << error << '\n';
  }

  // Form1 is released before the dispatcher and the application object: its facades cancel
  // and join their jobs while both still serve the jobs' last reports.
  TForm1 Form1(std::move(load.Settings));
  // Started from a desktop menu, a message on stderr reaches nobody: the window says what is
  // wrong, and its button stays disabled.
  if (!load.Errors.empty()) {
    Form1.ShowSettingsErrors(load.Errors);
  }
  Form1.show();
  const int status = app.exec();
  return load.Errors.empty() ? status : 2;
}
