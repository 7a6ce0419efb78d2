#pragma once

#include "support/ChildProcess.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrell::test {

// A child process whose controlling terminal is a pseudo terminal the test holds, so that
// what the child asks on /dev/tty can be read and answered. Its stdin is AIn (not the
// terminal), its stdout and stderr go to files, as with TChildProcess. Destroying it kills
// the child if it still runs.
class TPtyProcess {
public:
  TPtyProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
              const std::vector<std::string>& AEnvironment, const std::filesystem::path& AOut,
              const std::filesystem::path& AErr, const std::filesystem::path& AIn = "/dev/null");
  ~TPtyProcess();
  TPtyProcess(const TPtyProcess&) = delete;
  TPtyProcess& operator=(const TPtyProcess&) = delete;

  bool Started() const { return FPid > 0; }
  // Reads the terminal until what it showed holds AText or AMilliseconds pass.
  bool WaitFor(const std::string& AText, int AMilliseconds);
  // Everything the child wrote to the terminal so far.
  const std::string& Screen() const { return FScreen; }
  // Types AKeys at the terminal ("yes\n", "\x03" for Ctrl+C).
  void Type(const std::string& AKeys);
  // Waits for the end at most AMilliseconds, reading the terminal meanwhile; a child that
  // takes longer is killed and the test fails.
  TRun Wait(int AMilliseconds);

private:
  void ReadSome(int AMilliseconds);

  std::filesystem::path FOut;
  std::filesystem::path FErr;
  int FMaster = -1;
  pid_t FPid = -1;
  bool FReaped = false;
  std::string FScreen;
};

} // namespace ostrell::test
