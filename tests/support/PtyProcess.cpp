/*
 * Runs a child on a pseudo-terminal of its own while its standard streams go to files, so a test
 * can answer prompts that the program makes on the terminal directly. The parent keeps the master
 * side: ReadSome gathers terminal output into FScreen, WaitFor searches it, and Type writes keys
 * back. Wait reaps the child and returns its status and the contents of the two files.
 */
#include "support/PtyProcess.h"

#include "support/TestFiles.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrell::test {

TPtyProcess::TPtyProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                         const std::vector<std::string>& AEnvironment,
                         const std::filesystem::path& AOut, const std::filesystem::path& AErr,
                         const std::filesystem::path& AIn)
    : FOut(AOut), FErr(AErr) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe
  // calls.
  TChildCommand command(AProgram, AArgs, AEnvironment);
  const std::string in = AIn.string();
  const std::string out = FOut.string();
  const std::string err = FErr.string();
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  // forkpty makes the new terminal the child's controlling terminal and its streams 0 to 2. The
  // dup2 calls below replace only the streams, so the child can still open /dev/tty.
  FPid = ::forkpty(&FMaster, nullptr, nullptr, &size);
  if (FPid == 0) {
    const int input = ::open(in.c_str(), O_RDONLY);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed setup ends like a failed execve, with exit code 127, which the test sees through
    // Wait.
    if (input < 0 || output < 0 || error < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 ||
        ::dup2(error, 2) < 0) {
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(command.Argv[0], command.Argv.data(), command.Envp.data());
    ::_exit(127);
  }
  if (FMaster >= 0) {
    ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
  }
}

TPtyProcess::~TPtyProcess() {
  if (FPid > 0 && !FReaped) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  if (FMaster >= 0) {
    ::close(FMaster);
  }
}

void TPtyProcess::ReadSome(int AMilliseconds) {
  pollfd watched{FMaster, POLLIN, 0};
  // Only this poll waits. The reads after it drain what is there and stop when the non-blocking
  // master has no more or reports an error.
  if (::poll(&watched, 1, AMilliseconds) <= 0) {
    return;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(FMaster, buffer, sizeof buffer);
    if (got <= 0) {
      return;
    }
    FScreen.append(buffer, static_cast<size_t>(got));
  }
}

bool TPtyProcess::WaitFor(const std::string& AText, int AMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  // The search covers all text gathered so far, so a text that was already shown matches at once,
  // without waiting for a new occurrence.
  while (FScreen.find(AText) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return false;
    }
    ReadSome(static_cast<int>(std::min<long>(left, 50)));
  }
  return true;
}

void TPtyProcess::Type(const std::string& AKeys) {
  // The bytes go out as given; a caller that wants Enter pressed includes it in AKeys.
  [[maybe_unused]] const ssize_t written = ::write(FMaster, AKeys.data(), AKeys.size());
}

TRun TPtyProcess::Wait(int AMilliseconds) {
  TRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid) {
      FReaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the child did not end within " << AMilliseconds << " ms";
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &status, 0);
      FReaped = true;
      break;
    }
    // Reading keeps a child that writes to the terminal from blocking on it.
    ReadSome(20);
  }
  // Picks up, without waiting, what the child wrote to the terminal between the last read and its
  // end.
  ReadSome(0);
  if (WIFEXITED(status)) {
    run.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.Signal = WTERMSIG(status);
    run.ExitCode = 128 + run.Signal;
  }
  run.Out = ReadFile(FOut);
  run.Err = ReadFile(FErr);
  return run;
}

} // namespace ostrell::test
