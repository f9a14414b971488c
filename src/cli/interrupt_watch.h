#pragma once
// Counts Ctrl-C presses while it lives, instead of letting the first one end
// the program; the previous handling comes back when it goes. One file per
// system: SIGINT on POSIX (interrupt_watch.cpp), the console's control
// handler on Windows (interrupt_watch_windows.cpp).

#include <functional>
#include <memory>

class InterruptWatch {
public:
    // `on_press`, when given, runs on an ordinary thread after each press
    // (never in the signal handler), so a thread that sleeps on something
    // else can be woken: waiting costs nothing while nobody presses.
    explicit InterruptWatch(std::function<void()> on_press = {});
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Presses since the watch began.
    int presses() const;

    // Ends the process as the interrupt would have without the watch, so the
    // shell sees a program stopped by Ctrl-C.
    [[noreturn]] static void stop_as_interrupted();

private:
    struct Waker;
    std::unique_ptr<Waker> waker_;
};
