#pragma once
// Counts Ctrl-C presses while it lives, instead of letting the first one end
// the program; the previous handling comes back when it goes. One file per
// system: SIGINT on POSIX (interrupt_watch.cpp), the console's control
// handler on Windows (interrupt_watch_windows.cpp).

class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Presses since the watch began.
    int presses() const;

    // Ends the process as the interrupt would have without the watch, so the
    // shell sees a program stopped by Ctrl-C.
    [[noreturn]] static void stop_as_interrupted();
};
