#include "cli/queued_session.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "cli/progress_display.h"
#include "cli/status_report.h"
#include "ui/app_core/status_text.h"

namespace {

// How often the main thread looks for Ctrl-C while it waits for the worker.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);
// The worker reports within moments unless the HID library hangs; waiting
// for ever is what the window does too.
constexpr auto MESSAGE_WAIT = std::chrono::milliseconds(std::chrono::hours(24));

constexpr const char* FIRST_INTERRUPT_WARNING =
    "Stopping now leaves the microphone in its bootloader. Press Ctrl-C again to stop anyway.";
constexpr const char* STOPPED_WARNING = "Update stopped by the user; the microphone is left in its bootloader.";

}  // namespace

void print_lines(std::ostream& stream, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        stream << line << '\n';
    }
    stream.flush();
}

AppMessage QueuedSession::next() {
    for (;;) {
        if (auto message = queue->pop_for(MESSAGE_WAIT)) {
            return std::move(*message);
        }
    }
}

bool QueuedSession::wait_for_search(const InterruptWatch& interrupts) {
    for (;;) {
        if (interrupts.presses() > 0) return false;
        auto message = queue->pop_for(MESSAGE_WAIT);
        if (message && apply(*message) == SessionMoment::SearchDone) return true;
    }
}

int run_update(QueuedSession& session, CliStreams streams, const InterruptWatch& interrupts) {
    AppState& state = session.state;
    ProgressDisplay progress(streams.out, streams.out_is_terminal);
    int warned_presses = 0;

    request_update(state);
    // Not updating at all when the request could not be sent.
    bool outcome_known = !is_updating(state);
    while (!outcome_known) {
        auto message = session.queue->pop_for(INTERRUPT_POLL);
        const int presses = interrupts.presses();
        if (presses >= 2) {
            progress.note(streams.err, STOPPED_WARNING);
            spdlog::warn("{}", STOPPED_WARNING);
            InterruptWatch::stop_as_interrupted();
        }
        if (presses == 1 && warned_presses == 0) {
            warned_presses = 1;
            progress.note(streams.err, FIRST_INTERRUPT_WARNING);
        }
        if (!message) {
            continue;
        }
        outcome_known = session.apply(*message) == SessionMoment::OutcomeKnown;
        if (message->name == message_names::FIRMWARE_UPDATE_PROGRESS && is_updating(state)) {
            progress.show(state.firmware_update_progress, ProgressDisplay::Clock::now());
        }
    }
    const int status = update_exit_status(state);
    const bool succeeded = status == SUCCESS_EXIT_STATUS;
    progress.finish(succeeded, ProgressDisplay::Clock::now());
    print_lines(succeeded ? streams.out : streams.err, status_lines(state));
    return status;
}
