#pragma once
// What the user asked for on the command line, parsed with CLI11.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

struct StatusCommand {
    bool json = false;
};

struct UpdateCommand {
    bool allow_downgrade = false;
    // Waits for a microphone to be plugged in when none is.
    bool wait = false;
    // The station: one microphone after another until Ctrl-C, or `count` of them.
    bool repeat = false;
    std::optional<int> count;
    // The station's result lines as JSON objects.
    bool json = false;
};

// --help, --version or a usage error: the text is written, the program ends
// with this status (0, or 2 for a usage error).
struct ParseExit {
    int exit_status = 0;
};

using CliCommand = std::variant<StatusCommand, UpdateCommand, ParseExit>;

inline constexpr int USAGE_EXIT_STATUS = 2;

// Help and version go to `out`, usage errors to `err`.
CliCommand parse_cli_options(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// "pelk-mic-updater-cli 1.0.0 (carries firmware v1.07)"
std::string version_line();
