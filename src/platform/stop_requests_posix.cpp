// POSIX: SIGINT, SIGTERM and SIGHUP, counted by a handler that only touches
// lock-free atomics and posts a semaphore (both async-signal-safe); a thread
// of its own runs the watcher's callback.

#include "platform/stop_requests.h"

#include <semaphore.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr int NO_REQUEST = -1;

std::atomic<int> request_count{0};
std::atomic<int> first_request{NO_REQUEST};
std::atomic<int> latest_request{NO_REQUEST};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Posted by the handler for the waker thread. Never destroyed: a handler may
// run at any moment until the process ends.
sem_t request_posted;

std::mutex on_request_mutex;
std::function<void()> on_request_now;

int signal_of(StopRequest request) {
    switch (request) {
    case StopRequest::Interrupt: return SIGINT;
    case StopRequest::Terminate: return SIGTERM;
    case StopRequest::HangUp: return SIGHUP;
    }
    return SIGINT;
}

extern "C" void count_request(int signal) {
    const StopRequest request = signal == SIGTERM  ? StopRequest::Terminate
                                : signal == SIGHUP ? StopRequest::HangUp
                                                   : StopRequest::Interrupt;
    int none = NO_REQUEST;
    first_request.compare_exchange_strong(none, static_cast<int>(request));
    latest_request.store(static_cast<int>(request));
    // Last, so that a reader who sees the count also sees the kinds.
    request_count.fetch_add(1);
    sem_post(&request_posted);
}

void run_waker() {
    for (;;) {
        while (sem_wait(&request_posted) != 0) {
        }
        std::lock_guard lock(on_request_mutex);
        if (on_request_now) on_request_now();
    }
}

void start_watching() {
    if (sem_init(&request_posted, 0, 0) != 0) {
        std::perror("stop requests: sem_init");
        return;
    }
    // Lives as long as the process; it never holds anything the process
    // needs to end.
    std::thread(run_waker).detach();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        sigaction(signal, nullptr, &before);
        if (before.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = count_request;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void watch_stop_requests(std::function<void()> on_request) {
    {
        std::lock_guard lock(on_request_mutex);
        on_request_now = std::move(on_request);
    }
    static std::once_flag started;
    std::call_once(started, start_watching);
}

StopRequests stop_requests() {
    StopRequests requests;
    requests.count = request_count.load();
    if (requests.count > 0) {
        requests.first = static_cast<StopRequest>(first_request.load());
        requests.latest = static_cast<StopRequest>(latest_request.load());
    }
    return requests;
}

const char* stop_request_name(StopRequest request) {
    switch (request) {
    case StopRequest::Interrupt: return "Ctrl-C";
    case StopRequest::Terminate: return "SIGTERM";
    case StopRequest::HangUp: return "SIGHUP";
    }
    return "Ctrl-C";
}

void end_as_stopped_by(StopRequest request) {
    std::fflush(nullptr);
    const int signal = signal_of(request);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // Not reached unless the signal cannot end the process: the status a
    // shell would give it.
    std::_Exit(128 + signal);
}

}  // namespace platform
