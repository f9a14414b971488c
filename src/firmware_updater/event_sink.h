#pragma once
// The engine's way out to whoever shows its results: typed application
// messages handed to a sink. The engine knows only this interface; the
// window implements it by posting to its UI thread, the command line by
// queueing for its main thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "constants.h"
#include "firmware_updater/update_step.h"
#include "firmware_updater/updater_error.h"

namespace message_names {
inline constexpr std::string_view FIRMWARE_UPDATER_VERSION = "firmware_updater_version";  // FirmwareVersion
inline constexpr std::string_view MIC_DEVICE_STATE = "mic_device_state";                  // MicDeviceState
inline constexpr std::string_view FIRMWARE_UPDATE_PROGRESS = "firmware_update_progress";  // ProgressPercentage
inline constexpr std::string_view FIRMWARE_UPDATE_COMPLETE = "firmware_update_complete";  // FirmwareVersion
inline constexpr std::string_view UPDATER_ERROR_RESPONSE = "updater_error_response";      // UpdaterError
}  // namespace message_names

using AppMessagePayload = std::variant<FirmwareVersion, MicDeviceState, ProgressPercentage, UpdaterError>;

// A named message; the name fixes the payload's type (see message_names).
struct AppMessage {
    std::string name;
    AppMessagePayload payload;
    // With the updater_error_response of an update that had begun: the step
    // it stopped at. Not part of the message's identity or payload.
    std::optional<UpdateStep> stopped_at{};
};

// The debug text of a message's identity, its name and payload type, as
// failure reports show it: AppMessageId { name: "firmware_update_progress", payload: ProgressPercentage }.
inline std::string message_identifier(const AppMessage& message) {
    static constexpr const char* payload_types[] = {"FirmwareVersion", "MicDeviceState", "ProgressPercentage",
                                                    "UpdaterError"};
    return fmt::format("AppMessageId {{ name: {:?}, payload: {} }}", message.name,
                       payload_types[message.payload.index()]);
}

// Why a sink refused a message.
struct SinkError {
    std::string reason;
};

template <>
struct fmt::formatter<SinkError> : fmt::formatter<fmt::string_view> {
    auto format(const SinkError& e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "SinkError({:?})", e.reason);
    }
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Hands one message to the UI side. Callable from any thread; never waits
    // for the UI to handle it; messages arrive in submission order.
    virtual std::expected<void, SinkError> submit(AppMessage message) = 0;
};
