/*
 * Turns a finished device record into the station's output: a text line or a JSON object per
 * device, then the summary and exit status. Both forms, like the tally, take their verdict from
 * station_result, so the screen, the JSON and the totals agree on a device. The functions keep no
 * state of their own; the running totals live in the StationTally the caller holds and feeds
 * through add.
 */
#include "cli/station_report.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/app_core/status_text.h"

namespace {

const char* result_name(StationResult result) {
    switch (result) {
    case StationResult::Updated: return "updated";
    case StationResult::AlreadyCurrent: return "already_current";
    case StationResult::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; it counts as a failure rather than a
    // success.
    return "failed";
}

// What the device was when it came: its version, the bootloader, or unknown
// when it could not be opened.
std::string before_text(const DeviceRecord& device) {
    if (device.before) return version_text(*device.before);
    return device.found == FoundDevice::Bootloader ? "bootloader" : "unknown device";
}

// A missing step becomes JSON null. A piece step carries its number and the total, while another
// kind keeps both keys with null, so a reader finds the same four keys either way.
nlohmann::ordered_json step_or_null(const std::optional<UpdateStep>& step) {
    if (!step) return nullptr;
    const bool piece = step->kind == UpdateStep::Kind::Piece;
    nlohmann::ordered_json object;
    object["step"] = std::string(update_step_name(step->kind));
    object["piece"] = piece ? nlohmann::ordered_json(step->piece) : nlohmann::ordered_json(nullptr);
    object["pieces"] = piece ? nlohmann::ordered_json(step->pieces) : nlohmann::ordered_json(nullptr);
    object["text"] = fmt::format("{}", *step);
    return object;
}

nlohmann::ordered_json version_or_null(const std::optional<FirmwareVersion>& version) {
    return version ? nlohmann::ordered_json(version_text(*version)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

StationResult station_result(const DeviceRecord& device) {
    // An update that ran decides alone, before what was found is looked at: exit status 0 is
    // Updated, and any other, such as 5 or 6, is Failed even for a microphone that opened well.
    if (device.update_status) {
        return *device.update_status == SUCCESS_EXIT_STATUS ? StationResult::Updated : StationResult::Failed;
    }
    switch (device.found) {
    case FoundDevice::Microphone:
    case FoundDevice::Bootloader: return StationResult::AlreadyCurrent;
    case FoundDevice::None:
    case FoundDevice::Error: return StationResult::Failed;
    }
    return StationResult::Failed;
}

std::string result_line(const DeviceOutcome& outcome) {
    const DeviceRecord& device = outcome.device;
    std::string line = fmt::format("{} #{} {}", outcome.time, outcome.number, before_text(device));
    switch (station_result(device)) {
    // value_or keeps the line printable when no version was read after the update.
    case StationResult::Updated: return line + " -> " + version_text(device.after.value_or(FirmwareVersion{0})) + " updated";
    case StationResult::AlreadyCurrent:
        if (device.before && *device.before > outcome.carried) {
            return line + " newer than " + version_text(outcome.carried) + ", not written";
        }
        return line + " already current, not written";
    case StationResult::Failed:
        // The version after is added only when known, so a failed device may read "v1.04 failed:
        // ..." with no arrow.
        if (device.after) line += " -> " + version_text(*device.after);
        return line + " failed: " + device.status.value_or("Error");
    }
    return line;
}

std::string result_json(const DeviceOutcome& outcome) {
    const DeviceRecord& device = outcome.device;
    // The ordered type keeps the keys in the order they are set here, and dump() without an indent
    // keeps the object on one line.
    nlohmann::ordered_json object;
    object["time"] = outcome.time;
    object["device"] = outcome.number;
    object["found"] = found_device_name(device.found);
    object["version_before"] = version_or_null(device.before);
    object["version_after"] = version_or_null(device.after);
    object["result"] = result_name(station_result(device));
    object["status"] = device.status ? nlohmann::ordered_json(*device.status) : nlohmann::ordered_json(nullptr);
    object["failed_at"] = step_or_null(device.failed_at);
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
    // One failure is enough for the failing status however many devices succeeded; a tally with no
    // devices counts as success.
    return tally.failed == 0 ? SUCCESS_EXIT_STATUS : FAILED_EXIT_STATUS;
}

std::string local_time_now() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr))); }
