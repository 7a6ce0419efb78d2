// The per-file cost of trees: a tree of small files through TTransferQueue to ostrell-server
// on 127.0.0.1 and back, in files per second, for each way the queue can run its items.
//
//   queuebench SERVER_BINARY [--files N] [--dirs N] [--size BYTES] [--parallel N] [--runs N]
//
// SERVER_BINARY is ostrell-server; the bench starts it on a scratch root with an account of
// its own and stops it at the end. Every run uploads the tree into a fresh directory on the
// server and downloads it again into a fresh local one; the variants take turns, so that a
// change of pace on the machine meets all of them alike. Variants:
//   session per file   every item connects and logs in; reports handed over blocking
//   no waiting         every item connects and logs in; reports handed over without waiting
//   kept, blocking     sessions carry several files in turn; reports handed over blocking
//   sessions kept      sessions carry several files in turn; without waiting (the default)
#include "ostrell/jobs/TransferQueue.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/platform/MainThread.h"
#include "ostrell/services/DownloadSocket.h"
#include "ostrell/services/UploadSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrell;

const char* const CUser = "bench";
const char* const CPassword = "bench-password";

struct TOptions {
  std::string ServerBinary;
  int Files = 1000;
  int Dirs = 10;
  int Size = 16384;
  int Parallel = 4;
  int Runs = 3;
};

[[noreturn]] void Die(const std::string& AText) {
  std::fprintf(stderr, "queuebench: %s\n", AText.c_str());
  std::exit(1);
}

TOptions Parse(int argc, char** argv) {
  if (argc < 2) {
    Die("usage: queuebench SERVER_BINARY [--files N] [--dirs N] [--size BYTES] [--parallel N] "
        "[--runs N]");
  }
  TOptions options;
  options.ServerBinary = argv[1];
  const std::map<std::string, int*> numbers = {{"--files", &options.Files},
                                               {"--dirs", &options.Dirs},
                                               {"--size", &options.Size},
                                               {"--parallel", &options.Parallel},
                                               {"--runs", &options.Runs}};
  for (int i = 2; i + 1 < argc; i += 2) {
    const auto found = numbers.find(argv[i]);
    if (found == numbers.end()) {
      Die(std::string("unknown option ") + argv[i]);
    }
    *found->second = std::atoi(argv[i + 1]);
  }
  if (options.Files < 1 || options.Dirs < 1 || options.Size < 0 || options.Parallel < 1 ||
      options.Runs < 1) {
    Die("every count must be at least 1");
  }
  return options;
}

// ---- The server ----------------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& AArgs, const std::string& AIn, int AOutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, AIn.c_str(), O_RDONLY, 0);
  if (AOutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, AOutFd, STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : AArgs) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, AArgs[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Die("cannot start " + AArgs[0] + ": " + std::strerror(rc));
  }
  return pid;
}

class TServerProcess {
public:
  TServerProcess(const std::string& ABinary, const fs::path& AWork) {
    const fs::path password = AWork / "password";
    std::ofstream(password) << CPassword << "\n";
    const pid_t addUser =
        Spawn({ABinary, "--add-user", CUser, "--users", (AWork / "users").string()},
              password.string(), -1);
    int status = 0;
    if (::waitpid(addUser, &status, 0) != addUser || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      Die("the server could not add the bench account");
    }
    fs::create_directories(AWork / "root");
    int out[2];
    if (::pipe(out) != 0) {
      Die("no pipe");
    }
    FPid = Spawn({ABinary, "--root", (AWork / "root").string(), "--users",
                  (AWork / "users").string(), "--listen", "127.0.0.1:0"},
                 "/dev/null", out[1]);
    ::close(out[1]);
    // "listening on 127.0.0.1:PORT"
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Die("the server did not come up");
    }
    FPort = std::atoi(line.c_str() + colon + 1);
  }
  ~TServerProcess() {
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
  }
  int Port() const { return FPort; }

private:
  pid_t FPid = -1;
  int FPort = 0;
};

// ---- The runs ------------------------------------------------------------------------------

struct TVariant {
  const char* Name;
  bool ReuseSessions;
  TReportHandOff HandOff;
};

const TVariant CVariants[] = {
    {"session per file", false, TReportHandOff::Blocking},
    {"no waiting", false, TReportHandOff::OnJobThread},
    {"kept, blocking", true, TReportHandOff::Blocking},
    {"sessions kept", true, TReportHandOff::OnJobThread},
};

void MakeTree(const fs::path& ARoot, const TOptions& AOptions) {
  std::mt19937 random(7);
  std::string content(static_cast<size_t>(AOptions.Size), '\0');
  for (int d = 0; d < AOptions.Dirs; ++d) {
    fs::create_directories(ARoot / ("dir" + std::to_string(d)));
  }
  for (int f = 0; f < AOptions.Files; ++f) {
    for (char& c : content) {
      c = static_cast<char>(random());
    }
    std::ofstream(ARoot / ("dir" + std::to_string(f % AOptions.Dirs)) /
                  ("file" + std::to_string(f) + ".bin"))
        << content;
  }
}

