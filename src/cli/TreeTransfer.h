#pragma once

#include "cli/CliOptions.h"
#include "jobs/TransferQueue.h"
#include "jobs/TreeExpansion.h"
#include "net/FailureKind.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::cli {

// An upload or a download of several files or of trees: the sources are planned into files
// and directories, the directories are made on the other side, and the files move through a
// transfer queue, AOptions.Parallel at a time. Returns the exit status: that of the first
// entry that failed, in the order of the sources, or 130 when the run was interrupted.
int RunTreeTransfer(const TCliOptions& AOptions, const std::string& APassword);

// ---- Its parts that decide, on their own for the tests -----------------------------------

// The index of the source in ASources that APath was found under: the source itself or an
// entry below it. The first match wins; ASources.size() when there is none.
size_t SourceIndexOf(const std::vector<std::string>& ASources, std::string_view APath);

// The kind of the first failure in list order: the sources in their order and, within one,
// what failed while planning before the files that failed while moving (items in their
// order). Nothing when nothing failed.
std::optional<TFailureKind> FirstFailureKind(const std::vector<std::string>& ASources,
                                             const std::vector<TTreeNotice>& APlanFailures,
                                             const std::vector<TItemSnapshot>& AItems);

// Two items must never write one target. A source named twice is sent once, with a warning;
// a later file of another source that would land on an earlier one's target is not sent
// (a failure without a kind of its own), as cp refuses to overwrite a file it just made.
void DropDuplicateTargets(TTreePlan& APlan);

} // namespace ostrell::cli
