#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrell::test {

struct TRun {
  int ExitCode = -1; // -1 when the child did not end by itself; 128 + N after signal N
  int Signal = 0;    // the signal that ended the child, if one did
  std::string Out;
  std::string Err;
};

// A child's argv and envp as execve takes them: AProgram and AArgs, and AEnvironment with
// PATH and the sanitizer options of the test. The pointers point into the strings held here.
struct TChildCommand {
  TChildCommand(const std::string& AProgram, const std::vector<std::string>& AArgs,
                const std::vector<std::string>& AEnvironment);
  TChildCommand(const TChildCommand&) = delete;
  TChildCommand& operator=(const TChildCommand&) = delete;

  std::vector<std::string> Args;
  std::vector<std::string> Environment;
  std::vector<char*> Argv; // ends with nullptr
  std::vector<char*> Envp; // ends with nullptr
};

// One child process of a test: a controlled environment (the sanitizer options of the test
// pass through), stdin from /dev/null or a file, stdout and stderr into files, and a session
// of its own so that it never finds a terminal to ask on. Destroying it kills the child if
// it still runs.
class TChildProcess {
public:
  TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                const std::vector<std::string>& AEnvironment, const std::filesystem::path& AOut,
                const std::filesystem::path& AErr, const std::filesystem::path& AIn = "/dev/null");
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return FStartError == 0; }
  pid_t Pid() const { return FPid; }
  void Signal(int ASignal) const;
  // Waits for the end at most AMilliseconds; a child that takes longer is killed and the
  // test fails.
  TRun Wait(int AMilliseconds);
  // What the child wrote to stdout so far.
  std::string OutSoFar() const;
  // The first line the child writes to stdout (without its line end); nothing when the child
  // ends first or no whole line comes within AMilliseconds.
  std::optional<std::string> FirstLine(int AMilliseconds) const;

private:
  bool WaitForExit(int AMilliseconds, int& AStatus);

  std::filesystem::path FOut;
  std::filesystem::path FErr;
  pid_t FPid = -1;
  int FStartError = -1;
  bool FReaped = false;
};

} // namespace ostrell::test
