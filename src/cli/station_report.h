#pragma once
// What the station says about each microphone, and at the end: one result
// line (or JSON object) per device, the tally, and the exit status.

#include <optional>
#include <string>

#include "cli/status_report.h"
#include "constants.h"

inline constexpr const char* WAITING_FOR_MICROPHONE = "Waiting for a microphone…";
inline constexpr const char* WAITING_FOR_UNPLUG = "Waiting for the microphone to be unplugged…";

enum class StationResult { Updated, AlreadyCurrent, Failed };

struct DeviceOutcome {
    int number = 0;                         // 1, 2, ... in the order they came
    std::string time;                       // local time the outcome was known
    FoundDevice found = FoundDevice::Error;  // what was plugged in
    std::optional<FirmwareVersion> before;  // a microphone's version as found
    std::optional<FirmwareVersion> after;   // the version it came back with
    FirmwareVersion carried{0};
    StationResult result = StationResult::Failed;
    std::optional<std::string> status;  // the window's status line, if any
};

// The outcome of one device from the state once it is known. `found` is the
// state as the device was found; `state` is the state at the end.
struct AppState;
DeviceOutcome device_outcome(int number, std::string time, const AppState& found, const AppState& state);

// "2026-12-16 09:30:12 #1 v1.04 -> v1.07 updated"
std::string result_line(const DeviceOutcome& outcome);
// {"time", "device", "found", "version_before", "version_after", "result", "status"} on one line.
std::string result_json(const DeviceOutcome& outcome);

struct StationTally {
    int updated = 0;
    int already_current = 0;
    int failed = 0;
    void add(StationResult result);
};

// "Microphones: 1 updated, 1 already current, 1 failed."
std::string summary_line(const StationTally& tally);
// 0 when none failed, else FAILED_EXIT_STATUS.
int station_exit_status(const StationTally& tally);

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_now();
