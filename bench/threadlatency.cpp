// What the threaded socket adds to a request made from the main thread: the same "Dir"
// exchange on one logged-in upload-service session, made directly (ControlCommand) and
// through the background thread (ControlCommandThread, which starts a thread, runs the
// exchange there, reports the outcome through the main-thread dispatcher and joins), in
// alternating order so that both meet the same machine. A third row is the public Dir() as
// the window calls it, which first probes the session with "Active". Two more rows take the
// threaded call apart without the network: a thread of the same stack size started and
// joined, and the same with one Synchronize to the main thread, as the background exchange
// reports its outcome.
//
//   threadlatency HOST PORT USER PASSWORD_FILE [COUNT]     COUNT requests per way (1000)
//
// Built twice: threadlatency pumps the built-in dispatcher, as ostrell-cli does;
// threadlatency-qt installs the desktop program's Qt dispatcher on a QCoreApplication, so
// the main thread waits in Qt's event loop, as the window's does.
//
// Prints median, 90th and 99th percentile and the worst of each way, in microseconds, and
// the added latency as the difference of the medians.
#include "net/Packet.h"
#include "ostrell/net/ThreadClientSocket.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/platform/Thread.h"
#include "ostrell/protocol/DefineUnit.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifdef OSTRELL_BENCH_QT
#include "app/QtMainThread.h"

#include <QCoreApplication>
#include <memory>
#endif

namespace {

using namespace ostrell;

constexpr int CWarmUp = 50;
constexpr double CGoalUS = 2000;

struct TWay {
  const char* Name;
  std::function<bool()> Request;
  std::vector<double> Micros;
};

double Percentile(std::vector<double> AValues, double AFraction) {
  std::sort(AValues.begin(), AValues.end());
  const size_t at = static_cast<size_t>(AFraction * static_cast<double>(AValues.size() - 1) + 0.5);
  return AValues[at];
}

// A background thread like the socket's, doing nothing but (optionally) one report to the
// main thread.
class TIdleThread : public TThread {
public:
  explicit TIdleThread(bool ASynchronize)
      : TThread(TCommandThread::CStackSize), FSynchronize(ASynchronize) {}
  ~TIdleThread() override { WaitFor(); }

protected:
  void Execute() override {
    if (FSynchronize) {
      Synchronize([] {});
    }
  }

private:
  const bool FSynchronize;
};

bool StartAndJoin(bool ASynchronize) {
  TIdleThread thread(ASynchronize);
  thread.Start();
  thread.WaitFor();
  return true;
}

bool Timed(TWay& AWay) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = AWay.Request();
  AWay.Micros.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

} // namespace

int main(int argc, char** argv) {
#ifdef OSTRELL_BENCH_QT
  const QCoreApplication app(argc, argv);
  const auto dispatcher = std::make_unique<TQtMainThreadInstall>();
  const char* const dispatcherName = "Qt";
#else
  const char* const dispatcherName = "built-in";
#endif
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: threadlatency HOST PORT USER PASSWORD_FILE [COUNT]\n");
    return 2;
  }
  const int count = argc == 6 ? std::atoi(argv[5]) : 1000;
  std::string password;
  std::ifstream passwordFile(argv[4]);
  if (count < 1 || !std::getline(passwordFile, password)) {
    std::fprintf(stderr, "threadlatency: need COUNT >= 1 and a password in %s\n", argv[4]);
    return 2;
  }
  if (!MainThread::IsMainThread()) {
    std::fprintf(stderr, "threadlatency: main() is not the dispatcher's main thread\n");
    return 1;
  }

  TUploadSocket socket;
  if (!socket.Connect(argv[1], std::atoi(argv[2])) || !socket.Login(argv[3], password)) {
    std::fprintf(stderr, "threadlatency: no session: %s\n", socket.LastError().c_str());
    return 1;
  }
  const TStrings request = {Packet::RequestLine(CSPARENTDIR, "")};
  TStrings response;
  TStrings listing;
  std::vector<TWay> ways = {
      {"direct ControlCommand",
       [&] { return socket.ControlCommand(CSUPLOADCMD[ucDir], &request, &response, ""); },
       {}},
      {"threaded ControlCommandThread",
       [&] { return socket.ControlCommandThread(CSUPLOADCMD[ucDir], &request, &response, ""); },
       {}},
      {"Dir() (Active + threaded Dir)", [&] { return socket.Dir("", listing); }, {}},
      {"part: thread start + join", [] { return StartAndJoin(false); }, {}},
      {"part: + one Synchronize", [] { return StartAndJoin(true); }, {}},
  };

  for (int i = 0; i < CWarmUp + count; ++i) {
    // Each way goes first as often as the others, so none of them always meets a socket
    // or a scheduler that the previous one just woke.
    for (size_t k = 0; k < ways.size(); ++k) {
      TWay& way = ways[(static_cast<size_t>(i) + k) % ways.size()];
      if (!Timed(way)) {
        std::fprintf(stderr, "threadlatency: %s failed: %s\n", way.Name,
                     socket.LastError().c_str());
        return 1;
      }
      if (i < CWarmUp) {
        way.Micros.clear();
      }
    }
  }

  std::printf("main-thread dispatcher: %s\n", dispatcherName);
  std::printf("%-32s %10s %10s %10s %10s\n", "request from the main thread", "median us", "p90 us",
              "p99 us", "max us");
  for (const TWay& way : ways) {
    std::printf("%-32s %10.1f %10.1f %10.1f %10.1f\n", way.Name, Percentile(way.Micros, 0.5),
                Percentile(way.Micros, 0.9), Percentile(way.Micros, 0.99),
                Percentile(way.Micros, 1.0));
  }
  const double added = Percentile(ways[1].Micros, 0.5) - Percentile(ways[0].Micros, 0.5);
  std::printf("added by the threaded socket (median of %d): %.1f us; goal under %.0f us: %s\n",
              count, added, CGoalUS, added < CGoalUS ? "met" : "MISSED");
  return 0;
}
