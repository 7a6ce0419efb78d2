#pragma once

#include "ostrell/jobs/filetransopera.h"
#include "ostrell/platform/Failure.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrell::cli {

// The one line that ends a transfer or a request: what was done, or what went wrong and
// what helps, or how to continue after a cancel.

// "uploaded NAME: 1.0 GiB in 0.74 s (1.4 GiB/s)", plus ", continued from 512.0 MiB" when
// AResumedBytes were in place before; the speed counts the bytes this run moved.
std::string SummaryLine(bool AUpload, std::string_view AName, int64_t ATotalBytes,
                        int64_t AResumedBytes, int64_t AElapsedMS);

// "skipped NAME: the target has the same size (1.0 GiB)" (--skip-existing)
std::string SkippedLine(std::string_view AName, int64_t ASize);

// How a transfer of several files ended.
struct TTreeOutcome {
  size_t Files = 0;         // files moved into place
  size_t Skipped = 0;       // files left out, their targets having their size
  size_t Failed = 0;        // files and directories that could not be transferred
  size_t NotSent = 0;       // files left when the server went away
  int64_t Bytes = 0;        // of the files moved into place
  int64_t ResumedBytes = 0; // of those, what partial files held before
  int64_t ElapsedMS = 0;
};
// "uploaded 1,000 files, 15.6 MiB in 2.10 s", plus ", continued from 3.0 MiB",
// "; 20 skipped (same size)", "; 2 failed" and "; 7 not sent" where they apply.
std::string TreeSummaryLine(bool AUpload, const TTreeOutcome& AOutcome);
// "cancelled after 370 of 1,000 files (5.6 MiB); run the same command again to continue"
std::string TreeCancelLine(size_t AInPlace, size_t AFiles, int64_t ABytes);

// A failure as a line of ostrell-cli tells it: the failure, and what the run knows around it.
struct TFailureReport {
  TFailure Failure;
  int Attempts = 0; // attempts of the job; 0 when it failed before the job began
  // The peer's first answer was already wrong: nothing it said was understood.
  bool FirstAnswer = false;
};

// What helps with AReport at AServer ("HOST:PORT"): whether anything listens there, whether
// it is the right program, whether the credentials are right. Empty where the reason says
// it all.
std::string FailureHint(const TFailureReport& AReport, std::string_view AServer);
// "upload of NAME failed after 2 attempts: REASON; HINT" (without the attempts when the job
// never began, without the hint when there is none). The reason is made printable.
std::string TransferFailedLine(bool AUpload, std::string_view AName, const TFailureReport& AReport,
                               std::string_view AServer);
// "ostrell-cli: ls failed (server HOST:PORT): REASON; HINT"
std::string RequestFailedLine(std::string_view ACommand, const TFailureReport& AReport,
                              std::string_view AServer);
// "cancelled at 210.0 MiB of 512.0 MiB; run the same command again to continue"; before the
// first data nothing is known about the file but that it can still be continued.
std::string CancelLine(const TLiveProgress& ALive);

} // namespace ostrell::cli
