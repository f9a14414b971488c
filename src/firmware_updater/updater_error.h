/*
 * Gives update failures a type each, held in one variant, so callers can tell them apart, compare
 * them and log them. The place that fails builds the struct for its case, and an implicit
 * constructor wraps it, which lets the engine return it through `std::expected`. The receiver asks
 * by type and reads whatever detail that struct carries. For logs the formatters nest: the error's
 * text takes in that of its checksums or HID error.
 */
#pragma once
// The one error type of the update engine, and the checksum values it carries.

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "firmware_updater/hid_access_error.h"

// An ISP packet checksum: the byte sum of a command report.
struct Checksum {
    // Wider than a byte, so a sum such as 0xFF + 0x02 fits as 257.
    std::uint32_t value = 0;
    friend bool operator==(const Checksum&, const Checksum&) = default;
};

// The two checksums of one failed ISP exchange.
struct ChecksumMatch {
    Checksum input_checksum;     // computed over the command that was sent
    Checksum response_checksum;  // what the device answered
    friend bool operator==(const ChecksumMatch&, const ChecksumMatch&) = default;
};

struct UpdaterError {
    struct CommandDataSize {
        // With no fields to compare, two of these are always equal. The variant's own comparison
        // needs this operator on every alternative.
        friend bool operator==(const CommandDataSize&, const CommandDataSize&) = default;
    };
    struct IncorrectCommandWriteSize {
        friend bool operator==(const IncorrectCommandWriteSize&, const IncorrectCommandWriteSize&) = default;
    };
    struct IncorrectCommandResponseChecksum {
        ChecksumMatch checksums;
        friend bool operator==(const IncorrectCommandResponseChecksum&,
                               const IncorrectCommandResponseChecksum&) = default;
    };
    struct IncorrectCommandPacketNumber {
        friend bool operator==(const IncorrectCommandPacketNumber&, const IncorrectCommandPacketNumber&) = default;
    };
    struct HidApi {
        HidAccessError error;
        friend bool operator==(const HidApi&, const HidApi&) = default;
    };
    // Kept apart from HidApi though both carry the same detail: this one means that writing the
    // jump report failed, before any command went to the bootloader.
    struct JumpToBootloader {
        HidAccessError error;
        friend bool operator==(const JumpToBootloader&, const JumpToBootloader&) = default;
    };
    // The outcome when the wait after the last piece ends without the microphone, or at once when
    // several devices could be ours. The whole image has been sent by then.
    struct NoMicDevice {
        friend bool operator==(const NoMicDevice&, const NoMicDevice&) = default;
    };
    struct NoIspDevice {
        friend bool operator==(const NoIspDevice&, const NoIspDevice&) = default;
    };
    // An update was asked for while neither a bootloader nor a microphone was held.
    struct MicNotInitialized {
        friend bool operator==(const MicNotInitialized&, const MicNotInitialized&) = default;
    };
    struct IspNotInitialized {
        friend bool operator==(const IspNotInitialized&, const IspNotInitialized&) = default;
    };
    // Another program on this machine is updating: nothing was written.
    struct AnotherUpdateRunning {
        friend bool operator==(const AnotherUpdateRunning&, const AnotherUpdateRunning&) = default;
    };
    // The update lock's name is taken by something that cannot be locked: it
    // stays so until someone removes it, so `reason` says what was found
    // (the lock's path or name included). Nothing was written.
    struct UpdateLockRefused {
        std::string reason;
        friend bool operator==(const UpdateLockRefused&, const UpdateLockRefused&) = default;
    };
    // An exception escaped the updater worker: the worker has ended. `what`
    // is the exception's own text ("unknown exception" when it had none).
    struct WorkerFailed {
        std::string what;
        friend bool operator==(const WorkerFailed&, const WorkerFailed&) = default;
    };

    using Value = std::variant<CommandDataSize, IncorrectCommandWriteSize, IncorrectCommandResponseChecksum,
                               IncorrectCommandPacketNumber, HidApi, JumpToBootloader, NoMicDevice, NoIspDevice,
                               MicNotInitialized, IspNotInitialized, AnotherUpdateRunning, UpdateLockRefused,
                               WorkerFailed>;

