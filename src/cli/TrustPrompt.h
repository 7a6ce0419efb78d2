#pragma once

#include "cli/CliOptions.h"
#include "ostrell/platform/ServerTrust.h"

namespace ostrell::cli {

// Trust on first use at the terminal: a server whose chain the system's store rejects and
// that known_servers does not record is asked about on /dev/tty, as ssh asks, never on stdin
// (which may carry an upload); --accept-new records it without a question.

// What the run's TLS connections do with a server without a record: known_servers in the
// user's config directory, --accept-new, and the question.
TFirstUse FirstUseOf(const TCliOptions& AOptions);

// Shows the server and its key on the terminal and reads "yes" or "no". CannotAsk without a
// terminal; Decline at the end of the input or on a signal (which ends the wait at once).
TFirstUseAnswer AskAboutServer(const TPeerCheck& ACheck);

// True while the question holds the terminal: a progress display draws nothing meanwhile.
bool Asking();

} // namespace ostrell::cli
