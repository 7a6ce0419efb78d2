// The desktop program's tests run on Qt's offscreen platform, with a QApplication on the
// thread that runs them and Qt's main-thread dispatcher installed as the program installs it.
// The user's home and folders for settings and data (known_servers, the profiles, the trash)
// are a scratch folder of the run: no test reads or writes the real ones.

#include "app/QtMainThread.h"
#include "support/TestFiles.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
  const ostrell::test::TTempDir home;
  std::filesystem::create_directories(home.Path() / "config");
  std::filesystem::create_directories(home.Path() / "data");
  setenv("XDG_CONFIG_HOME", (home.Path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.Path() / "data").c_str(), 1);
  // The trash of a file is the home's when the file is on the home's file system.
  setenv("HOME", home.Path().c_str(), 1);
  QApplication app(argc, argv);
  // Tests close windows; the last one closing must not end an event loop a later test runs.
  QApplication::setQuitOnLastWindowClosed(false);
  ostrell::TQtMainThreadInstall mainThread;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
