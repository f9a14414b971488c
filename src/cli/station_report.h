#pragma once
// What the station says about each microphone, and at the end: one result
// line (or JSON object) per device, the tally, and the exit status.

#include <optional>
#include <string>

#include "cli/device_record.h"
#include "cli/status_report.h"
#include "constants.h"

inline constexpr const char* WAITING_FOR_MICROPHONE = "Waiting for a microphone…";
inline constexpr const char* WAITING_FOR_UNPLUG = "Waiting for the microphone to be unplugged…";

enum class StationResult { Updated, AlreadyCurrent, Failed };

// One line of the station's report.
struct DeviceOutcome {
    int number = 0;      // 1, 2, ... in the order they came
    std::string time;    // local time the outcome was known
    FirmwareVersion carried{0};
    DeviceRecord device;
};

// Updated or failed by the update's exit status when one ran; otherwise a
// device that was not offered an update is already current, and one that
// could not be opened failed.
StationResult station_result(const DeviceRecord& device);

// "2026-12-16 09:30:12 #1 v1.04 -> v1.07 updated"
std::string result_line(const DeviceOutcome& outcome);
// {"time", "device", "found", "version_before", "version_after", "result", "status", "failed_at"} on
// one line. "failed_at" is null unless an update began and failed; then
// {"step", "piece", "pieces", "text"}: step one of update_step_name's names,
// piece and pieces numbers for "piece" (else null), text the log's words.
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
