// The line that ends a run of ostrell-cli, and the exit status that goes with it.

#include "cli/Outcome.h"

#include "cli/ExitStatus.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace ostrell::cli {
namespace {

// Runs tables of outcomes through the functions that word the closing lines and pick the exit
// status, and compares each result with a string or number written out in full. A change in
// rounding, spacing or punctuation therefore fails a case just as a wrong figure does. Each test
// builds its own inputs and calls plain functions, so the tests share no state and can run in any
// order. The expected lines carry no newline at the end.
TEST(CliOutcome, SummarySaysWhatMovedHowFastAndFromWhere) {
  const struct {
    bool Upload;
    std::string Name;
    int64_t Total;
    // Bytes in place before this run. With 512 MiB of 1 GiB resumed, 512 MiB moved in 1000 ms,
    // hence 512.0 MiB/s rather than 1.0 GiB/s.
    int64_t Resumed;
    // Both 3 ms and 0 ms print as "0.00 s", but they differ in speed: 0 bytes in 3 ms is "0 B/s",
    // while no measured time gives "--" instead of a division by zero.
    int64_t ElapsedMS;
    std::string Line;
  } cases[] = {
      {true, "big.bin", 1LL << 30, 0, 740, "uploaded big.bin: 1.0 GiB in 0.74 s (1.4 GiB/s)"},
      // The speed is that of the bytes this run moved, not of those already in place.
      {false, "docs/big.bin", 1LL << 30, 512LL << 20, 1000,
       "downloaded docs/big.bin: 1.0 GiB in 1.00 s (512.0 MiB/s), continued from 512.0 MiB"},
      {true, "empty", 0, 0, 3, "uploaded empty: 0 B in 0.00 s (0 B/s)"},
      {true, "instant", 10, 0, 0, "uploaded instant: 10 B in 0.00 s (--)"},
      {false, "x", 90LL << 30, 0, 3723000, "downloaded x: 90.0 GiB in 1:02:03 (24.8 MiB/s)"},
      // A name from the command line cannot move the cursor either.
      {true, "a\x1b[2Jb", 1, 0, 1000, "uploaded a?[2Jb: 1 B in 1.00 s (1 B/s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummaryLine(c.Upload, c.Name, c.Total, c.Resumed, c.ElapsedMS), c.Line);
  }
}

// Parts whose count is zero are left out of the line, and the others keep a fixed order: resumed
// bytes, skipped, failed, not sent. Unlike the line for a single file, no speed is given.
// Durations round to the nearest hundredth, so 5 ms reads "0.01 s".
TEST(CliOutcome, ManyFilesAreCountedWithTheirBytes) {
  const struct {
    bool Upload;
    // The cases name just the fields that matter to them; the rest take the defaults of the type,
    // which the expected lines treat as zero.
    TTreeOutcome Outcome;
    std::string Line;
  } cases[] = {
      {true,
       {.Files = 1000, .Bytes = 16357786, .ElapsedMS = 2100},
       "uploaded 1,000 files, 15.6 MiB in 2.10 s"},
      {false, {.Files = 1, .ElapsedMS = 5}, "downloaded 1 file, 0 B in 0.01 s"},
      {true,
       {.Files = 3, .Bytes = 64 << 20, .ResumedBytes = 12 << 20, .ElapsedMS = 1200},
       "uploaded 3 files, 64.0 MiB in 1.20 s, continued from 12.0 MiB"},
      {false,
       {.Skipped = 20, .ElapsedMS = 40},
       "downloaded 0 files, 0 B in 0.04 s; 20 skipped (same size)"},
      {true,
       {.Files = 998, .Skipped = 1, .Failed = 2, .Bytes = 1024, .ElapsedMS = 61000},
       "uploaded 998 files, 1.0 KiB in 1:01; 1 skipped (same size); 2 failed"},
      // The server went away: the rest was left for the next run.
      {false,
       {.Files = 3, .Failed = 4, .NotSent = 1000, .Bytes = 300, .ElapsedMS = 50},
       "downloaded 3 files, 300 B in 0.05 s; 4 failed; 1,000 not sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TreeSummaryLine(c.Upload, c.Outcome), c.Line);
  }
  // The plural follows the total, not the count reached: 370 of 1,000 files, but 0 of 1 file.
  EXPECT_EQ(TreeCancelLine(370, 1000, 5872026),
            "cancelled after 370 of 1,000 files (5.6 MiB); run the same command again to "
            "continue");
  EXPECT_EQ(TreeCancelLine(0, 1, 0),
            "cancelled after 0 of 1 file (0 B); run the same command again to continue");
  EXPECT_EQ(SkippedLine("docs/a\x1b.bin", 1 << 30),
            "skipped docs/a?.bin: the target has the same size (1.0 GiB)");
}

// The advice after the semicolon depends on more than the kind. Unreachable gets it with
// ECONNREFUSED but not with error 0, and Protocol gets it when the last flag of the report is
// true. An attempt count of 0 drops the "after ... attempts" part.
TEST(CliOutcome, FailureLineNamesTheAttemptsTheReasonAndWhatHelps) {
  const std::string server = "127.0.0.1:8999";
  // The line break inside the reason becomes one space, and its final period goes when advice
  // follows. The expected lines spell out 111 and "Connection refused", so they hold where the
  // platform gives ECONNREFUSED that number and text, as Linux does.
  const std::string refused =
      "Socket Error # " + std::to_string(ECONNREFUSED) + "\r\n" + std::strerror(ECONNREFUSED) + ".";
  const struct {
    TFailureReport Report;
    std::string Line;
  } cases[] = {
      {{{TFailureKind::Unreachable, refused, ECONNREFUSED, 0}, 1, false},
       "upload of a.bin failed after 1 attempt: Socket Error # 111 Connection refused; is "
       "ostrell-server running on 127.0.0.1:8999?"},
      // Nothing answered at all: a server that is down or a filter; no guess.
      {{{TFailureKind::Unreachable, "Connect timed out.", 0, 0}, 1, false},
       "upload of a.bin failed after 1 attempt: Connect timed out."},
      {{{TFailureKind::LoginRefused, "User or Password error: unknown user or wrong password", 0,
         0},
        1,
        false},
       "upload of a.bin failed after 1 attempt: User or Password error: unknown user or wrong "
       "password; check the user name and password"},
      {{{TFailureKind::Refused, "File Not Exist: \"x\"", 0, 0}, 1, false},
       "upload of a.bin failed after 1 attempt: File Not Exist: \"x\""},
      {{{TFailureKind::Protocol, "Invalid packet: total length 1347703880, header length 1", 0, 0},
        1,
        true},
       "upload of a.bin failed after 1 attempt: Invalid packet: total length 1347703880, header "
       "length 1; the peer at 127.0.0.1:8999 does not speak this protocol"},
      // A server that answered the login and then lied about a size speaks the protocol.
      {{{TFailureKind::Protocol, "Protocol error: the server announced -5 bytes", 0, 0}, 1, false},
       "upload of a.bin failed after 1 attempt: Protocol error: the server announced -5 bytes"},
      {{{TFailureKind::Network, "no data for 60 s from 127.0.0.1:8999", 0, 0}, 3, false},
       "upload of a.bin failed after 3 attempts: no data for 60 s from 127.0.0.1:8999"},
      // The directory check before the job: no attempt was made yet.
      {{{TFailureKind::LoginRefused, "User or Password error: no", 0, 0}, 0, false},
       "upload of a.bin failed: User or Password error: no; check the user name and password"},
      {{{TFailureKind::None, "", 0, 0}, 0, false}, "upload of a.bin failed: no reason given"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransferFailedLine(true, "a.bin", c.Report, server), c.Line);
  }
  EXPECT_EQ(TransferFailedLine(false, "docs/a.bin",
                               {{TFailureKind::Local, "Disk full", 0, 0}, 2, false}, server),
            "download of docs/a.bin failed after 2 attempts: Disk full");
  // A failed request names the server in parentheses even before the advice repeats it, and starts
  // with the program's name.
  EXPECT_EQ(RequestFailedLine(
                "ls", {{TFailureKind::Unreachable, refused, ECONNREFUSED, 0}, 0, false}, server),
            "ostrell-cli: ls failed (server 127.0.0.1:8999): Socket Error # 111 Connection "
            "refused; is ostrell-server running on 127.0.0.1:8999?");
}

TEST(CliOutcome, CancelLineSaysWhereItStopped) {
  TLiveProgress live;
  // A default TLiveProgress must read as a transfer without data, so changed defaults in that type
  // would show up here.
  EXPECT_EQ(CancelLine(live),
            "cancelled before any data moved; run the same command again to continue");
  live.DoneBytes = 210LL << 20;
  live.TotalBytes = 512LL << 20;
  EXPECT_EQ(CancelLine(live),
            "cancelled at 210.0 MiB of 512.0 MiB; run the same command again to continue");
}

// A failure without a kind still maps to 1, so it cannot pass for success. Network and Protocol
// share 7, and 130 is the shell's convention for a run ended by Ctrl-C: 128 plus signal number 2.
TEST(CliOutcome, ExitStatusFollowsTheKind) {
  const struct {
    TFailureKind Kind;
    int Status;
  } cases[] = {
      {TFailureKind::None, 1},     {TFailureKind::Unreachable, 3}, {TFailureKind::LoginRefused, 4},
      {TFailureKind::Refused, 5},  {TFailureKind::Local, 6},       {TFailureKind::Network, 7},
      {TFailureKind::Protocol, 7}, {TFailureKind::Cancelled, 130},
  };
  for (const auto& c : cases) {
    // The name of the kind is added to the message because a bare mismatch of two numbers would
    // not tell which row failed.
    EXPECT_EQ(ExitStatusOf(c.Kind), c.Status) << FailureKindName(c.Kind);
  }
}

} // namespace
} // namespace ostrell::cli
