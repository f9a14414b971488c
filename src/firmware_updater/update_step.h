#pragma once
// Where an update is: the step the engine has begun and not yet finished.
// An update that fails stops at the step it was in, so a log or a script can
// say where it stopped, not only why.

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

struct UpdateStep {
    enum class Kind {
        Jump,            // the jump-to-bootloader report (and the listing just before it)
        BootloaderWait,  // after the jump, until the bootloader is found and opened
        Connect,         // the connect command
        Sync,            // the packet number sync
        Piece,           // one piece of the image: the APROM command's is piece 1; the last
                         // piece's answer, heard during the pause after it, is still that piece
        MicrophoneWait,  // after the last piece, until the updated microphone is back and opened
    };

    Kind kind = Kind::Jump;
    // For Piece: which one, from 1, and how many the image takes.
    std::size_t piece = 0;
    std::size_t pieces = 0;

    static constexpr UpdateStep of(Kind kind) { return UpdateStep{kind, 0, 0}; }
    static constexpr UpdateStep piece_of(std::size_t piece, std::size_t pieces) {
        return UpdateStep{Kind::Piece, piece, pieces};
    }

    friend bool operator==(const UpdateStep&, const UpdateStep&) = default;
};

// A stable name for scripts: "jump", "bootloader_wait", "connect", "sync",
// "piece", "microphone_wait".
constexpr std::string_view update_step_name(UpdateStep::Kind kind) {
    using K = UpdateStep::Kind;
    switch (kind) {
    case K::Jump: return "jump";
    case K::BootloaderWait: return "bootloader_wait";
    case K::Connect: return "connect";
    case K::Sync: return "sync";
    case K::Piece: return "piece";
    case K::MicrophoneWait: return "microphone_wait";
    }
    return "jump";
}

// Plain words, to follow "Update stopped at ": "piece 400 of 503", "the
// connect command", "the wait for the microphone to come back".
template <>
struct fmt::formatter<UpdateStep> : fmt::formatter<fmt::string_view> {
    auto format(const UpdateStep& step, fmt::format_context& ctx) const {
        using K = UpdateStep::Kind;
        switch (step.kind) {
        case K::Jump: return fmt::format_to(ctx.out(), "the jump to the bootloader");
        case K::BootloaderWait: return fmt::format_to(ctx.out(), "the wait for the bootloader");
        case K::Connect: return fmt::format_to(ctx.out(), "the connect command");
        case K::Sync: return fmt::format_to(ctx.out(), "the sync command");
        case K::Piece: return fmt::format_to(ctx.out(), "piece {} of {}", step.piece, step.pieces);
        case K::MicrophoneWait: return fmt::format_to(ctx.out(), "the wait for the microphone to come back");
        }
        return ctx.out();
    }
};
