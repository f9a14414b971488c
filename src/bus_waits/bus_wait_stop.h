#pragma once
// What ends a wait between updates besides the device coming or going. The
// window watches the bus while it is idle, yet an Update press, or the
// window closing, must reach the worker at once, not when a device next
// comes or goes. The command line's station waits the same way, with a stop
// no one asks for.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "firmware_updater/clock.h"
#include "platform/device/hid_change_watch.h"

// Shared by the waiting thread and whoever stops its waits.
class BusWaitStop {
public:
    // Stopped from another thread: where the system gives no notices, a
    // pause waits on the stop itself, so that a stop still ends it at once.
    explicit BusWaitStop(HidChangeWatch& notices) : notices_(notices) {}
    // For waits no one stops: where the system gives no notices, a pause is
    // `clock`'s sleep (tests keep the bus's virtual time with it).
    BusWaitStop(HidChangeWatch& notices, Clock& clock) : notices_(notices), clock_(&clock) {}
    BusWaitStop(const BusWaitStop&) = delete;
    BusWaitStop& operator=(const BusWaitStop&) = delete;

    // Any thread: the wait under way ends at once, and so does every later
    // one until rearm().
    void stop();
    // The waiting thread, before it looks for whatever would stop it and
    // waits again: a stop that comes after this ends the next wait.
    void rearm();
    bool stopped() const;

    // Until `at_most` has passed, a notice comes or the wait is stopped.
    void pause(std::chrono::milliseconds at_most);

private:
    HidChangeWatch& notices_;
    Clock* clock_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable stopped_changed_;
    bool stopped_ = false;
};

enum class BusWaitEnd {
    Happened,  // the device came, or left
    Stopped,   // stopped first: nothing is known of the bus
};
