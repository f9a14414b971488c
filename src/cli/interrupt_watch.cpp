#include "cli/interrupt_watch.h"

#include <semaphore.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> interrupt_count{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// Posted by the handler (sem_post is async-signal-safe) when a waker runs.
// Never destroyed: a handler still running as a watch ends may post to it.
sem_t press_posted;
const bool press_posted_ready = sem_init(&press_posted, 0, 0) == 0;
std::atomic<bool> waker_running{false};

extern "C" void count_interrupt(int) {
    interrupt_count.fetch_add(1, std::memory_order_relaxed);
    if (waker_running.load(std::memory_order_relaxed)) sem_post(&press_posted);
}

// The handling before the watch began; one watch lives at a time.
struct sigaction previous_action {};

}  // namespace

// Runs `on_press` on its own thread for each press the handler posts.
struct InterruptWatch::Waker {
    explicit Waker(std::function<void()> on_press) {
        // Posts left from an earlier watch are not presses of this one.
        while (sem_trywait(&press_posted) == 0) {
        }
        waker_running.store(true);
        thread = std::thread([this, on_press = std::move(on_press)] {
            for (;;) {
                while (sem_wait(&press_posted) != 0) {
                }
                if (stopping.load()) return;
                on_press();
            }
        });
    }
    ~Waker() {
        waker_running.store(false);
        stopping.store(true);
        sem_post(&press_posted);
        thread.join();
    }
    std::atomic<bool> stopping{false};
    std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> on_press) {
    interrupt_count.store(0);
    if (on_press && press_posted_ready) waker_ = std::make_unique<Waker>(std::move(on_press));
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_action);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &previous_action, nullptr);
    waker_.reset();
}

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
