#include "cli/queued_session.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/progress_display.h"
#include "cli/status_report.h"
#include "ui/app_core/status_text.h"

namespace {

// The worker reports within moments unless the HID library hangs; waiting
// for ever is what the window does too. A request to stop wakes the wait.
constexpr auto MESSAGE_WAIT = std::chrono::milliseconds(std::chrono::hours(24));

constexpr const char* FIRST_INTERRUPT_WARNING =
    "Stopping now leaves the microphone in its bootloader. Press Ctrl-C again to stop anyway.";
constexpr const char* STOPPED_WARNING = "Update stopped by the user; the microphone is left in its bootloader.";

// A signal, or on Windows the console going away, asked the program to stop:
// it says what happens, as far as anyone can still read it.
std::string first_signal_warning(platform::StopRequest request) {
    return fmt::format(
        "Received {}: the update goes on to its end, then the program stops. Stopping now would leave the "
        "microphone in its bootloader; a second signal or Ctrl-C stops it anyway.",
        platform::stop_request_name(request));
}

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

void QueuedSession::watch_stop_requests() {
    platform::watch_stop_requests([queue = queue] { queue->wake(); });
}

bool QueuedSession::wait_for_search() {
    for (;;) {
        if (stop_requested()) return false;
        auto message = queue->pop_for(MESSAGE_WAIT);
        if (message && apply(*message) == SessionMoment::SearchDone) return !stop_requested();
    }
}

bool stop_requested() { return platform::stop_requests().count > 0; }

void stop_now() {
    const platform::StopRequests requests = platform::stop_requests();
    spdlog::info("Stopped by {} while waiting", platform::stop_request_name(requests.latest));
    platform::end_as_stopped_by(requests.latest);
}

void stop_if_signalled() {
    const platform::StopRequests requests = platform::stop_requests();
    if (requests.count == 0) return;
    for (const platform::StopRequest request : {requests.first, requests.latest}) {
        if (request == platform::StopRequest::Interrupt) continue;
        spdlog::info("Stopping as {} asked, now that nothing is being written", platform::stop_request_name(request));
        platform::end_as_stopped_by(request);
    }
}

int run_update(QueuedSession& session, CliStreams streams) {
    AppState& state = session.state;
    ProgressDisplay progress(streams.out, streams.out_is_terminal);
    bool warned = false;

    request_update(state);
    // Not updating at all when the request could not be sent.
    bool outcome_known = !is_updating(state);
    while (!outcome_known) {
        const platform::StopRequests requests = platform::stop_requests();
        if (requests.count >= 2) {
            progress.note(streams.err, STOPPED_WARNING);
            spdlog::warn("{} ({})", STOPPED_WARNING, platform::stop_request_name(requests.latest));
            platform::end_as_stopped_by(requests.latest);
        }
        if (requests.count == 1 && !warned) {
            warned = true;
            const std::string warning = requests.first == platform::StopRequest::Interrupt
                                            ? FIRST_INTERRUPT_WARNING
                                            : first_signal_warning(requests.first);
            progress.note(streams.err, warning);
            spdlog::warn("{}", warning);
        }
        // Ends with a message, or at once when a request to stop wakes it.
        auto message = session.queue->pop_for(MESSAGE_WAIT);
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
