#pragma once
// The application session as the command line drives it: the worker's
// messages popped from a queue on the main thread and applied to the state
// as the window's event loop would, and the waits between devices, which a
// request to stop ends. What such a request does is stop_policy.h's; the
// update itself is update_run.h's.

#include <memory>
#include <optional>

#include "cli/app_message_queue.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"

struct QueuedSession {
    std::shared_ptr<AppMessageQueue> queue;
    AppSession app;
    AppState state;

    // The next message, however long it takes.
    AppMessage next();
    // The next message, or none when the wait was woken (by a request to
    // stop) or ran out first.
    std::optional<AppMessage> next_unless_woken();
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
