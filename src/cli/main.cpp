// The command line's entry: arguments first (help and usage errors need no
// log file), then the log file, then the session over the updater worker.

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "program_log/exit_status.h"
#include "program_log/logging.h"
#include "platform/text/console.h"
#include "platform/process/platform.h"
#include "program_log/start_up_record.h"

namespace {

int run_program(int argc, char** argv) {
    // As UTF-8; on Windows from the process's wide command line, since argv
    // there holds the ANSI code page's rendering, which loses characters.
    std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    // The parser takes the first argument as the program's name.
    if (arguments.empty()) arguments.emplace_back("pelk-mic-updater-cli");
    std::vector<const char*> argument_pointers;
    for (const std::string& argument : arguments) argument_pointers.push_back(argument.c_str());
    const CliCommand command = parse_cli_options(static_cast<int>(argument_pointers.size()), argument_pointers.data(),
                                                 std::cout, std::cerr);
    if (const auto* exit = std::get_if<ParseExit>(&command)) {
        return exit->exit_status;
    }
    if (const std::optional<int> failure = install_log_file()) {
        return *failure;
    }
    log_start_up_record();
    const CliStreams streams{std::cout, std::cerr, platform::standard_output_is_terminal(),
                             platform::standard_error_is_terminal()};
    return run_cli_session(command, arguments, streams);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must not stop an update half-way and leave the
    // microphone in its bootloader.
    platform::ignore_broken_pipe();
    platform::write_utf8_to_console();
    end_process(exit_status_of([argc, argv] { return run_program(argc, argv); }));
}
