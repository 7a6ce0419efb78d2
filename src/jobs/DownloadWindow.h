#pragma once

#include "jobs/DownloadPartial.h"
#include "ostrell/jobs/filetransopera.h"
#include "ostrell/services/DownloadSocket.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace ostrell {

// One download whose request is on the wire (or about to be): its partial open and locked, so
// that the position it asks from stays true until its job reads the answer.
struct TAheadDownload {
  // The keeper's ticket of the item; 0 for a job's own file, which nobody has to give back.
  uint64_t Ticket = 0;
  std::string Dir;     // the request's "DirName"
  std::string Name;    // and "FileName"
  TPartialPlace Place; // where the partial is and what it stands for
  std::unique_ptr<TFileStream> File;
  std::optional<TDownloadPartial> Partial; // holds Place and File: declared after them
  int64_t Position = 0;                    // what the request asks from
  int64_t Size = -1;                       // the file's size as listed; -1 when not known
};

// The server's path of a file that a job names by its directory and its name or path
// ("docs" and "docs/a.txt"): the partial is named after it.
std::string RemotePathOf(std::string ADir, const std::string& AFile);

// Opens the partial that APlace names, for the request of AName in ADir from the partial's
// length on. Raises EFOpenError as TDownloadPartial does.
std::unique_ptr<TAheadDownload> OpenAheadDownload(TPartialPlace APlace, std::string ADir,
                                                  std::string AName);

// A session with windowed downloads in flight on it, oldest first: the first one's answers
// are next on the connection. Downloads still in it when it ends go back to the keeper's line
// (Unreserve), and their partials are closed (an empty one that they made goes).
class TDownloadWindow {
public:
  explicit TDownloadWindow(ISessionKeeper* AKeeper) : Keeper(AKeeper) {}
  ~TDownloadWindow();
  TDownloadWindow(const TDownloadWindow&) = delete;
  TDownloadWindow& operator=(const TDownloadWindow&) = delete;

  // Forgets the tickets without giving them back: for a keeper that has released them itself
  // (under its own lock, where calling back would deadlock).
  void Disown();

  ISessionKeeper* Keeper;
  std::unique_ptr<TDownloadSocket> Session;
  std::deque<std::unique_ptr<TAheadDownload>> InFlight;
};

} // namespace ostrell
