// Measures how the window takes a big folder: the time from asking for it until its rows are
// in the view, the longest time the window did not handle events meanwhile (repaints, input),
// and the memory the program holds. Not a test: it prints figures.
//
//   desktop_listing_measure [files|folders] [COUNT] [ROUNDS]
//
// files:   a folder of COUNT files (10,000 by default) in the file list;
// folders: a folder of COUNT subfolders (100,000 by default) in the folder tree and, as
//          folders, in the file list.
// Each round opens the folder ("open": for folders on a fresh connection, so that the tree
// has not seen it yet), picks its last entry, and then lists it again with F5 ("refresh").
// The summary gives the median and the range over the rounds, and the peak RSS.
//
// It starts ostrell-server on 127.0.0.1 with a root of its own. Run it under Xvfb
// (xvfb-run -a) for real painting, or with QT_QPA_PLATFORM=offscreen.
#include "app/QtMainThread.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/DesktopWindow.h"
#include "desktop/RemoteModels.h"
#include "desktop/RemotePane.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ostrell;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* AField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(AField) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::atol(line.c_str() + prefix.size());
    }
  }
  return -1;
}

struct TRound {
  qint64 ShownMS = 0;
  qint64 LongestGapMS = 0;
};

// Median and range of one figure over the rounds.
void Summarise(const char* AWhat, const char* AFigure, std::vector<qint64> AValues) {
  if (AValues.empty()) {
    return;
  }
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  const double median = n % 2 == 1 ? static_cast<double>(AValues[n / 2])
                                   : (AValues[n / 2 - 1] + AValues[n / 2]) / 2.0;
  std::printf("%-8s %-15s median %7.1f ms, range %lld-%lld ms (%zu rounds)\n", AWhat, AFigure,
              median, static_cast<long long>(AValues.front()),
              static_cast<long long>(AValues.back()), n);
}

} // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TQtMainThreadInstall mainThread;
  int arg = 1;
  bool folders = false;
  if (argc > arg &&
      (std::strcmp(argv[arg], "folders") == 0 || std::strcmp(argv[arg], "files") == 0)) {
    folders = std::strcmp(argv[arg], "folders") == 0;
    ++arg;
  }
  const int count = argc > arg ? std::atoi(argv[arg]) : folders ? 100000 : 10000;
  const int rounds = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 5;

  test::TServerProcess server;
  if (!server.Started()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.Errors().c_str());
    return 1;
  }
  const std::filesystem::path many = server.Root() / "many";
  std::filesystem::create_directories(many);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, folders ? "Album %04d-%06d" : "IMG_2024%04d_%06d.jpg",
                  i % 1231, i);
    names.emplace_back(name);
    if (folders) {
      std::filesystem::create_directory(many / name);
    } else {
      test::WriteFile(many / name, std::string(static_cast<size_t>(i % 97), 'x'));
    }
  }
  std::sort(names.begin(), names.end());
  const std::string last = "many/" + names.back();

  test::TTestSettings settings;
  test::TMemoryPasswordStore store;
  test::TScriptedPrompts prompts;
  TDesktopWindow window(settings.Settings, store, prompts, nullptr);
  window.resize(1200, 800);
  window.show();
  test::FindByName<QLineEdit>(window, "Server")->setText("127.0.0.1");
  test::FindByName<QSpinBox>(window, "Port")->setValue(server.Port());
  test::FindByName<QLineEdit>(window, "User")
      ->setText(QString::fromStdString(test::TServerProcess::CUser));
  test::FindByName<QLineEdit>(window, "Password")
      ->setText(QString::fromStdString(test::TServerProcess::CPassword));
  const auto idle = [&] {
    return test::RunEventsUntil([&] { return !window.Remote().Busy(); }, 600000);
  };
  const auto connect = [&] {
    if (QPushButton* disconnect = test::FindByName<QPushButton>(window, "Disconnect")) {
      disconnect->click();
    }
    test::FindByName<QPushButton>(window, "Connect")->click();
    test::RunEventsUntil(
        [&] {
          return window.Session().State() == TRemoteSession::TState::Connected &&
                 !window.Remote().Busy();
        },
        600000);
  };

  QTreeView* tree = window.Remote().TreeView();
  QTreeView* files = window.Remote().FileView();
  const auto* dirs = static_cast<const TRemoteDirModel*>(tree->model());
  // Whether the window shows the folder's entries now.
  const std::function<bool()> shown = [&] {
    if (folders) {
      const QModelIndex folder = dirs->Find("many");
      return folder.isValid() && dirs->rowCount(folder) == count && tree->isExpanded(folder) &&
             files->model()->rowCount() == count;
    }
    return files->model()->rowCount() == count;
  };
  // A tick every 10 ms stands for everything the window has to do meanwhile (an animation,
  // a repaint after an expose, a key press): the longest gap between two ticks is the
  // longest the window did not respond. Each tick has both views repainted.
  QElapsedTimer clock;
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longestGap = std::max(longestGap, now - lastTick);
    lastTick = now;
    tree->viewport()->update();
    files->viewport()->update();
  });
  // Runs AStep from an idle window and measures it until AStep's entries are on screen and
  // the window is idle again.
  const auto measure = [&](const std::function<void()>& AStep) {
    longestGap = 0;
    clock.start();
    lastTick = 0;
    tick.start(10);
    AStep();
    test::RunEventsUntil([&] { return shown() && !window.Remote().Busy(); }, 600000);
    tree->viewport()->repaint();
    files->viewport()->repaint();
    TRound round;
    round.ShownMS = clock.elapsed();
    // The last entry picked, as a user scrolling to the end would.
    if (folders) {
      window.Remote().Navigate(last);
    } else {
      files->setCurrentIndex(files->model()->index(count - 1, 0));
      files->scrollTo(files->currentIndex());
    }
    idle();
    tree->viewport()->repaint();
    files->viewport()->repaint();
    tick.stop();
    round.LongestGapMS = std::max(longestGap, clock.elapsed() - lastTick);
    return round;
  };

  std::printf("%s: %d %s in one folder, %d rounds\n", folders ? "folders" : "files", count,
              folders ? "subfolders" : "files", rounds);
  std::printf("round  step     shown_ms  longest_gap_ms  rss_mib\n");
  std::map<std::string, std::vector<qint64>> shownMS;
  std::map<std::string, std::vector<qint64>> gapMS;
  const auto report = [&](int ARound, const char* AStep, const TRound& AFigures) {
    std::printf("%5d  %-7s  %8lld  %14lld  %7ld\n", ARound, AStep,
                static_cast<long long>(AFigures.ShownMS),
                static_cast<long long>(AFigures.LongestGapMS), StatusKiB("VmRSS") / 1024);
    std::fflush(stdout);
    shownMS[AStep].push_back(AFigures.ShownMS);
    gapMS[AStep].push_back(AFigures.LongestGapMS);
  };
  connect();
  for (int round = 0; round < rounds; ++round) {
    if (folders) {
      connect(); // a tree that has not seen the folder yet
    } else {
      window.Remote().Navigate("");
      idle();
    }
    report(round, "open", measure([&] { window.Remote().Navigate("many"); }));
    if (folders) {
      window.Remote().Navigate("many");
      idle();
    }
    report(round, "refresh", measure([&] { window.Remote().Refresh(); }));
  }
  for (const char* step : {"open", "refresh"}) {
    Summarise(step, "shown", shownMS[step]);
    Summarise(step, "longest gap", gapMS[step]);
  }
  std::printf("peak RSS %ld MiB\n", StatusKiB("VmHWM") / 1024);
  return 0;
}
