#pragma once

// What the end-to-end fixtures share: a scratch directory with the server's root and a
// password file, and accounts made the way an administrator makes them.

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace ostrell::test {

// A directory of its own (APrefix-XXXXXX in the temporary directory) holding root/ and a
// password file of mode 0600 with APassword; empty when none could be made.
inline std::filesystem::path MakeScratch(const std::string& APrefix, const std::string& APassword) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (APrefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  const fs::path dir = pattern;
  fs::create_directories(dir / "root");
  WriteFile(dir / "password", APassword + "\n");
  fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
  return dir;
}

// Adds AUser to ADir/users with the password of ADir/password, through ostrell-server
// --add-user; fails with what the server said.
inline ::testing::AssertionResult AddAccount(const std::filesystem::path& ADir,
                                             const std::string& AUser, int ATimeoutMS) {
  TChildProcess add(OSTRELL_SERVER_PATH,
                    {"--add-user", AUser, "--users", (ADir / "users").string()}, {},
                    ADir / "add-user.out", ADir / "add-user.err", ADir / "password");
  if (!add.Started()) {
    return ::testing::AssertionFailure() << "ostrell-server --add-user did not start";
  }
  const TRun run = add.Wait(ATimeoutMS);
  if (run.ExitCode != 0) {
    return ::testing::AssertionFailure() << "--add-user " << AUser << ": " << run.Err;
  }
  return ::testing::AssertionSuccess();
}

} // namespace ostrell::test
