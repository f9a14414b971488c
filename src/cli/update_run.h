#pragma once
// The update the window's Update button would start, run from the command
// line until its outcome.

#include "cli/cli_session.h"
#include "cli/queued_session.h"

// Progress on streams.out, the outcome's lines on streams.out when it
// succeeded and on streams.err otherwise. The watch has begun before the
// device's line was printed: requests to stop follow UpdateStopRule (the
// first warns and is logged, the second stops the program at once). Returns
// the update's exit status.
int run_update(QueuedSession& session, CliStreams streams);
