#pragma once

#include "cli/CliOptions.h"
#include "ostrell/jobs/TransferQueue.h"
#include "ostrell/jobs/TreeExpansion.h"
#include "ostrell/platform/Clock.h"
#include "ostrell/platform/Failure.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell {
class TUploadSocket;
}

namespace ostrell::cli {

// An upload or a download of several files or of trees: the sources are planned into files
// and directories, the directories are made on the other side, and the files move through a
// transfer queue, AOptions.Parallel at a time. Returns the exit status: that of the first
// entry that failed, in the order of the sources, or 130 when the run was interrupted.
// AFirst is a session logged in already (the password was checked on it), or null.
int RunTreeTransfer(const TCliOptions& AOptions, const std::string& APassword,
                    std::unique_ptr<TUploadSocket> AFirst = nullptr);

// ---- Its parts that decide, on their own for the tests -----------------------------------

// The sessions of "-j auto". Each session waits a round trip per file, so a run of many
// small files over a long round trip is bound by round trips, not by the link: it gets a
// session per file up to CIAutoMaxSessions. Over a short round trip (a LAN, loopback), or
// for large files, more sessions only share the same link and cost memory and the server's
// places: CIAutoFirstSessions. ARoundTrip is what one exchange took at the start.
inline constexpr int CIAutoFirstSessions = 4;
inline constexpr int CIAutoMaxSessions = 32;
// Below this a round trip costs less than moving a small file's bytes does.
inline constexpr auto CAutoRoundTripBound = std::chrono::milliseconds(2);
// The sessions a tree download opens while it walks the server's tree over a long round trip,
// before it knows how many files there are: with the windows of downloads, enough to keep
// such a link busy from the first file on.
inline constexpr int CIAutoWalkSessions = 8;
int AutoParallel(TClock::duration ARoundTrip, const std::vector<TTransferItem>& AItems);

// The index of the source in ASources that APath was found under: the source itself or an
// entry below it. The first match wins; ASources.size() when there is none.
size_t SourceIndexOf(const std::vector<std::string>& ASources, std::string_view APath);

// The kind of the first failure in list order: the sources in their order and, within one,
// what failed while planning before the files that failed while moving (items in their
// order). Nothing when nothing failed.
std::optional<TFailureKind> FirstFailureKind(const std::vector<std::string>& ASources,
                                             const std::vector<TTreeNotice>& APlanFailures,
                                             const std::vector<TItemSnapshot>& AItems);

// The lines that show a plan's warnings and failures: each one's own line up to ALimit
// lines, then one line that sums up the rest ("and 9,950 more names refused"), so that a
// listing of a million refused names cannot flood the terminal. AShowWarning and
// AShowFailure write one line each.
void ShowPlanNotices(const TTreePlan& APlan, size_t ALimit,
                     const std::function<void(const TTreeNotice&)>& AShowWarning,
                     const std::function<void(const TTreeNotice&)>& AShowFailure,
                     const std::function<void(const std::string&)>& AShowSummary);

} // namespace ostrell::cli
