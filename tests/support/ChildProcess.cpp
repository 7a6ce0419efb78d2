/*
 * Runs a program as a child process of a test and collects what it did. The TChildCommand
 * constructor lays out argv and envp, the TChildProcess constructor spawns with stdin, stdout and
 * stderr bound to files, and the other methods watch the child through its pid and by rereading
 * those files. Wait ends the sequence: it reaps the child, sets FReaped and returns the exit
 * status with both outputs. Until FReaped is set, the destructor still has a process to kill and
 * reap.
 */
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrell::test {

namespace {

std::string ReadWhole(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TChildCommand::TChildCommand(const std::string& AProgram, const std::vector<std::string>& AArgs,
                             const std::vector<std::string>& AEnvironment)
    : Args({AProgram}), Environment(AEnvironment) {
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  Environment.push_back("PATH=/usr/bin:/bin");
  // Only variables that are set are passed on, as whole entries: ASAN_OPTIONS with the value
  // detect_leaks=0 becomes "ASAN_OPTIONS=detect_leaks=0".
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      Environment.push_back(std::string(name) + "=" + value);
    }
  }
  // Pointers are taken only once both string vectors are complete, because a later push_back could
  // move the strings and leave Argv or Envp dangling.
  for (std::string& arg : Args) {
    Argv.push_back(arg.data());
  }
  Argv.push_back(nullptr);
  for (std::string& entry : Environment) {
    Envp.push_back(entry.data());
  }
  Envp.push_back(nullptr);
}

TChildProcess::TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                             const std::vector<std::string>& AEnvironment,
                             const std::filesystem::path& AOut, const std::filesystem::path& AErr,
                             const std::filesystem::path& AIn)
    : FOut(AOut), FErr(AErr) {
  TChildCommand command(AProgram, AArgs, AEnvironment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, AIn.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the
  // child's reaction to a signal would depend on how the test runner was started.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns the error number itself instead of setting errno, and 0 is what Started()
  // looks for.
  FStartError = posix_spawn(&FPid, command.Argv[0], &actions, &attributes, command.Argv.data(),
                            command.Envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

TChildProcess::~TChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (FPid > 0 && !FReaped) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

void TChildProcess::Signal(int ASignal) const {
  ::kill(FPid, ASignal);
}

std::string TChildProcess::OutSoFar() const {
  return ReadWhole(FOut);
}

std::optional<std::string> TChildProcess::FirstLine(int AMilliseconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  for (;;) {
    const std::string out = OutSoFar();
    const size_t end = out.find('\n');
    if (end != std::string::npos) {
      return out.substr(0, end);
    }
    // With WNOHANG, waitid also returns 0 when no child has ended, so info starts zeroed and only
    // a matching si_pid counts as an end.
    siginfo_t info{};
    // WNOWAIT: look whether the child has ended without reaping it; Wait does that.
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == FPid;
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    const timespec step{0, 5 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

TRun TChildProcess::Wait(int AMilliseconds) {
  TRun run;
  int status = 0;
  if (WaitForExit(AMilliseconds, status)) {
    // A child ended by SIGKILL (9) gives ExitCode 137 and Signal 9. After a timeout neither line
    // runs, and run keeps -1 and 0.
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  } else {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    ADD_FAILURE() << "child process did not end within " << AMilliseconds << " ms";
  }
  FReaped = true;
  run.Out = ReadWhole(FOut);
  run.Err = ReadWhole(FErr);
  return run;
}

bool TChildProcess::WaitForExit(int AMilliseconds, int& AStatus) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  // A pidfd becomes readable when the child ends: no polling where the kernel has it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
  for (;;) {
    // The child is checked before the clock, so one that has already ended counts as ended even
    // with AMilliseconds of 0.
    const pid_t done = ::waitpid(FPid, &AStatus, WNOHANG);
    if (done == FPid) {
      if (pidfd >= 0) {
        ::close(pidfd);
      }
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      if (pidfd >= 0) {
        ::close(pidfd);
      }
      return false;
    }
    // The result of the sleep is not needed: whether the child ended, the time ran out or a signal
    // interrupted, the next round asks waitpid and the clock again.
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    } else {
      const timespec step{0, 10 * 1000 * 1000};
      ::nanosleep(&step, nullptr);
    }
  }
}

} // namespace ostrell::test
