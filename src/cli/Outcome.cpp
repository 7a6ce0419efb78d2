/*
 * Turns the results of transfers and requests into single lines of text for the user. Lines for
 * success, skipping and cancelling are put together directly from counts, sizes and times. A
 * failure line is built in steps: a head that names what failed, the text from Reason, and then
 * the advice of FailureHint, which WithHint appends when there is any. The functions share no
 * state and depend only on their arguments.
 */
#include "cli/Outcome.h"

#include "cli/ProgressView.h"
#include "ostrell/platform/ServerTrust.h"
#include "platform/Convert.h"

#include <cerrno>

namespace ostrell::cli {

namespace {

std::string WithHint(std::string ALine, const TFailureReport& AReport, std::string_view AServer) {
  const std::string hint = FailureHint(AReport, AServer);
  if (!hint.empty()) {
    // "Connection refused.; is ..." reads like a typo.
    if (ALine.ends_with('.')) {
      ALine.pop_back();
    }
    ALine += "; " + hint;
  }
  return ALine;
}

// An empty failure text still yields words, so that no failure line ends in a bare colon.
std::string Reason(const TFailureReport& AReport) {
  const std::string& text = AReport.Failure.Text;
  return text.empty() ? std::string("no reason given") : PrintableLine(text);
}

} // namespace

std::string SummaryLine(bool AUpload, std::string_view AName, int64_t ATotalBytes,
                        int64_t AResumedBytes, int64_t AElapsedMS) {
  // The line shows the whole size, but the speed counts only what this run moved: 10,000 bytes
  // with 4,000 resumed, in 2,000 ms, give 3,000 bytes per second.
  const int64_t moved = ATotalBytes - AResumedBytes;
  // With no elapsed time, -1.0 goes to FormatSpeed in place of a division by zero.
  const double speed =
      AElapsedMS > 0 ? static_cast<double>(moved) * 1000.0 / static_cast<double>(AElapsedMS) : -1.0;
  std::string line = std::string(AUpload ? "uploaded " : "downloaded ") + PrintableLine(AName) +
                     ": " + FormatBytes(ATotalBytes) + " in " + FormatDuration(AElapsedMS) + " (" +
                     FormatSpeed(speed) + ")";
  if (AResumedBytes > 0) {
    line += ", continued from " + FormatBytes(AResumedBytes);
  }
  return line;
}

std::string SkippedLine(std::string_view AName, int64_t ASize) {
  return "skipped " + PrintableLine(AName) + ": the target has the same size (" +
         FormatBytes(ASize) + ")";
}

// A comma ties the resumed bytes to the amount before them; semicolons set off the counts of other
// files, and a count of zero is left out.
std::string TreeSummaryLine(bool AUpload, const TTreeOutcome& AOutcome) {
  std::string line = std::string(AUpload ? "uploaded " : "downloaded ") +
                     FormatCount(AOutcome.Files) + (AOutcome.Files == 1 ? " file, " : " files, ") +
                     FormatBytes(AOutcome.Bytes) + " in " + FormatDuration(AOutcome.ElapsedMS);
  if (AOutcome.ResumedBytes > 0) {
    line += ", continued from " + FormatBytes(AOutcome.ResumedBytes);
  }
  if (AOutcome.Skipped > 0) {
    line += "; " + FormatCount(AOutcome.Skipped) + " skipped (same size)";
  }
  if (AOutcome.Failed > 0) {
    line += "; " + FormatCount(AOutcome.Failed) + " failed";
  }
  if (AOutcome.NotSent > 0) {
    line += "; " + FormatCount(AOutcome.NotSent) + " not sent";
  }
  return line;
}

// The plural follows the total and not the files in place: "1 of 3 files", but "1 of 1 file".
std::string TreeCancelLine(size_t AInPlace, size_t AFiles, int64_t ABytes) {
  return "cancelled after " + FormatCount(AInPlace) + " of " + FormatCount(AFiles) +
         (AFiles == 1 ? " file (" : " files (") + FormatBytes(ABytes) +
         "); run the same command again to continue";
}

// An empty result means there is no advice to give, and WithHint then leaves the line as it was.
std::string FailureHint(const TFailureReport& AReport, std::string_view AServer) {
  switch (AReport.Failure.Kind) {
  case TFailureKind::Unreachable:
    // Refused: nothing listens on the port.
    if (AReport.Failure.Errno == ECONNREFUSED) {
      return "is ostrell-server running on " + std::string(AServer) + "?";
    }
    break;
  case TFailureKind::LoginRefused:
    return "check the user name and password";
  case TFailureKind::Untrusted:
    // Without peer details, or with a trust state other than the two below, the hint stays empty.
    if (const TPeerCheck* peer = AReport.Failure.Peer.get()) {
      if (peer->Trust == TPeerTrust::Unknown) {
        return "run it on a terminal to be asked, or add --accept-new to record the key";
      }
      if (peer->Trust == TPeerTrust::Changed) {
        return "if the new key is known to be right, delete line " + std::to_string(peer->Line) +
               " of " + peer->File + " and connect again";
      }
    }
    break;
  case TFailureKind::Protocol:
    if (AReport.Failure.Text == CSServerSpeaksTls) {
      return "add --tls";
    }
    // This matches the wording of the message itself, so a change to that text must be made here
    // too or the hint is lost.
    if (AReport.Failure.Text.starts_with("the server does not speak TLS")) {
      return "is it a plain server? then leave out --tls";
    }
    // The broadest guess comes last, so that a recognised TLS mismatch gets its own advice first.
    if (AReport.FirstAnswer) {
      return "the peer at " + std::string(AServer) + " does not speak this protocol";
    }
    break;
  default:
    break;
  }
  return {};
}

std::string TransferFailedLine(bool AUpload, std::string_view AName, const TFailureReport& AReport,
                               std::string_view AServer) {
  std::string line =
      std::string(AUpload ? "upload" : "download") + " of " + PrintableLine(AName) + " failed";
  // A count of 0 drops the phrase, and 1 takes the singular.
  if (AReport.Attempts > 0) {
    line += " after " + std::to_string(AReport.Attempts) +
            (AReport.Attempts == 1 ? " attempt" : " attempts");
  }
  return WithHint(line + ": " + Reason(AReport), AReport, AServer);
}

// Unlike TransferFailedLine, this line names the server in its head and gives no count of
// attempts.
std::string RequestFailedLine(std::string_view ACommand, const TFailureReport& AReport,
                              std::string_view AServer) {
  return WithHint("ostrell-cli: " + std::string(ACommand) + " failed (server " +
                      std::string(AServer) + "): " + Reason(AReport),
                  AReport, AServer);
}

// A negative total means that no size is known yet; a total of 0 still takes the "at ... of ..."
// form.
std::string CancelLine(const TLiveProgress& ALive) {
  const std::string where = ALive.TotalBytes < 0 ? "before any data moved"
                                                 : "at " + FormatBytes(ALive.DoneBytes) + " of " +
                                                       FormatBytes(ALive.TotalBytes);
  return "cancelled " + where + "; run the same command again to continue";
}

} // namespace ostrell::cli
