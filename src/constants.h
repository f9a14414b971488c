#pragma once
// Value types shared by the update engine and the user interface.

#include <compare>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "build_config.h"

// A USB release number exactly as the microphone reports it (bcdDevice).
struct FirmwareVersion {
    std::uint16_t value = 0;
    friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// The version of the image this program carries.
inline constexpr FirmwareVersion FIRMWARE_IMAGE_VERSION{build_config::FIRMWARE_IMAGE_VERSION_VALUE};

// What the engine returns once it has found and opened the microphone.
struct MicDeviceInfo {
    FirmwareVersion version;
    friend bool operator==(const MicDeviceInfo&, const MicDeviceInfo&) = default;
};

// What the updater found on the HID bus.
struct MicDeviceState {
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Connected {
        MicDeviceInfo info;
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct ConnectedIsp {
        friend bool operator==(const ConnectedIsp&, const ConnectedIsp&) = default;
    };
    struct NotConnected {
        friend bool operator==(const NotConnected&, const NotConnected&) = default;
    };
    using Value = std::variant<Unknown, Connected, ConnectedIsp, NotConnected>;

    Value value;

    MicDeviceState() = default;
    template <class Alternative>
        requires std::is_constructible_v<Value, Alternative>
    MicDeviceState(Alternative alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    bool is() const { return std::holds_alternative<Alternative>(value); }
    template <class Alternative>
    const Alternative* get_if() const { return std::get_if<Alternative>(&value); }

    friend bool operator==(const MicDeviceState&, const MicDeviceState&) = default;
};

// Share of the image transfer done, in whole percent.
struct ProgressPercentage {
    std::uint32_t value = 0;
    friend bool operator==(const ProgressPercentage&, const ProgressPercentage&) = default;
};

// Debug texts, as they appear in the log: FirmwareVersion(263),
// MicDeviceInfo { version: FirmwareVersion(263) }, Connected(...), NotConnected.
template <>
struct fmt::formatter<FirmwareVersion> : fmt::formatter<fmt::string_view> {
    auto format(const FirmwareVersion& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "FirmwareVersion({})", v.value);
    }
};

template <>
struct fmt::formatter<MicDeviceInfo> : fmt::formatter<fmt::string_view> {
    auto format(const MicDeviceInfo& info, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "MicDeviceInfo {{ version: {} }}", info.version);
    }
};

template <>
struct fmt::formatter<MicDeviceState> : fmt::formatter<fmt::string_view> {
    auto format(const MicDeviceState& state, fmt::format_context& ctx) const {
        struct Visitor {
            fmt::format_context& ctx;
            auto operator()(const MicDeviceState::Unknown&) { return fmt::format_to(ctx.out(), "Unknown"); }
            auto operator()(const MicDeviceState::Connected& c) {
                return fmt::format_to(ctx.out(), "Connected({})", c.info);
            }
            auto operator()(const MicDeviceState::ConnectedIsp&) { return fmt::format_to(ctx.out(), "ConnectedIsp"); }
            auto operator()(const MicDeviceState::NotConnected&) { return fmt::format_to(ctx.out(), "NotConnected"); }
        };
        return std::visit(Visitor{ctx}, state.value);
    }
};
