#include "cli/queued_session.h"

#include <chrono>

#include "cli/stop_policy.h"
#include "platform/process/stop_requests.h"

namespace {

// The worker reports within moments unless the HID library hangs; waiting
// for ever is what the window does too. A request to stop wakes the wait.
constexpr auto MESSAGE_WAIT = std::chrono::milliseconds(std::chrono::hours(24));

}  // namespace

AppMessage QueuedSession::next() {
    for (;;) {
        if (auto message = next_unless_woken()) {
            return std::move(*message);
        }
    }
}

std::optional<AppMessage> QueuedSession::next_unless_woken() { return queue->pop_for(MESSAGE_WAIT); }

void QueuedSession::watch_stop_requests() {
    platform::watch_stop_requests([queue = queue] { queue->wake(); });
}

bool QueuedSession::wait_for_search() {
    for (;;) {
        if (stop_requested()) return false;
        auto message = next_unless_woken();
        if (message && apply(*message) == SessionMoment::SearchDone) return !stop_requested();
    }
}
