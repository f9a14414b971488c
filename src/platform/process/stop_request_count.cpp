/*
 * Judges each delivered copy of a stop request, counts the new ones and runs a callback for the
 * watcher. receive() passes a copy through RequestRepeats and then, if it is new, count(), all
 * under one spin flag. stop_requests() reads the atomics without that flag and relies on the order
 * of their stores. The callback sits apart behind a mutex, so receive() leaves running it to its
 * caller.
 */
#include "platform/process/stop_request_count.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

constexpr int NO_REQUEST = -1;

std::atomic<int> request_count{0};
std::atomic<int> delivered_count{0};
std::atomic<int> first_request{NO_REQUEST};
std::atomic<int> latest_request{NO_REQUEST};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler counts requests");

// Held while one copy is judged: copies may arrive on two threads at once.
std::atomic_flag judging = ATOMIC_FLAG_INIT;
RequestRepeats repeats;

std::mutex on_request_mutex;
std::function<void()> on_request_now;

int index_of(StopRequest request) {
    switch (request) {
    case StopRequest::Interrupt: return 0;
    case StopRequest::Terminate: return 1;
    case StopRequest::HangUp: return 2;
    }
    return 0;
}

void count(StopRequest request) {
    int none = NO_REQUEST;
    // Succeeds only while no request is recorded, so later ones leave the first in place.
    first_request.compare_exchange_strong(none, static_cast<int>(request));
    latest_request.store(static_cast<int>(request));
    // Last, so that a reader who sees the count also sees the kinds.
    request_count.fetch_add(1);
}

}  // namespace

bool RequestRepeats::is_new(StopRequest request, RequestSource source, std::int64_t now_ms) noexcept {
    const int kind = index_of(request);
    bool fresh = true;
    if (request == StopRequest::HangUp) {
        fresh = !counted_any_;
    } else if (hung_up_) {
        fresh = request == StopRequest::Interrupt && source == RequestSource::Terminal;
    } else if (source == RequestSource::Program && seen_[kind] && now_ms - last_ms_[kind] < COPY_WINDOW_MS) {
        fresh = false;
    }
    seen_[kind] = true;
    // Moved on for uncounted copies too, so the window slides: program SIGTERMs at 5000, 5600 and
    // 6500 ms are one request, the last being 900 ms after its predecessor.
    last_ms_[kind] = now_ms;
    if (request == StopRequest::HangUp) hung_up_ = true;
    if (fresh) counted_any_ = true;
    return fresh;
}

bool stop_request_count::receive(StopRequest request, RequestSource source, std::int64_t now_ms) {
    while (judging.test_and_set(std::memory_order_acquire)) {
    }
    const bool fresh = repeats.is_new(request, source, now_ms);
    if (fresh) count(request);
    delivered_count.fetch_add(1);
    judging.clear(std::memory_order_release);
    return fresh;
}

void stop_request_count::forget_requests() {
    while (judging.test_and_set(std::memory_order_acquire)) {
    }
    repeats = RequestRepeats{};
    first_request.store(NO_REQUEST);
    latest_request.store(NO_REQUEST);
    request_count.store(0);
    delivered_count.store(0);
    judging.clear(std::memory_order_release);
}

void stop_request_count::set_on_request(std::function<void()> on_request) {
    std::lock_guard lock(on_request_mutex);
    on_request_now = std::move(on_request);
}

void stop_request_count::run_on_request() {
    // Held while the callback runs, so set_on_request() returns only once a running callback has
    // finished. The callback must not call either function: the mutex is not recursive.
    std::lock_guard lock(on_request_mutex);
    if (on_request_now) on_request_now();
}

StopRequests stop_requests() {
    StopRequests requests;
    requests.count = request_count.load();
    requests.delivered = delivered_count.load();
    // Before the first request both kinds hold NO_REQUEST, which is no StopRequest value, so the
    // defaults stay.
    if (requests.count > 0) {
        requests.first = static_cast<StopRequest>(first_request.load());
        requests.latest = static_cast<StopRequest>(latest_request.load());
    }
    return requests;
}

}  // namespace platform
