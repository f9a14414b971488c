// POSIX: SIGINT, SIGTERM and SIGHUP, counted by a handler that only touches
// lock-free atomics and posts a semaphore (both async-signal-safe); a thread
// of its own runs the watcher's callback.

#include "platform/process/stop_requests.h"

#include "platform/process/stop_request_count.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Posted by the handler for the waker thread. Never destroyed: a handler may
// run at any moment until the process ends.
sem_t request_posted;

int signal_of(StopRequest request) {
    switch (request) {
    case StopRequest::Interrupt: return SIGINT;
    case StopRequest::Terminate: return SIGTERM;
    case StopRequest::HangUp: return SIGHUP;
    }
    return SIGINT;
}

long long monotonic_ms() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The terminal's own copy (a key press, a hang-up) comes from the kernel;
// kill, timeout and a shell passing its hang-up on are processes.
bool sent_by_the_terminal(const siginfo_t& info) {
#ifdef SI_KERNEL
    return info.si_code == SI_KERNEL;
#else
    return info.si_code != SI_USER && info.si_code != SI_QUEUE;
#endif
}

// Runs with the three signals held off its thread (sa_mask), so it never
// runs twice at once on one thread; receive() orders runs on two threads.
extern "C" void count_request(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const RequestSource source = info != nullptr && sent_by_the_terminal(*info) ? RequestSource::Terminal
                                                                                : RequestSource::Program;
    const StopRequest request = signal == SIGTERM  ? StopRequest::Terminate
                                : signal == SIGHUP ? StopRequest::HangUp
                                                   : StopRequest::Interrupt;
    stop_request_count::receive(request, source, monotonic_ms());
    sem_post(&request_posted);
    errno = saved_errno;
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

void run_waker() {
    for (;;) {
        while (sem_wait(&request_posted) != 0) {
        }
        stop_request_count::run_on_request();
    }
}

void start_watching() {
    if (sem_init(&request_posted, 0, 0) != 0) {
        std::perror("stop requests: sem_init");
        return;
    }
    // Lives as long as the process; it never holds anything the process
    // needs to end.
    start_threads_without_stop_requests([] { std::thread(run_waker).detach(); });
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        sigaction(signal, nullptr, &before);
        if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_sigaction = count_request;
        action.sa_mask = stop_signals();
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void start_threads_without_stop_requests(const std::function<void()>& start) {
    const sigset_t held = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &held, &before);
    start();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void watch_stop_requests(std::function<void()> on_request) {
    stop_request_count::set_on_request(std::move(on_request));
    static std::once_flag started;
    std::call_once(started, start_watching);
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
