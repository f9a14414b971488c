/*
 * Keeps the stop requests in atomics and the watcher's callback behind a mutex. Counting and
 * running the callback are separate calls, so count() never waits for that mutex.
 */
#include "platform/stop_request_count.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

constexpr int NO_REQUEST = -1;

std::atomic<int> request_count{0};
std::atomic<int> first_request{NO_REQUEST};
std::atomic<int> latest_request{NO_REQUEST};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler counts requests");

std::mutex on_request_mutex;
std::function<void()> on_request_now;

}  // namespace

void stop_request_count::count(StopRequest request) {
    int none = NO_REQUEST;
    // Succeeds only while the slot holds NO_REQUEST: after Interrupt, then Terminate, first stays
    // Interrupt and latest is Terminate.
    first_request.compare_exchange_strong(none, static_cast<int>(request));
    latest_request.store(static_cast<int>(request));
    // Last, so that a reader who sees the count also sees the kinds.
    request_count.fetch_add(1);
}

void stop_request_count::set_on_request(std::function<void()> on_request) {
    std::lock_guard lock(on_request_mutex);
    on_request_now = std::move(on_request);
}

void stop_request_count::run_on_request() {
    // Held while the callback runs, so the callback must not call set_on_request() itself.
    std::lock_guard lock(on_request_mutex);
    if (on_request_now) on_request_now();
}

StopRequests stop_requests() {
    StopRequests requests;
    requests.count = request_count.load();
    // A count above zero means both kinds were stored, so NO_REQUEST is never cast to a
    // StopRequest.
    if (requests.count > 0) {
        requests.first = static_cast<StopRequest>(first_request.load());
        requests.latest = static_cast<StopRequest>(latest_request.load());
    }
    return requests;
}

}  // namespace platform
