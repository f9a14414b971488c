#pragma once
// Tells the updater at once when a HID device comes or goes, where the system
// sends such notices: a udev monitor on hidraw (Linux), device-interface
// notifications for HID (Windows). Containers, chroots and remote sessions
// deliver none, so whoever waits for a device lists the bus on a timer as
// well and takes a notice only as a reason to list it sooner.

#include <chrono>

class HidChangeWatch {
public:
    virtual ~HidChangeWatch() = default;
    // Waits until a HID device was added or removed, or `at_most` has passed,
    // and returns true. Returns false at once, without waiting, where the
    // system gives no notices: the caller then waits by its own clock.
    virtual bool wait(std::chrono::milliseconds at_most) = 0;
    // From any thread: makes the wait under way return at once (or the next
    // one, when none is), as a notice would. A watch that gives no notices
    // never waits and has nothing to wake.
    virtual void wake() {}
};

// For callers without notices (tests, systems that have none).
class NoHidChangeWatch final : public HidChangeWatch {
public:
    bool wait(std::chrono::milliseconds) override { return false; }
};

inline HidChangeWatch& no_hid_change_watch() {
    static NoHidChangeWatch none;
    return none;
}

namespace platform {

// The system's watch, started on first use, one per process, for one thread
// at a time (the updater worker's). The log says once which notices it gets,
// or why none.
HidChangeWatch& system_hid_change_watch();

}  // namespace platform
