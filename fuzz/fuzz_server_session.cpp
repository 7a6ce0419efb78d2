// One session of ostrell-server driven from a byte buffer: the input is what a client sends
// on one connection, service flag first. It goes into one end of a socketpair before the
// session starts, the session serves the other end over a scratch root that is laid out
// afresh for every input, and a thread reads and drops what the session answers. The input
// ends with the stream, so no deadline is ever waited for and every run is decided by its
// bytes alone.
//
// The runner turns libFuzzer's comparison tracing off for this target
// (corpus/fuzz_server_session.options): the session compares inode numbers, which the
// kernel takes from a counter that every process on the machine moves, and traced values
// that differ from one run of the script to the next would make its runs differ too.

#include "server/Log.h"
#include "server/LoginGuard.h"
#include "server/Partials.h"
#include "server/RootDir.h"
#include "server/Session.h"
#include "server/StopSignal.h"
#include "server/UploadMarks.h"
#include "server/Users.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ostrell::server;
using ostrell::TClock;

// A socketpair's buffer holds this much at once; the runner's inputs are far smaller.
constexpr size_t CMaxInput = 64 * 1024;

// The account the seeds log in with: alice, password "secret".
constexpr const char* CSUsers = "alice:5ebe2294ecd0e0f08eab7690d2a6ee69\n";

void Write(const fs::path& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary) << AText;
}

// What every input finds: files to list and download, a directory tree to walk and remove,
// a partial of alice's to continue, and a symbolic link that must never be followed.
void LayOut(const fs::path& ARoot) {
  // The root itself stays: the server holds it open.
  std::error_code error;
  fs::create_directories(ARoot);
  for (const auto& entry : fs::directory_iterator(ARoot)) {
    fs::remove_all(entry.path(), error);
  }
  fs::create_directories(ARoot / "sub" / "deeper");
  Write(ARoot / "a.txt", std::string(100, 'a'));
  Write(ARoot / "sub" / "b.bin", std::string(5000, 'b'));
  Write(ARoot / PartialName("alice", "resume.bin"), "0123456789");
  fs::create_directory_symlink("/", ARoot / "link", error);
}

struct TFixture {
  fs::path Root;
  std::unique_ptr<TRootDir> RootDir;
  std::unique_ptr<TUserStore> Users;
  TLog Log{[](std::string_view) {}};
  TStopSignal Stop;

  TFixture() {
    // tmpfs where there is one: the layout is rebuilt for every input.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    Root = base / ("ostrell-fuzz-server-" + std::to_string(::getpid()));
    LayOut(Root);
    ostrell::TResult<std::unique_ptr<TRootDir>> root = TRootDir::Open(Root.string());
    ostrell::TResult<std::unique_ptr<TUsers>> users = TUsers::Parse(CSUsers, "users");
    if (!root || !users) {
      std::fprintf(stderr, "fuzz_server_session: %s\n",
                   (root ? users.Failure() : root.Failure()).Text.c_str());
      std::abort();
    }
    RootDir = std::move(root.Value());
    Users = std::make_unique<TUserStore>(std::move(users.Value()));
  }
  ~TFixture() {
    std::error_code error;
    fs::remove_all(Root, error);
  }
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

// Time stands still for the session: no deadline passes while the input is read (it is all
// there, and ends with the stream), and a clock that moved would make the values that
// libFuzzer sees in comparisons, and so its runs, differ from one run of the script to the
// next.
TClock::time_point FrozenClock() {
  return TClock::time_point(std::chrono::hours(1));
}

// Reads and drops what the session sends. Kept out of the coverage: how often its loop runs
// depends on the scheduler, and coverage that depends on timing would make the runs differ.
__attribute__((no_sanitize("coverage"))) void Drain(int AFd) {
  char buffer[65536];
  while (::read(AFd, buffer, sizeof buffer) > 0) {
  }
}

// The lowest free descriptor: it grows when a run leaves one open. (Looked at within one
// run: between runs libFuzzer opens pipes of its own to symbolize what it prints.)
int LowestFreeFd() {
  const int fd = ::dup(STDERR_FILENO);
  ::close(fd);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TFixture& fixture = Fixture();
  LayOut(fixture.Root);
  const int freeFd = LowestFreeFd();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  const int client = pair[0];
  const int served = pair[1];
  ASize = std::min(ASize, CMaxInput);
  for (size_t sent = 0; sent < ASize;) {
    const ssize_t count = ::send(client, AData + sent, ASize - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      std::abort();
    }
    sent += static_cast<size_t>(count);
  }
  ::shutdown(client, SHUT_WR);
  std::thread drain(Drain, client);
  {
    TSessionSettings settings;
    settings.LoginFailDelayMS = 0;
    settings.Fsync = true;
    TUploadMarks marks;
    TLoginGuard guard({}, FrozenClock);
    const TSessionContext context{*fixture.RootDir, *fixture.Users, marks,           guard,
                                  fixture.Log,      fixture.Stop,   settings,        nullptr,
                                  FrozenClock,      nullptr,        /*NewStream*/ {}};
    TSession session(served, 1, "fuzz", context);
    session.Run();
  }
  ::close(served);
  drain.join();
  ::close(client);
  // A server runs for months: a descriptor left open per connection would end it.
  if (LowestFreeFd() != freeFd) {
    std::fprintf(stderr, "fuzz_server_session: a descriptor was left open\n");
    std::abort();
  }
  return 0;
}
