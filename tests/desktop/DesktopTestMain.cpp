// The desktop program's tests run on Qt's offscreen platform, with a QApplication on the
// thread that runs them and Qt's main-thread dispatcher installed as the program installs it.

#include "app/QtMainThread.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Tests close windows; the last one closing must not end an event loop a later test runs.
  QApplication::setQuitOnLastWindowClosed(false);
  ostrell::TQtMainThreadInstall mainThread;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
