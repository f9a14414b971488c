#pragma once
// The updater worker: the one thread that talks to the microphone. It reports
// the carried image's version and what it finds on the bus, then runs one
// update per request, reporting each outcome as an application message.

#include <memory>

#include "firmware_updater/clock.h"
#include "firmware_updater/event_sink.h"
#include "platform/sleep_inhibitor.h"
#include "platform/update_lock.h"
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
};

// The real clock, the system's sleep inhibitor and the machine-wide update lock.
inline WorkerSystem worker_system_of_this_machine() {
    return WorkerSystem{system_clock(), platform::system_sleep_inhibitor(), platform::system_update_lock()};
}

// Runs until the request channel is closed (every sender gone, at shutdown),
// or returns at once when the HID library cannot be started. Each update runs
// under the update lock and a sleep lock of `system`. Never throws: whatever
// escapes is logged and reported to the window as an updater error.
void run_updater_worker(std::unique_ptr<EventSink> sink, UpdateRequestReceiver receiver,
                        const WorkerSystem& system = {});