template <typename TSocket> std::unique_ptr<TSocket> Session(int APort) {
  auto socket = std::make_unique<TSocket>();
  if (!socket->Connect("127.0.0.1", APort) || !socket->Login(CUser, CPassword)) {
    Die("cannot log in: " + socket->LastError());
  }
  return socket;
}

struct TTiming {
  double Seconds = 0;
  double CpuSeconds = 0; // of this process: the client side alone
  int Calls = 0;         // OnChange calls
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& ATime) {
    return static_cast<double>(ATime.tv_sec) + static_cast<double>(ATime.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Microseconds per blocking report: another thread hands empty calls to the main thread,
// which pumps the way the queue's waits do.
double HandOffMicroseconds(int ACount) {
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread reporter([&] {
    for (int i = 0; i < ACount; ++i) {
      MainThread::Synchronize([] {});
    }
    done = true;
    MainThread::Wake();
  });
  while (!done) {
    MainThread::ProcessPendingEvents();
    MainThread::WaitForEvents(50);
  }
  reporter.join();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         ACount;
}

// Runs APlan's items; the main thread pumps meanwhile, as a program's would.
TTiming RunQueue(const TTreePlan& APlan, const TVariant& AVariant, const TOptions& AOptions,
                 int APort) {
  if (!APlan.Failures.empty()) {
    Die(APlan.Failures.front().Path + ": " + APlan.Failures.front().Text);
  }
  TTransferQueue queue;
  TQueueSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = APort;
  settings.UserName = CUser;
  settings.Password = CPassword;
  settings.PacketSize = 131072;
  settings.MaxParallel = AOptions.Parallel;
  settings.ReuseSessions = AVariant.ReuseSessions;
  settings.ReportHandOff = AVariant.HandOff;
  settings.RetryPolicy.RetryOnlyTransient = true;
  queue.SetSettings(settings);
  TTiming timing;
  queue.SetOnChange([&] {
    ++timing.Calls;
    queue.Totals(); // what a display reads
  });
  queue.Add(APlan.Items);
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  queue.Start();
  while (!queue.WaitUntilIdle(60000)) {
  }
  timing.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timing.CpuSeconds = CpuSeconds() - cpu;
  const TQueueTotals totals = queue.Totals();
  if (totals.Completed != APlan.Items.size()) {
    for (const TItemSnapshot& item : queue.Items()) {
      if (item.State != TItemState::Completed) {
        Die(item.Item.Source + ": " + item.Failure.Text);
      }
    }
  }
  return timing;
}

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const TOptions options = Parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path work = fs::temp_directory_path() / ("queuebench." + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  {
    const TServerProcess server(options.ServerBinary, work);
    MakeTree(work / "tree", options);
    std::printf("tree: %d files of %d bytes in %d directories; %d at once; %d runs\n",
                options.Files, options.Size, options.Dirs, options.Parallel, options.Runs);
    std::map<std::string, std::vector<double>> up;
    std::map<std::string, std::vector<double>> down;
    std::map<std::string, std::vector<double>> cpu; // microseconds per file, both ways
    for (int run = 0; run < options.Runs; ++run) {
      for (size_t v = 0; v < std::size(CVariants); ++v) {
        // Each run starts with another variant.
        const TVariant& variant = CVariants[(v + static_cast<size_t>(run)) % std::size(CVariants)];
        const std::string name = "run" + std::to_string(run) + "v" + std::to_string(v);
        {
          auto session = Session<TUploadSocket>(server.Port());
          if (!session->CreateDir("", name)) {
            Die("cannot make " + name + ": " + session->LastError());
          }
          TTreePlan plan = PlanUpload({(work / "tree").string()}, name, true);
          MakeRemoteDirs(*session, plan);
          const TTiming timing = RunQueue(plan, variant, options, server.Port());
          up[variant.Name].push_back(options.Files / timing.Seconds);
          cpu[variant.Name].push_back(timing.CpuSeconds * 1e6 / options.Files);
        }
        {
          const fs::path local = work / name;
          fs::create_directories(local);
          TTreePlan plan = PlanDownload(*Session<TDownloadSocket>(server.Port()), {name + "/tree"},
                                        local.string(), true);
          MakeLocalDirs(plan);
          const TTiming timing = RunQueue(plan, variant, options, server.Port());
          down[variant.Name].push_back(options.Files / timing.Seconds);
          cpu[variant.Name].push_back(timing.CpuSeconds * 1e6 / options.Files);
          fs::remove_all(local);
        }
      }
    }
    std::printf("%-18s %8s %8s %12s   (files/s: median, min..max)\n", "variant", "upload",
                "download", "client CPU");
    for (const TVariant& variant : CVariants) {
      const auto& u = up[variant.Name];
      const auto& d = down[variant.Name];
      std::printf("%-18s %8.0f %8.0f %9.0f us   (%.0f..%.0f; %.0f..%.0f)\n", variant.Name,
                  Median(u), Median(d), Median(cpu[variant.Name]),
                  *std::min_element(u.begin(), u.end()), *std::max_element(u.begin(), u.end()),
                  *std::min_element(d.begin(), d.end()), *std::max_element(d.begin(), d.end()));
    }
    std::printf("a blocking report costs %.1f us of the job's time (4 per file that goes through "
                "in one attempt)\n",
                HandOffMicroseconds(20000));
  }
  fs::remove_all(work);
  return 0;
}
