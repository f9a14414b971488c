#pragma once
// The application session as the command line drives it: the worker's
// messages popped from a queue on the main thread, an update run to its
// outcome with its progress and the rule for requests to stop, and the waits
// between devices, which such a request ends.

#include <functional>
#include <memory>

#include "cli/app_message_queue.h"
#include "cli/cli_session.h"
#include "platform/process/stop_requests.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"

struct QueuedSession {
    std::shared_ptr<AppMessageQueue> queue;
    AppSession app;
    AppState state;

    // The next message, however long it takes.
    AppMessage next();
    SessionMoment apply(const AppMessage& message) { return app.handle(message, state); }

    // Counts Ctrl-C, SIGTERM and SIGHUP (the console's events on Windows)
    // from here to the end of the run, each one waking the queue: one count
    // for every wait and update that follow, so a request that lands between
    // them is never lost.
    void watch_stop_requests();

    // Applies messages until a wait the worker was asked for has ended.
    // False, with nothing more applied, once a request to stop has come,
    // also when it came with the message that ended the wait. Between
    // messages the thread sleeps: waiting for a microphone costs next to
    // nothing.
    bool wait_for_search();
};

// Whether a request to stop has come since the watch began.
bool stop_requested();

// Ends the program at once as the latest request would have, for a request
// while it waits: nothing is being written.
[[noreturn]] void stop_now();

// Once the program has come to a safe end (an update's outcome, the
// station's summary): ends it as SIGTERM or SIGHUP would have, when one of
// them asked it to stop. Ctrl-C alone leaves the exit status to the caller.
void stop_if_signalled();

// Runs the update the window's Update button would start, until its outcome:
// progress on streams.out, the outcome's lines on streams.out when it
// succeeded and on streams.err otherwise. The watch has begun before the
// device's line was printed: the first request warns (and is logged), the
// second stops the program at once. Returns the update's exit status.
int run_update(QueuedSession& session, CliStreams streams);

void print_lines(std::ostream& stream, const std::vector<std::string>& lines);
