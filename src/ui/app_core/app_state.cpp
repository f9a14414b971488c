#include "ui/app_core/app_state.h"

#include <bit>
#include <cstdint>

#include <spdlog/spdlog.h>

namespace {

constexpr double REQUESTED_UPDATE_PROGRESS = 0.05;
// Progress at or below what the Update button already shows would move the bar back.
constexpr std::uint32_t LOWEST_SHOWN_PROGRESS_PERCENT = 5;
constexpr Rgba SUPPORT_LINK_COLOUR{0x8A, 0x00, 0xFC, 0xFF};

bool is_packet_level(const UpdaterError& error) {
    return error.is<UpdaterError::CommandDataSize>() || error.is<UpdaterError::IncorrectCommandWriteSize>() ||
           error.is<UpdaterError::IncorrectCommandResponseChecksum>() ||
           error.is<UpdaterError::IncorrectCommandPacketNumber>();
}

StatusError status_error_for(const UpdaterError& error, const FirmwareUpdateState& phase_before) {
    if (is_packet_level(error)) {
        return StatusError::CommunicationFailed{};
    }
    if (error.is<UpdaterError::NoMicDevice>() && phase_before.is<FirmwareUpdateState::Updating>()) {
        return StatusError::DeviceStartFailed{};
    }
    return StatusError::CriticalError{};
}

void on_firmware_updater_version(FirmwareVersion version, AppState& state) {
    spdlog::info("FIRMWARE_UPDATER_VERSION: {}", version);
    state.firmware_updater_version = version;
}

void on_mic_device_state(const MicDeviceState& device, AppState& state) {
    spdlog::info("MIC_DEVICE_STATE: {}", device);
    state.mic_device_state = device;
    const auto* connected = device.get_if<MicDeviceState::Connected>();
    if (connected == nullptr || state.allow_downgrade) {
        return;
    }
    const FirmwareVersion installed = connected->info.version;
    if (installed == state.firmware_updater_version) {
        state.status_error = StatusError::VersionMatches{};
    } else if (installed > state.firmware_updater_version) {
        state.status_error = StatusError::MicVersionNewer{installed};
    }
}

void on_firmware_update_complete(FirmwareVersion version, AppState& state) {
    spdlog::info("FIRMWARE_UPDATE_COMPLETE: {}", version);
    state.firmware_update_state = FirmwareUpdateState::Complete{version};
    // A completed update leaves the microphone itself on the bus, even when
    // the update started from its bootloader.
    state.mic_device_state = MicDeviceState::Connected{MicDeviceInfo{version}};
    if (version != state.firmware_updater_version) {
        state.status_error = StatusError::UnableToUpdate{};
    }
}

void on_firmware_update_progress(ProgressPercentage progress, AppState& state) {
    if (progress.value <= LOWEST_SHOWN_PROGRESS_PERCENT) {
        return;
    }
    state.firmware_update_state = FirmwareUpdateState::Updating{};
    state.firmware_update_progress = static_cast<double>(progress.value) / 100.0;
}

void on_updater_error_response(const UpdaterError& error, AppState& state) {
    spdlog::error("UPDATER_ERROR_RESPONSE: {}", error);
    const auto* lock_refused = error.get_if<UpdaterError::UpdateLockRefused>();
    if (error.is<UpdaterError::AnotherUpdateRunning>() || lock_refused != nullptr) {
        // Nothing was written: the microphone is as it was, and Update can
        // be pressed again once the other program has finished (or the
        // lock's path is cleared).
        state.status_error = lock_refused ? StatusError{StatusError::UpdateLockRefused{lock_refused->reason}}
                                          : StatusError{StatusError::AnotherUpdateRunning{}};
        state.firmware_update_state = FirmwareUpdateState::Idle{};
        return;
    }
    state.status_error = status_error_for(error, state.firmware_update_state);
    state.firmware_update_state = FirmwareUpdateState::Failed{};
}

// After the error's own record, which stays as it always was: where the
// update stopped. Info, not Warn: it is a detail of the Error just before it,
// not a second fault, so each failed update still has one Error record.
void on_update_stopped_at(const std::optional<UpdateStep>& stopped_at, AppState& state) {
    if (stopped_at) spdlog::info("Update stopped at {}.", *stopped_at);
    state.update_stopped_at = stopped_at;
}

// Each name fixes its payload's type; a message whose payload does not fit
// its name is a sender's bug and is left unhandled rather than misread.
template <class Payload, class Apply>
bool apply_payload(const AppMessage& message, AppState& state, Apply apply) {
    const auto* payload = std::get_if<Payload>(&message.payload);
    if (payload == nullptr) {
        return false;
    }
    apply(*payload, state);
    return true;
}

}  // namespace

