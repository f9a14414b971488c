#include "cli/interrupt_watch.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> interrupt_count{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

extern "C" void count_interrupt(int) { interrupt_count.fetch_add(1, std::memory_order_relaxed); }

// The handling before the watch began; one watch lives at a time.
struct sigaction previous_action {};

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupt_count.store(0);
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_action);
}

InterruptWatch::~InterruptWatch() { sigaction(SIGINT, &previous_action, nullptr); }

int InterruptWatch::presses() const { return interrupt_count.load(std::memory_order_relaxed); }

void InterruptWatch::stop_as_interrupted() {
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    std::raise(SIGINT);
    // Only when SIGINT is blocked: leave with the status a shell gives it.
    std::_Exit(128 + SIGINT);
}
