/*
 * Turns the application state into the line of text the window shows. A status error wins over all
 * else; without one the device state decides, and only for a connected microphone does the update
 * phase choose the words. Each choice is a visit over a variant, whose visitor has one overload
 * per alternative, so an alternative added without its text does not compile. Nothing here changes
 * the state.
 */
#include "ui/app_core/status_text.h"

#include <fmt/format.h>

#include "ui/app_core/app_state.h"

namespace {

std::string error_text(const StatusError& error) {
    using E = StatusError;
    struct Visitor {
        std::string operator()(const E::CommunicationFailed&) const {
            return "Error: Failed to update firmware. Failed to communicate with the device.";
        }
        std::string operator()(const E::CriticalError&) const { return "Failed to update due to a critical error."; }
        std::string operator()(const E::DeviceStartFailed&) const {
            return "Error: Firmware update failed. Failed to start device.";
        }
        std::string operator()(const E::UnableToUpdate&) const { return "Error: Unable to update firmware."; }
        std::string operator()(const E::VersionMatches&) const {
            return "Error: Microphone firmware matches updater version.";
        }
        std::string operator()(const E::MicVersionNewer& newer) const {
            return "Error: Microphone firmware is newer than updater version, " + version_text(newer.version);
        }
        std::string operator()(const E::AnotherUpdateRunning&) const {
            return "Error: Another firmware update is running. Try again when it has finished.";
        }
        // Waiting will not end this one: say what is in the way, and who can remove it.
        std::string operator()(const E::UpdateLockRefused& refused) const {
            return "Error: The update lock cannot be taken: " + refused.reason +
                   ". Nothing was written. An administrator must remove it before an update can run.";
        }
    };
    return std::visit(Visitor{}, error.value);
}

// Idle shows the version passed in for the connected device, while Complete shows the version
// carried by the phase itself, so the two need not agree.
std::string connected_text(FirmwareVersion installed, const FirmwareUpdateState& phase) {
    using P = FirmwareUpdateState;
    struct Visitor {
        FirmwareVersion installed;
        std::string operator()(const P::Idle&) const { return "Installed version: " + version_text(installed); }
        std::string operator()(const P::Updating&) const { return "Updating..."; }
        std::string operator()(const P::Complete& complete) const {
            return "Success: Microphone firmware updated to version " + version_text(complete.version);
        }
        std::string operator()(const P::Failed&) const { return "Failed to update firmware."; }
    };
    return std::visit(Visitor{installed}, phase.value);
}

}  // namespace

// An error hides the device and the phase: with VersionMatches set and a microphone connected, the
// result is the matching-version error and not the installed version.
std::optional<std::string> status_text(const AppState& state) {
    if (state.status_error) {
        return error_text(*state.status_error);
    }
    using M = MicDeviceState;
    struct Visitor {
        // Held by reference: the visitor lives only for the visit below, within the life of the
        // state.
        const FirmwareUpdateState& phase;
        std::optional<std::string> operator()(const M::Unknown&) const { return std::nullopt; }
        std::optional<std::string> operator()(const M::Connected& connected) const {
            return connected_text(connected.info.version, phase);
        }
        std::optional<std::string> operator()(const M::ConnectedIsp&) const { return "Connected to bootloader."; }
        std::optional<std::string> operator()(const M::NotConnected&) const {
            return "Error: Microphone not connected.";
        }
    };
    return std::visit(Visitor{state.firmware_update_state}, state.mic_device_state.value);
}

// An error alone is not enough: with cs_text null this is false, so a caller that gets true may
// use the pointer.
bool shows_support_sentence(const AppState& state) { return state.status_error.has_value() && state.cs_text; }

std::string version_text(FirmwareVersion version) {
    // The release number's hexadecimal digits, leading zeros dropped, with a
    // stop after the first: 0x0107 -> v1.07, 0x010A -> v1.0a.
    const std::string digits = fmt::format("{:x}", version.value);
    // Zero is formatted as one digit, so the string is never empty and substr(1) cannot throw. For
    // 0x0107 the digits are 107, cut into 1 and 07.
    return fmt::format("v{}.{}", digits.substr(0, 1), digits.substr(1));
}
