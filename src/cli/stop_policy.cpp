/*
 * Decides what a request to stop does, from the counts the platform layer keeps. During an update,
 * UpdateStopRule turns those counts into go on, warn or stop, and the caller acts on the answer.
 * Outside one, stop_now ends the program at once, and stop_if_signalled ends it after a safe
 * finish when a signal asked for that.
 */
#include "cli/stop_policy.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace {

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

StopAction UpdateStopRule::on(const platform::StopRequests& requests) {
    // Tested before the single request, so two requests that arrive between two looks stop at once
    // with no warning first.
    if (requests.count >= 2) {
        return {StopAction::Kind::Stop, STOPPED_WARNING,
                fmt::format("{} ({})", STOPPED_WARNING, platform::stop_request_name(requests.latest)),
                requests.latest};
    }
    // The count stays at 1 on later looks; warned_ makes those fall through to GoOn, so the
    // warning is given once per rule object.
    if (requests.count == 1 && !warned_) {
        warned_ = true;
        const std::string warning = requests.first == platform::StopRequest::Interrupt
                                        ? FIRST_INTERRUPT_WARNING
                                        : first_signal_warning(requests.first);
        return {StopAction::Kind::Warn, warning, warning};
    }
    return {};
}

std::optional<platform::StopRequest> request_to_end_as(const platform::StopRequests& requests) {
    if (requests.count == 0) return std::nullopt;
    // The first request has priority over the latest. Ctrl-C followed by SIGTERM gives SIGTERM,
    // and Ctrl-C twice gives none.
    for (const platform::StopRequest request : {requests.first, requests.latest}) {
        if (request != platform::StopRequest::Interrupt) return request;
    }
    return std::nullopt;
}

bool stop_requested() { return platform::stop_requests().count > 0; }

void stop_now() {
    const platform::StopRequests requests = platform::stop_requests();
    // Logged first, because the next call does not return.
    spdlog::info("Stopped by {} while waiting", platform::stop_request_name(requests.latest));
    platform::end_as_stopped_by(requests.latest);
}

void stop_if_signalled() {
    const std::optional<platform::StopRequest> request = request_to_end_as(platform::stop_requests());
    if (!request) return;
    spdlog::info("Stopping as {} asked, now that nothing is being written", platform::stop_request_name(*request));
    platform::end_as_stopped_by(*request);
}
