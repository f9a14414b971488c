#pragma once
// One run of the command line after the log file is in place: starts the
// updater worker, applies its messages to the application state as the
// window does, and prints the outcome. Returns the exit status.

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

struct CliStreams {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;
    bool err_is_terminal = false;
};

int run_cli_session(const CliCommand& command, const std::vector<std::string>& arguments, CliStreams streams);
