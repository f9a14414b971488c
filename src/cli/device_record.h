#pragma once
// What the station keeps of one device: what came, the version it had,
// whether an update ran and how it ended. The station's report is made from
// this record alone, so it says what was done, never what the end state
// suggests was done.

#include <optional>
#include <string>

#include "cli/status_report.h"
#include "constants.h"
#include "firmware_updater/update_step.h"

struct AppState;

struct DeviceRecord {
    FoundDevice found = FoundDevice::Error;  // Error: it came but could not be opened
    std::optional<FirmwareVersion> before;   // a microphone's version as found
    // The update's exit status; empty when none ran (the device was not
    // offered one, or could not be opened).
    std::optional<int> update_status;
    std::optional<FirmwareVersion> after;  // the version the microphone came back with
    std::optional<std::string> status;     // the window's status line at the end
    std::optional<UpdateStep> failed_at;   // where the update stopped, when it failed after it began
};

// The device the last search left in `state`, before anything is done to it.
DeviceRecord found_record(const AppState& state);
// Adds the outcome of the update that ran on it: its exit status, and what
// `state` says once it has ended.
void record_update(DeviceRecord& record, int update_status, const AppState& state);
