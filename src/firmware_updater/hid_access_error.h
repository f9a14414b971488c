#pragma once
// The HID layer's error and its texts.

#include <string>

#include <fmt/format.h>

struct HidAccessError {
    enum class Kind { Message, NoMessage, Initialization, OpenDevice, ZeroSizeData };

    Kind kind = Kind::NoMessage;
    std::string message;  // only for Kind::Message: what hid_error said, UTF-8

    static HidAccessError from_message(std::string text) { return {Kind::Message, std::move(text)}; }
    static HidAccessError of(Kind kind) { return {kind, {}}; }

    // The text people see, e.g. in "Failed to jump to bootloader: ...".
    std::string display_text() const;

    friend bool operator==(const HidAccessError&, const HidAccessError&) = default;
};

// Debug text: the kind's name, and for Message the quoted text:
// Message("device disconnected"), NoMessage, OpenDevice.
template <>
struct fmt::formatter<HidAccessError> : fmt::formatter<fmt::string_view> {
    auto format(const HidAccessError& e, fmt::format_context& ctx) const {
        switch (e.kind) {
        case HidAccessError::Kind::Message: return fmt::format_to(ctx.out(), "Message({:?})", e.message);
        case HidAccessError::Kind::NoMessage: return fmt::format_to(ctx.out(), "NoMessage");
        case HidAccessError::Kind::Initialization: return fmt::format_to(ctx.out(), "Initialization");
        case HidAccessError::Kind::OpenDevice: return fmt::format_to(ctx.out(), "OpenDevice");
        case HidAccessError::Kind::ZeroSizeData: return fmt::format_to(ctx.out(), "ZeroSizeData");
        }
        return ctx.out();
    }
};
