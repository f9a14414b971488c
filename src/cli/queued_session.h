#pragma once
// The application session as the command line drives it: the worker's
// messages popped from a queue on the main thread, an update run to its
// outcome with its progress and the Ctrl-C rule, and the waits between
// devices, which Ctrl-C ends at once.

#include <functional>
#include <memory>

#include "cli/app_message_queue.h"
#include "cli/cli_session.h"
#include "cli/interrupt_watch.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"

struct QueuedSession {
    std::shared_ptr<AppMessageQueue> queue;
    AppSession app;
    AppState state;

    // The next message, however long it takes.
    AppMessage next();
    SessionMoment apply(const AppMessage& message) { return app.handle(message, state); }

    // For an InterruptWatch that must end a wait at once: wakes the queue.
    std::function<void()> waker() const {
        return [queue = queue] { queue->wake(); };
    }
    // Applies messages until a wait the worker was asked for has ended.
    // False, with nothing more applied, as soon as Ctrl-C is pressed; for
    // that, `interrupts` must have been made with waker(). Between messages
    // the thread sleeps: waiting for a microphone costs next to nothing.
    bool wait_for_search(const InterruptWatch& interrupts);
};

// Runs the update the window's Update button would start, until its outcome:
// progress on streams.out, the outcome's lines on streams.out when it
// succeeded and on streams.err otherwise. `interrupts` has watched since
// before the device's line was printed: its first press warns, the second
// stops the program. Returns the update's exit status.
int run_update(QueuedSession& session, CliStreams streams, const InterruptWatch& interrupts);

void print_lines(std::ostream& stream, const std::vector<std::string>& lines);
