#include "cli/status_report.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/status_text.h"

namespace {

// The support sentence without its full stop, then the address the window's link opens.
std::string support_line(const AppState& state) {
    std::string sentence = state.cs_text ? state.cs_text->plain_text() : std::string();
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence + ": " + build_config::SUPPORT_PAGE_URL;
}

}  // namespace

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
    return FoundDevice::Error;
}

std::string carried_line(const AppState& state) {
    return "Firmware carried: " + version_text(state.firmware_updater_version);
}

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

std::string status_json(const AppState& state) {
    nlohmann::ordered_json object;
    object["firmware_carried"] = version_text(state.firmware_updater_version);
    object["device"] = found_device_name(found_device(state));
    const auto* connected = state.mic_device_state.get_if<MicDeviceState::Connected>();
    object["installed_version"] = connected ? nlohmann::ordered_json(version_text(connected->info.version)) : nullptr;
    object["can_update"] = can_update(state);
    const auto text = status_text(state);
    object["status"] = text ? nlohmann::ordered_json(*text) : nullptr;
    return object.dump();
}

int update_exit_status(const AppState& state) {
    if (state.firmware_update_state.is<FirmwareUpdateState::Complete>() && !state.status_error) {
        return SUCCESS_EXIT_STATUS;
    }
    // Both leave the microphone as it was: nothing was written.
    if (state.status_error && (state.status_error->is<StatusError::AnotherUpdateRunning>() ||
                               state.status_error->is<StatusError::UpdateLockRefused>())) {
        return ANOTHER_UPDATE_RUNNING_EXIT_STATUS;
    }
    return FAILED_EXIT_STATUS;
}

int status_exit_status(const AppState& state) {
    switch (found_device(state)) {
    case FoundDevice::Microphone:
    case FoundDevice::Bootloader: return SUCCESS_EXIT_STATUS;
    case FoundDevice::None: return NOTHING_CONNECTED_EXIT_STATUS;
    case FoundDevice::Error: return FAILED_EXIT_STATUS;
    }
    return FAILED_EXIT_STATUS;
}
