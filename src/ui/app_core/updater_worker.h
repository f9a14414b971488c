#pragma once
// The updater worker: the one thread that talks to the microphone. It reports
// the carried image's version and what it finds on the bus, then runs one
// update per request, reporting each outcome as an application message.

#include <memory>

#include "firmware_updater/clock.h"
#include "firmware_updater/event_sink.h"
#include "platform/sleep_inhibitor.h"
#include "ui/app_core/request_channel.h"

// Runs until the request channel is closed (every sender gone, at shutdown),
// or returns at once when the HID library cannot be started. Each update runs
// under a lock from `sleep_inhibitor`; the program passes the system's
// (platform::system_sleep_inhibitor()). Never throws: whatever escapes is
// logged and reported to the window as an updater error.
void run_updater_worker(std::unique_ptr<EventSink> sink, UpdateRequestReceiver receiver,
                        Clock& clock = system_clock(), SleepInhibitor& sleep_inhibitor = no_sleep_inhibitor());
