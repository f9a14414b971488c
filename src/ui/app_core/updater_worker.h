#pragma once
// The updater worker: the one thread that talks to the microphone. It reports
// the carried image's version and what it finds on the bus, then serves one
// request at a time: an update, or (for the command line's station) a wait
// for a device to be plugged in or unplugged, each answered with an
// application message; or (for the command line) the devices of the last
// listing, answered through the request's promise.

#include <functional>
#include <memory>

#include "firmware_updater/clock.h"
#include "firmware_updater/event_sink.h"
#include "platform/device/hid_change_watch.h"
#include "platform/process/sleep_inhibitor.h"
#include "platform/process/update_lock.h"
#include "ui/app_core/request_channel.h"

// What the worker takes from the system around the engine. The programs pass
// the system's own (worker_system_of_this_machine()); tests pass stand-ins.
struct WorkerSystem {
    Clock& clock = system_clock();
    // Keeps the machine awake during an update.
    SleepInhibitor& sleep_inhibitor = no_sleep_inhibitor();
    // One update at a time on the machine: an update that cannot take it
    // writes nothing and ends in AnotherUpdateRunning.
    UpdateLock& update_lock = no_update_lock();
    // Notices of HID devices coming and going, for the waits between
    // updates; asked for only when the first wait begins, so a run that
    // never waits starts no monitor.
    std::function<HidChangeWatch&()> hid_changes = no_hid_change_watch;
};

// The real clock, the system's sleep inhibitor, the machine-wide update lock
// and the system's device notices.
inline WorkerSystem worker_system_of_this_machine() {
    return WorkerSystem{system_clock(), platform::system_sleep_inhibitor(), platform::system_update_lock(),
                        platform::system_hid_change_watch};
}

// Runs until the request channel is closed (every sender gone, at shutdown),
// or returns at once when the HID library cannot be started. Each update runs
// under the update lock and a sleep lock of `system`. Never throws: whatever
// escapes is logged and reported to the window as an updater error.
void run_updater_worker(std::unique_ptr<EventSink> sink, UpdateRequestReceiver receiver,
                        const WorkerSystem& system = {});
