#pragma once
// The waits between updates, ended early from another thread. The window
// watches the bus while it is idle, yet an Update press, or the window
// closing, must reach the worker at once, not when a device next comes or
// goes.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/device/hid_change_watch.h"

class FirmwareUpdater;

// Shared by the waiting thread and whoever stops its waits.
class BusWaitStop {
public:
    explicit BusWaitStop(HidChangeWatch& notices) : notices_(notices) {}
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
    // Waits here where the system gives no notices, so a stop still ends it.
    void pause(std::chrono::milliseconds at_most);

private:
    HidChangeWatch& notices_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_changed_;
    bool stopped_ = false;
};

enum class BusWaitEnd {
    Happened,  // the device came, or left
    Stopped,   // stopped first: nothing is known of the bus
};

// FirmwareUpdater::wait_for_arrival and wait_for_departure, ended early by
// `stop`. Either closes the devices in hand as the waits do; a departure
// wait that was stopped has also forgotten the device it watched
// (FirmwareUpdater::reopen_device takes it back).
BusWaitEnd wait_for_arrival(FirmwareUpdater& updater, BusWaitStop& stop);
BusWaitEnd wait_for_departure(FirmwareUpdater& updater, BusWaitStop& stop);
