#include "cli/cli_session.h"

#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>

#include "cli/app_message_queue.h"
#include "cli/interrupt_watch.h"
#include "cli/progress_display.h"
#include "cli/status_report.h"
#include "logging.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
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

// The application session, with the worker's messages popped from a queue.
struct Session {
    std::shared_ptr<AppMessageQueue> queue;
    AppSession app;
    AppState state;

    AppMessage next() {
        for (;;) {
            if (auto message = queue->pop_for(MESSAGE_WAIT)) {
                return std::move(*message);
            }
        }
    }

    SessionMoment apply(const AppMessage& message) { return app.handle(message, state); }
};

void print_lines(std::ostream& stream, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        stream << line << '\n';
    }
    stream.flush();
}

int report_status(const StatusCommand& command, const AppState& state, std::ostream& out) {
    if (command.json) {
        out << status_json(state) << '\n';
    } else {
        out << carried_line(state) << '\n';
        print_lines(out, status_lines(state));
    }
    out.flush();
    return status_exit_status(state);
}

// Runs the update the window's Update button would start, until its outcome.
int run_update(Session& session, CliStreams streams, const InterruptWatch& interrupts) {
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

int update_or_refuse(Session& session, CliStreams streams) {
    const AppState& state = session.state;
    streams.out << carried_line(state) << '\n';
    if (!can_update(state)) {
        print_lines(streams.err, status_lines(state));
        switch (found_device(state)) {
        case FoundDevice::None: return NOTHING_CONNECTED_EXIT_STATUS;
        case FoundDevice::Error: return FAILED_EXIT_STATUS;
        case FoundDevice::Microphone:
        case FoundDevice::Bootloader: return NOTHING_TO_UPDATE_EXIT_STATUS;
        }
    }
    // Watching before the device's line is printed: a Ctrl-C from someone
    // who has read it is counted, never the end of the program.
    const InterruptWatch interrupts;
    print_lines(streams.out, status_lines(state));
    return run_update(session, streams, interrupts);
}

}  // namespace

int run_cli_session(const CliCommand& command, const std::vector<std::string>& arguments, CliStreams streams) {
    auto queue = std::make_shared<AppMessageQueue>();
    auto app = AppSession::start(std::make_unique<QueuedEventSink>(queue));
    if (!app) {
        spdlog::error("Updater worker thread error: {}", app.error());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    const auto* update = std::get_if<UpdateCommand>(&command);
    AppState state = app->begin(arguments, update != nullptr && update->allow_downgrade);
    Session session{queue, std::move(*app), std::move(state)};

    for (SessionMoment moment = SessionMoment::Nothing; moment != SessionMoment::StartUpDone;) {
        moment = session.apply(session.next());
        if (moment == SessionMoment::StartUpFailed) {
            print_lines(streams.err, status_lines(session.state));
            return START_UP_FAILURE_EXIT_STATUS;
        }
    }

    if (const auto* status = std::get_if<StatusCommand>(&command)) {
        return report_status(*status, session.state, streams.out);
    }
    return update_or_refuse(session, streams);
}
