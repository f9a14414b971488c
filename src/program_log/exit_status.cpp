/*
 * Turns whatever leaves the program's body into an exit status, and ends the process on request.
 * An escaped exception goes to the log, then to standard error, and becomes
 * START_UP_FAILURE_EXIT_STATUS.
 */
#include "program_log/exit_status.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include <spdlog/spdlog.h>

#include "program_log/logging.h"
#include "standard_error.h"

namespace {

void report_escaped(std::string_view what) noexcept {
    try {
        spdlog::error("Unexpected error: {}", what);
    } catch (...) {
        // The log is what failed; standard error below is all that is left.
    }
    print_to_standard_error("Unexpected error: {}\n", what);
}

}  // namespace

void end_process(int status) noexcept {
    // _Exit runs no exit handlers and need not flush buffered output, so it is flushed here first;
    // fflush(nullptr) covers every open C output stream.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int exit_status_of(const std::function<int()>& body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        report_escaped(error.what());
    } catch (...) {
        report_escaped("unknown exception");
    }
    return START_UP_FAILURE_EXIT_STATUS;
}