    // Declaring the constructor below removes the default one, so an error cannot be made without
    // naming its case.
    Value value;

    // Not explicit on purpose: `UpdaterError::NoIspDevice{}` can be passed directly where an
    // UpdaterError is expected.
    template <class Alternative>
        requires std::is_constructible_v<Value, Alternative>
    UpdaterError(Alternative alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    bool is() const { return std::holds_alternative<Alternative>(value); }
    // Null when another alternative is held. The pointer leads into this object, so it must not
    // outlive it.
    template <class Alternative>
    const Alternative* get_if() const { return std::get_if<Alternative>(&value); }

    // Equal only with the same alternative and equal fields: HidApi and JumpToBootloader differ
    // even around the same HidAccessError.
    friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

template <>
struct fmt::formatter<Checksum> : fmt::formatter<fmt::string_view> {
    // Written straight to the output, so a width or alignment accepted by the inherited parser has
    // no effect.
    auto format(const Checksum& c, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Checksum({})", c.value);
    }
};

template <>
struct fmt::formatter<ChecksumMatch> : fmt::formatter<fmt::string_view> {
    // Doubled braces print as single ones: `ChecksumMatch { input_checksum: Checksum(513),
    // response_checksum: Checksum(512) }`.
    auto format(const ChecksumMatch& m, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ChecksumMatch {{ input_checksum: {}, response_checksum: {} }}",
                              m.input_checksum, m.response_checksum);
    }
};

template <>
struct fmt::formatter<UpdaterError> : fmt::formatter<fmt::string_view> {
    auto format(const UpdaterError& e, fmt::format_context& ctx) const {
        using E = UpdaterError;
        // There is no catch-all overload, so an alternative added to Value does not compile here
        // until it gets its text.
        struct Visitor {
            fmt::format_context& ctx;
            auto operator()(const E::CommandDataSize&) { return fmt::format_to(ctx.out(), "CommandDataSize"); }
            auto operator()(const E::IncorrectCommandWriteSize&) {
                return fmt::format_to(ctx.out(), "IncorrectCommandWriteSize");
            }
            auto operator()(const E::IncorrectCommandResponseChecksum& v) {
                return fmt::format_to(ctx.out(), "IncorrectCommandResponseChecksum({})", v.checksums);
            }
            auto operator()(const E::IncorrectCommandPacketNumber&) {
                return fmt::format_to(ctx.out(), "IncorrectCommandPacketNumber");
            }
            auto operator()(const E::HidApi& v) { return fmt::format_to(ctx.out(), "HidApi({})", v.error); }
            auto operator()(const E::JumpToBootloader& v) {
                return fmt::format_to(ctx.out(), "JumpToBootloader({})", v.error);
            }
            auto operator()(const E::NoMicDevice&) { return fmt::format_to(ctx.out(), "NoMicDevice"); }
            auto operator()(const E::NoIspDevice&) { return fmt::format_to(ctx.out(), "NoIspDevice"); }
            auto operator()(const E::MicNotInitialized&) { return fmt::format_to(ctx.out(), "MicNotInitialized"); }
            auto operator()(const E::IspNotInitialized&) { return fmt::format_to(ctx.out(), "IspNotInitialized"); }
            auto operator()(const E::AnotherUpdateRunning&) {
                return fmt::format_to(ctx.out(), "AnotherUpdateRunning");
            }
            // `{:?}` quotes and escapes the text, so a line break in the reason prints as `\n` and
            // the error stays on one line.
            auto operator()(const E::UpdateLockRefused& v) {
                return fmt::format_to(ctx.out(), "UpdateLockRefused({:?})", v.reason);
            }
            auto operator()(const E::WorkerFailed& v) { return fmt::format_to(ctx.out(), "WorkerFailed({:?})", v.what); }
        };
        return std::visit(Visitor{ctx}, e.value);
    }
};