AppState AppState::initial(UpdateRequestSender sender, bool allow_downgrade) {
    return AppState{
        .firmware_update_state = FirmwareUpdateState::Idle{},
        .mic_device_state = MicDeviceState::Unknown{},
        .firmware_updater_version = FirmwareVersion{0},
        .firmware_update_progress = 0.0,
        .status_error = std::nullopt,
        .cs_text = make_support_text(),
        .update_request_sender = std::move(sender),
        .allow_downgrade = allow_downgrade,
        .update_stopped_at = std::nullopt,
    };
}

std::shared_ptr<const StyledText> make_support_text() {
    return std::make_shared<const StyledText>(StyledText{{
        TextRun{"For assistance, please visit the ", false, std::nullopt},
        TextRun{"PELK Support Center", true, SUPPORT_LINK_COLOUR},
        TextRun{".", false, std::nullopt},
    }});
}

bool AppMessageHandler::handle_message(const AppMessage& message, AppState& state) {
    namespace names = message_names;
    if (message.name == names::FIRMWARE_UPDATER_VERSION) {
        return apply_payload<FirmwareVersion>(message, state, on_firmware_updater_version);
    }
    if (message.name == names::MIC_DEVICE_STATE) {
        return apply_payload<MicDeviceState>(message, state, on_mic_device_state);
    }
    if (message.name == names::FIRMWARE_UPDATE_COMPLETE) {
        return apply_payload<FirmwareVersion>(message, state, on_firmware_update_complete);
    }
    if (message.name == names::FIRMWARE_UPDATE_PROGRESS) {
        return apply_payload<ProgressPercentage>(message, state, on_firmware_update_progress);
    }
    if (message.name == names::UPDATER_ERROR_RESPONSE) {
        if (!apply_payload<UpdaterError>(message, state, on_updater_error_response)) return false;
        on_update_stopped_at(message.stopped_at, state);
        return true;
    }
    return false;
}

void request_update(AppState& state) {
    state.firmware_update_state = FirmwareUpdateState::Updating{};
    state.status_error.reset();
    state.update_stopped_at.reset();
    state.firmware_update_progress = REQUESTED_UPDATE_PROGRESS;
    if (auto sent = state.update_request_sender.send(UpdateRequest{}); !sent) {
        // No worker will answer: leaving the window in Updating would lock it for good.
        spdlog::error("Failed to send the update request: {}", sent.error());
        state.status_error = StatusError::CriticalError{};
        state.firmware_update_state = FirmwareUpdateState::Failed{};
    }
}

void forget_device(AppState& state) {
    state.firmware_update_state = FirmwareUpdateState::Idle{};
    state.mic_device_state = MicDeviceState::Unknown{};
    state.firmware_update_progress = 0.0;
    state.status_error.reset();
    state.update_stopped_at.reset();
}

namespace {
bool request_wait(AppState& state, WorkerRequest request) {
    if (auto sent = state.update_request_sender.send(std::move(request)); !sent) {
        spdlog::error("Failed to send the request to the updater worker: {}", sent.error());
        state.status_error = StatusError::CriticalError{};
        return false;
    }
    return true;
}
}  // namespace

bool request_arrival(AppState& state) {
    // Whatever was there before is not what the wait will report: an arrival
    // that cannot be opened must not read as "nothing connected".
    state.mic_device_state = MicDeviceState::Unknown{};
    return request_wait(state, AwaitArrivalRequest{});
}

bool request_departure(AppState& state) { return request_wait(state, AwaitDepartureRequest{}); }

bool can_update(const AppState& state) {
    if (!state.firmware_update_state.is<FirmwareUpdateState::Idle>()) {
        return false;
    }
    if (state.mic_device_state.is<MicDeviceState::ConnectedIsp>()) {
        return true;
    }
    const auto* connected = state.mic_device_state.get_if<MicDeviceState::Connected>();
    return connected != nullptr &&
           (state.allow_downgrade || connected->info.version < state.firmware_updater_version);
}

bool is_updating(const AppState& state) { return state.firmware_update_state.is<FirmwareUpdateState::Updating>(); }

bool is_same_as(const AppState& a, const AppState& b) {
    return a.firmware_update_state == b.firmware_update_state && a.mic_device_state == b.mic_device_state &&
           a.firmware_updater_version == b.firmware_updater_version &&
           std::bit_cast<std::uint64_t>(a.firmware_update_progress) ==
               std::bit_cast<std::uint64_t>(b.firmware_update_progress) &&
           a.status_error == b.status_error && a.cs_text == b.cs_text;
}
