// The desktop program's tests need a QApplication on the thread that runs them, and Qt's
// main-thread dispatcher installed as the program installs it.

#include "app/QtMainThread.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // A test closes windows; the last one closing must not ask an event loop to quit that a
  // later test runs.
  QApplication::setQuitOnLastWindowClosed(false);
  ostrell::TQtMainThreadInstall mainThread;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
