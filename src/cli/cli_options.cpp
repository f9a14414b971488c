#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include "build_config.h"
#include "constants.h"
#include "ui/app_core/status_text.h"

namespace {
constexpr const char* PROGRAM_NAME = "pelk-mic-updater-cli";
}

std::string version_line() {
    return std::string(PROGRAM_NAME) + " " + build_config::PROGRAM_VERSION + " (carries firmware " +
           version_text(FIRMWARE_IMAGE_VERSION) + ")";
}

CliCommand parse_cli_options(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Updates the firmware of a PELK USB microphone.", PROGRAM_NAME};
    app.set_version_flag("--version", version_line(), "Show the program's version and exit");
    app.require_subcommand(1);

    StatusCommand status;
    auto* status_command =
        app.add_subcommand("status", "Show the firmware this program carries and what is connected");
    status_command->add_flag("--json", status.json, "Print one JSON object instead of text");

    UpdateCommand update;
    auto* update_command =
        app.add_subcommand("update", "Write the carried firmware to the connected microphone");
    update_command->add_flag("--allow-downgrade", update.allow_downgrade,
                             "Also write it over the same or a newer version");
    auto* wait = update_command->add_flag("--wait", update.wait,
                                          "Wait for a microphone to be plugged in when none is connected");
    auto* repeat = update_command->add_flag(
        "--repeat", update.repeat,
        "With --wait: after each microphone, wait for it to be unplugged and for the next one, until Ctrl-C");
    repeat->needs(wait);
    update_command->add_option("--count", update.count, "With --repeat: stop after this many microphones")
        ->check(CLI::PositiveNumber)
        ->needs(repeat);
    update_command->add_flag("--json", update.json, "With --repeat: one JSON object per microphone")->needs(repeat);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error, out, err);
        return ParseExit{status == 0 ? 0 : USAGE_EXIT_STATUS};
    }
    if (status_command->parsed()) {
        return status;
    }
    return update;
}
