// The transfer queue in a Qt program: its reports arrive through Qt's event loop, on the GUI
// thread, with either hand-off of the items' reports.
#include "jobs/JobFixtures.h"
#include "ostrell/jobs/TransferQueue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

namespace ostrell {
namespace {

constexpr int CLongWaitMS = 20000;

TEST(TransferQueueQt, ReportsArriveOnTheGuiThreadThroughItsEventLoop) {
  test::TTempDir dir;
  std::vector<TTransferItem> items;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    test::WriteFile(dir / name, test::RandomBytes(3000, static_cast<uint32_t>(i)));
    items.push_back({EnumTransDirection::Upload, dir / name, name, -1, -1, {}});
  }
  test::TFakeServer server(test::UploadService(0));
  for (const TReportHandOff handOff : {TReportHandOff::OnJobThread, TReportHandOff::Blocking}) {
    SCOPED_TRACE(handOff == TReportHandOff::Blocking ? "blocking" : "on the job's thread");
    TTransferQueue queue;
    TQueueSettings settings;
    settings.Server = "127.0.0.1";
    settings.Port = server.Port();
    settings.AttemptCount = 1;
    settings.ReportHandOff = handOff;
    queue.SetSettings(settings);
    QEventLoop loop;
    int offTheGuiThread = 0;
    TQueueTotals last;
    queue.SetOnChange([&] {
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        ++offTheGuiThread;
      }
      last = queue.Totals();
      if (last.Idle) {
        loop.quit();
      }
    });
    queue.Add(items);
    queue.Start();
    QTimer::singleShot(CLongWaitMS, &loop, &QEventLoop::quit); // the bound, should it hang
    loop.exec();
    EXPECT_TRUE(last.Idle);
    EXPECT_EQ(last.Completed, items.size());
    EXPECT_EQ(offTheGuiThread, 0);
  }
}

} // namespace
} // namespace ostrell
