/*
 * Puts the application state into words, JSON and exit statuses for the command line. found_device
 * reduces the device state to four cases, and the JSON and the status command's exit status both
 * build on it. The functions taking a device list rely on its order: the first entry is the device
 * the state speaks of, and the rest are the others. Nothing here changes the state; print_lines
 * alone writes to a stream.
 */
#include "cli/status_report.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/status_text.h"

namespace {

// The support sentence without its full stop, then the address the window's link opens.
std::string support_line(const AppState& state) {
    std::string sentence = state.cs_text ? state.cs_text->plain_text() : std::string();
    // back() and pop_back() need a non-empty string, so emptiness is tested first. The full stop
    // goes because a colon and the address follow.
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence + ": " + build_config::SUPPORT_PAGE_URL;
}

const char* kind_name(ListedDevice::Kind kind) {
    return kind == ListedDevice::Kind::Microphone ? "microphone" : "bootloader";
}

// "on port 1-2", or "at /dev/hidraw3" where no port is told.
std::string device_place(const ListedDevice& device) {
    // The port comes first when it is known; the path is used only when the port is empty.
    return device.port.empty() ? "at " + device.path : "on port " + device.port;
}

// Tells an unknown value from a real one: an empty port is written as null, not as "".
nlohmann::ordered_json nullable(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string device_name(const ListedDevice& device) {
    return std::string("the ") + kind_name(device.kind) + " " + device_place(device);
}

std::vector<std::string> connected_lines(const std::vector<ListedDevice>& devices) {
    // One device is already described by the status lines, so the list appears from two on. An
    // empty result prints nothing.
    if (devices.size() < 2) return {};
    std::vector<std::string> lines{"Connected: " + std::to_string(devices.size()) +
                                   " devices (update takes the first, the one above):"};
    for (const ListedDevice& device : devices) {
        std::string line = device.kind == ListedDevice::Kind::Microphone
                               ? "Microphone " + version_text(device.version)
                               : std::string("Bootloader");
        lines.push_back(line + " " + device_place(device));
    }
    return lines;
}

std::optional<std::string> update_target_line(const std::vector<ListedDevice>& devices) {
    if (devices.size() < 2) return std::nullopt;
    // Entry 0 is the one updated; the others follow, separated by commas. Three devices give
    // "Updating the microphone on port 1-2; left alone: the bootloader on port 1-3, the microphone
    // on port 1-4."
    std::string line = "Updating " + device_name(devices.front()) + "; left alone: ";
    for (std::size_t i = 1; i < devices.size(); ++i) {
        if (i > 1) line += ", ";
        line += device_name(devices[i]);
    }
    return line + ".";
}

const char* found_device_name(FoundDevice device) {
    switch (device) {
    case FoundDevice::Microphone: return "microphone";
    case FoundDevice::Bootloader: return "bootloader";
    case FoundDevice::None: return "none";
    case FoundDevice::Error: return "error";
    }
    return "error";
}

FoundDevice found_device(const AppState& state) {
    if (state.mic_device_state.is<MicDeviceState::Connected>()) {
        return FoundDevice::Microphone;
    }
    if (state.mic_device_state.is<MicDeviceState::ConnectedIsp>()) {
        return FoundDevice::Bootloader;
    }
    if (state.mic_device_state.is<MicDeviceState::NotConnected>()) {
        return FoundDevice::None;
    }
    // Whatever is not one of the three states above counts as Error, so a state added later would
    // be reported as a device that could not be opened until it gets its own test.
    return FoundDevice::Error;
}

std::string carried_line(const AppState& state) {
    return "Firmware carried: " + version_text(state.firmware_updater_version);
}

// Either line can be absent, so the result holds none, one or two lines, with the status before
// the support sentence.
std::vector<std::string> status_lines(const AppState& state) {
    std::vector<std::string> lines;
    if (auto text = status_text(state)) {
        lines.push_back(std::move(*text));
    }
    if (shows_support_sentence(state)) {
        lines.push_back(support_line(state));
    }
    return lines;
}

std::string status_json(const AppState& state, const std::vector<ListedDevice>& devices) {
    nlohmann::ordered_json object;
    object["firmware_carried"] = version_text(state.firmware_updater_version);
    object["device"] = found_device_name(found_device(state));
    // get_if gives null unless a microphone is connected, so a bootloader has a null
    // installed_version here.
    const auto* connected = state.mic_device_state.get_if<MicDeviceState::Connected>();
    object["installed_version"] = connected ? nlohmann::ordered_json(version_text(connected->info.version)) : nullptr;
    object["can_update"] = can_update(state);
    const auto text = status_text(state);
    object["status"] = text ? nlohmann::ordered_json(*text) : nullptr;
    // Fields added after the ones above, which scripts already read.
    const ListedDevice* first = devices.empty() || found_device(state) == FoundDevice::None ? nullptr : &devices.front();
    object["port"] = first ? nullable(first->port) : nullptr;
    object["path"] = first ? nullable(first->path) : nullptr;
    object["others"] = nlohmann::ordered_json::array();
    // Starts at 1 to pass over the device described above. With no device or one, the loop does
    // not run and "others" stays an empty array rather than null.
    for (std::size_t i = 1; i < devices.size(); ++i) {
        const ListedDevice& other = devices[i];
        nlohmann::ordered_json entry;
        entry["device"] = kind_name(other.kind);
        entry["installed_version"] = other.kind == ListedDevice::Kind::Microphone
                                         ? nlohmann::ordered_json(version_text(other.version))
                                         : nlohmann::ordered_json(nullptr);
        entry["port"] = nullable(other.port);
        entry["path"] = nullable(other.path);
        object["others"].push_back(std::move(entry));
    }
    return object.dump();
}

void print_lines(std::ostream& stream, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        stream << line << '\n';
    }
    // One flush after the last line, so the whole block shows at once even when the stream is a
    // pipe.
    stream.flush();
}

int update_exit_status(const AppState& state) {
    // Complete is not enough: an error set beside it makes the update count as not succeeded.
    if (state.firmware_update_state.is<FirmwareUpdateState::Complete>() && !state.status_error) {
        return SUCCESS_EXIT_STATUS;
    }
    // Both leave the microphone as it was: nothing was written.
    if (state.status_error && (state.status_error->is<StatusError::AnotherUpdateRunning>() ||
                               state.status_error->is<StatusError::UpdateLockRefused>())) {
        // A status of its own, 6, lets a script tell an update that never started from one that
        // failed with 5.
        return ANOTHER_UPDATE_RUNNING_EXIT_STATUS;
    }
    return FAILED_EXIT_STATUS;
}

int status_exit_status(const AppState& state) {
    // A bootloader counts as success like a microphone, since a device was found. Finding nothing
    // gives 3, apart from the 5 of a device that could not be opened.
    switch (found_device(state)) {
    case FoundDevice::Microphone:
    case FoundDevice::Bootloader: return SUCCESS_EXIT_STATUS;
    case FoundDevice::None: return NOTHING_CONNECTED_EXIT_STATUS;
    case FoundDevice::Error: return FAILED_EXIT_STATUS;
    }
    return FAILED_EXIT_STATUS;
}
