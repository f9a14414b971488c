#include "cli/station_report.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/app_core/app_state.h"
#include "ui/app_core/status_text.h"

namespace {

const char* result_name(StationResult result) {
    switch (result) {
    case StationResult::Updated: return "updated";
    case StationResult::AlreadyCurrent: return "already_current";
    case StationResult::Failed: return "failed";
    }
    return "failed";
}

// What the device was when it came: its version, the bootloader, or unknown
// when it could not be opened.
std::string before_text(const DeviceOutcome& outcome) {
    if (outcome.before) return version_text(*outcome.before);
    return outcome.found == FoundDevice::Bootloader ? "bootloader" : "unknown device";
}

nlohmann::ordered_json version_or_null(const std::optional<FirmwareVersion>& version) {
    return version ? nlohmann::ordered_json(version_text(*version)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

DeviceOutcome device_outcome(int number, std::string time, const AppState& found, const AppState& state) {
    DeviceOutcome outcome;
    outcome.number = number;
    outcome.time = std::move(time);
    outcome.found = found_device(found);
    if (const auto* mic = found.mic_device_state.get_if<MicDeviceState::Connected>()) outcome.before = mic->info.version;
    if (const auto* complete = state.firmware_update_state.get_if<FirmwareUpdateState::Complete>()) {
        outcome.after = complete->version;
    }
    outcome.carried = state.firmware_updater_version;
    outcome.status = status_text(state);
    const bool attempted = !state.firmware_update_state.is<FirmwareUpdateState::Idle>() ||
                           (state.status_error && state.status_error->is<StatusError::AnotherUpdateRunning>());
    if (attempted) {
        outcome.result = update_exit_status(state) == SUCCESS_EXIT_STATUS ? StationResult::Updated : StationResult::Failed;
    } else if (outcome.found == FoundDevice::Microphone || outcome.found == FoundDevice::Bootloader) {
        // Found, not offered for update: the same or a newer version.
        outcome.result = StationResult::AlreadyCurrent;
    } else {
        outcome.result = StationResult::Failed;
    }
    return outcome;
}

std::string result_line(const DeviceOutcome& outcome) {
    std::string line = fmt::format("{} #{} {}", outcome.time, outcome.number, before_text(outcome));
    switch (outcome.result) {
    case StationResult::Updated: return line + " -> " + version_text(outcome.after.value_or(FirmwareVersion{0})) + " updated";
    case StationResult::AlreadyCurrent:
        if (outcome.before && *outcome.before > outcome.carried) {
            return line + " newer than " + version_text(outcome.carried) + ", not written";
        }
        return line + " already current, not written";
    case StationResult::Failed:
        if (outcome.after) line += " -> " + version_text(*outcome.after);
        return line + " failed: " + outcome.status.value_or("Error");
    }
    return line;
}

std::string result_json(const DeviceOutcome& outcome) {
    nlohmann::ordered_json object;
    object["time"] = outcome.time;
    object["device"] = outcome.number;
    object["found"] = found_device_name(outcome.found);
    object["version_before"] = version_or_null(outcome.before);
    object["version_after"] = version_or_null(outcome.after);
    object["result"] = result_name(outcome.result);
    object["status"] = outcome.status ? nlohmann::ordered_json(*outcome.status) : nlohmann::ordered_json(nullptr);
    return object.dump();
}

void StationTally::add(StationResult result) {
    switch (result) {
    case StationResult::Updated: ++updated; break;
    case StationResult::AlreadyCurrent: ++already_current; break;
    case StationResult::Failed: ++failed; break;
    }
}

std::string summary_line(const StationTally& tally) {
    return fmt::format("Microphones: {} updated, {} already current, {} failed.", tally.updated, tally.already_current,
                       tally.failed);
}

int station_exit_status(const StationTally& tally) {
    return tally.failed == 0 ? SUCCESS_EXIT_STATUS : FAILED_EXIT_STATUS;
}

std::string local_time_now() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr))); }
