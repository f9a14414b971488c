#pragma once
// The station (update --wait --repeat): one microphone after another. Each
// is updated as `update` would (or reported and skipped when it already has
// the carried version), gets one result line, also written to the log, and
// must be unplugged before the next is taken. Ends with Ctrl-C while waiting,
// or after --count devices, with a summary; the exit status says whether any
// failed. Ctrl-C during an update keeps the update's rule (the first press
// warns and the station ends after that device; the second stops at once).

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/queued_session.h"

int run_station(QueuedSession& session, const UpdateCommand& command, CliStreams streams);
