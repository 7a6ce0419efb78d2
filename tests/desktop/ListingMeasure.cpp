// Measures how the window takes a listing of many files: the time from asking for the
// folder until its rows are in the view, and whether the window kept handling events
// (repaints, input) meanwhile. Not a test: it prints figures.
//
//   desktop_listing_measure [FILES] [ROUNDS]     (10000 files, 5 rounds by default)
//
// It starts ostrell-server on 127.0.0.1 with a root of its own. Run it under Xvfb
// (xvfb-run -a) for real painting, or with QT_QPA_PLATFORM=offscreen.
#include "app/QtMainThread.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/DesktopWindow.h"
#include "desktop/RemotePane.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace ostrell;

namespace {

// Counts paints of one widget.
class TPaintCounter : public QObject {
public:
  int Paints = 0;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Paint) {
      ++Paints;
    }
    return QObject::eventFilter(AWatched, AEvent);
  }
};

} // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TQtMainThreadInstall mainThread;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  test::TServerProcess server;
  if (!server.Started()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.Errors().c_str());
    return 1;
  }
  const std::filesystem::path many = server.Root() / "many";
  std::filesystem::create_directories(many);
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "IMG_2024%04d_%06d.jpg", i % 1231, i);
    test::WriteFile(many / name, std::string(static_cast<size_t>(i % 97), 'x'));
  }

  test::TTestSettings settings;
  test::TMemoryPasswordStore store;
  test::TScriptedPrompts prompts;
  TDesktopWindow window(settings.Settings, store, prompts, nullptr);
  window.show();
  test::FindByName<QLineEdit>(window, "Server")->setText("127.0.0.1");
  test::FindByName<QSpinBox>(window, "Port")->setValue(server.Port());
  test::FindByName<QLineEdit>(window, "User")
      ->setText(QString::fromStdString(test::TServerProcess::CUser));
  test::FindByName<QLineEdit>(window, "Password")
      ->setText(QString::fromStdString(test::TServerProcess::CPassword));
  test::FindByName<QPushButton>(window, "Connect")->click();
  test::RunEventsUntil([&] {
    return window.Session().State() == TRemoteSession::TState::Connected &&
           !window.Session().Busy();
  });

  QTreeView* view = window.Remote().FileView();
  TPaintCounter paints;
  view->viewport()->installEventFilter(&paints);
  // A tick every 10 ms stands for everything the window has to do meanwhile (an animation,
  // a repaint after an expose, a key press): the longest gap between two ticks is the
  // longest the window did not respond.
  QElapsedTimer clock;
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  int ticks = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longestGap = std::max(longestGap, now - lastTick);
    lastTick = now;
    ++ticks;
    view->viewport()->update();
  });

  std::printf("files  round  shown_ms  ticks  longest_gap_ms  paints_during\n");
  for (int round = 0; round < rounds; ++round) {
    window.Remote().Navigate("");
    test::RunEventsUntil([&] { return !window.Session().Busy(); });
    paints.Paints = 0;
    ticks = 0;
    longestGap = 0;
    clock.start();
    lastTick = 0;
    tick.start(10);
    window.Remote().Navigate("many");
    test::RunEventsUntil([&] { return view->model()->rowCount() == files; }, 60000);
    view->viewport()->repaint(); // the rows on screen
    const qint64 shown = clock.elapsed();
    tick.stop();
    std::printf("%5d  %5d  %8lld  %5d  %14lld  %13d\n", files, round, static_cast<long long>(shown),
                ticks, static_cast<long long>(std::max(longestGap, shown - lastTick)),
                paints.Paints);
    test::RunEventsUntil([&] { return !window.Session().Busy(); });
  }
  return 0;
}
