#pragma once

#include "cli/CliOptions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrell {
class TUploadSocket;
}

namespace ostrell::cli {

// The commands that name server paths and move no file: ls, dirs, mkdir, rmdir, rm. AFirst is
// a session already logged in (the password was checked on it), or null. Returns the exit
// status: that of the first path that failed, in the order given.
int RunPathCommand(const TCliOptions& AOptions, const std::string& APassword,
                   std::unique_ptr<TUploadSocket> AFirst);

// ---- Their parts that decide, on their own for the tests -----------------------------------

// One entry of a listing.
struct TListEntry {
  std::string Name;
  bool Dir = false;
  int64_t Size = -1; // a file's; -1 for a folder or when the server gave none
};

// The lines of `ls`: folders marked with "/" and files together, by name. ALong adds the
// type ("d" or "-") and the size in a column, in human units with AHuman, else in bytes.
// On a terminal (AOnTerminal) the names are made safe.
std::vector<std::string> ListingLines(std::vector<TListEntry> AEntries, bool ALong, bool AHuman,
                                      bool AOnTerminal);

// `ls --json`: {"path": ..., "entries": [{"name", "type", "size"}...]}, a name that is not
// UTF-8 with U+FFFD in "name" and its bytes in "name_base64".
std::string ListingJson(const std::string& APath, std::vector<TListEntry> AEntries);

} // namespace ostrell::cli
