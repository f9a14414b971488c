// The command line's entry: arguments first (help and usage errors need no
// log file), then the log file, then the session over the updater worker.

#include <iostream>

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "exit_status.h"
#include "logging.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "start_up_record.h"

namespace {

int run_program(int argc, char** argv) {
    const CliCommand command = parse_cli_options(argc, argv, std::cout, std::cerr);
    if (const auto* exit = std::get_if<ParseExit>(&command)) {
        return exit->exit_status;
    }
    if (const std::optional<int> failure = install_log_file()) {
        return *failure;
    }
    log_start_up_record();
    const CliStreams streams{std::cout, std::cerr, platform::standard_output_is_terminal()};
    return run_cli_session(command, platform::command_line_arguments(argc, argv), streams);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must not stop an update half-way and leave the
    // microphone in its bootloader.
    platform::ignore_broken_pipe();
    platform::write_utf8_to_console();
    end_process(exit_status_of([argc, argv] { return run_program(argc, argv); }));
}
