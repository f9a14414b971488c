#pragma once
// The one record the window shows, and the rules by which the worker's
// messages and the Update button change it. Free of Qt: tested without a display.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "constants.h"
#include "firmware_updater/event_sink.h"
#include "ui/app_core/request_channel.h"
#include "ui/app_core/styled_text.h"

struct FirmwareUpdateState {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Updating {
        friend bool operator==(const Updating&, const Updating&) = default;
    };
    struct Complete {
        FirmwareVersion version;
        friend bool operator==(const Complete&, const Complete&) = default;
    };
    struct Failed {
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Value = std::variant<Idle, Updating, Complete, Failed>;

    Value value;

    FirmwareUpdateState() = default;
    template <class Alternative>
        requires std::is_constructible_v<Value, Alternative>
    FirmwareUpdateState(Alternative alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    bool is() const { return std::holds_alternative<Alternative>(value); }
    template <class Alternative>
    const Alternative* get_if() const { return std::get_if<Alternative>(&value); }

    friend bool operator==(const FirmwareUpdateState&, const FirmwareUpdateState&) = default;
};

struct StatusError {
    struct CommunicationFailed {
        friend bool operator==(const CommunicationFailed&, const CommunicationFailed&) = default;
    };
    struct CriticalError {
        friend bool operator==(const CriticalError&, const CriticalError&) = default;
    };
    struct DeviceStartFailed {
        friend bool operator==(const DeviceStartFailed&, const DeviceStartFailed&) = default;
    };
    struct UnableToUpdate {
        friend bool operator==(const UnableToUpdate&, const UnableToUpdate&) = default;
    };
    struct VersionMatches {
        friend bool operator==(const VersionMatches&, const VersionMatches&) = default;
    };
    struct MicVersionNewer {
        FirmwareVersion version;
        friend bool operator==(const MicVersionNewer&, const MicVersionNewer&) = default;
    };
    // Another program on this machine was updating; nothing was written.
    struct AnotherUpdateRunning {
        friend bool operator==(const AnotherUpdateRunning&, const AnotherUpdateRunning&) = default;
    };
    // The update lock cannot be taken until someone removes what holds its
    // name; nothing was written. `reason` says what that is.
    struct UpdateLockRefused {
        std::string reason;
        friend bool operator==(const UpdateLockRefused&, const UpdateLockRefused&) = default;
    };
    using Value = std::variant<CommunicationFailed, CriticalError, DeviceStartFailed, UnableToUpdate, VersionMatches,
                               MicVersionNewer, AnotherUpdateRunning, UpdateLockRefused>;

    Value value;

    template <class Alternative>
        requires std::is_constructible_v<Value, Alternative>
    StatusError(Alternative alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    bool is() const { return std::holds_alternative<Alternative>(value); }
    template <class Alternative>
    const Alternative* get_if() const { return std::get_if<Alternative>(&value); }

    friend bool operator==(const StatusError&, const StatusError&) = default;
};

struct AppState {
    FirmwareUpdateState firmware_update_state;                      // Idle
    MicDeviceState mic_device_state;                                // Unknown
    FirmwareVersion firmware_updater_version;                       // 0
    double firmware_update_progress = 0.0;                          // fraction 0..1
    std::optional<StatusError> status_error;                        // none
    std::shared_ptr<const StyledText> cs_text;                      // support sentence, shared
    UpdateRequestSender update_request_sender;
    bool allow_downgrade = false;
    // Where the last update stopped, when it failed after it had begun (the
    // log says so, a station's JSON too). The window does not show it.
    std::optional<UpdateStep> update_stopped_at;                    // none

    // The state at launch: every field at its initial value.
    static AppState initial(UpdateRequestSender sender, bool allow_downgrade);
};

// The support sentence: "For assistance, please visit the PELK Support Center."
std::shared_ptr<const StyledText> make_support_text();

struct AppMessageHandler {
    // Applies one worker message to the live state on the front end's thread
    // (through AppSession::handle). Returns whether the message was one of
    // the five application messages.
    static bool handle_message(const AppMessage& message, AppState& state);
};

// The Update button's action: marks the update as running and asks the worker for it.
void request_update(AppState& state);
// Between devices (the command line's station): forgets the last device and
// its outcome, keeping the carried version and the options.
void forget_device(AppState& state);
// Asks the worker to wait for a device to be plugged in (the device state is
// unknown until it answers), or for the last one to be unplugged. False when
// no worker will answer (logged).
bool request_arrival(AppState& state);
bool request_departure(AppState& state);
// Whether the Update button is shown.
bool can_update(const AppState& state);
// Whether an update is running (progress bar shown, close refused).
bool is_updating(const AppState& state);
// Change test: whether the window would look the same for both states.
bool is_same_as(const AppState& a, const AppState& b);
