// The program's entry: the log file first, then the window and the worker.

#include <spdlog/spdlog.h>

#include "exit_status.h"
#include "logging.h"
#include "platform/console.h"
#include "start_up_record.h"
#include "ui/window/window_launch.h"

namespace {

int run_program(int argc, char** argv) {
    if (const std::optional<int> failure = install_log_file()) {
        return *failure;
    }
    log_start_up_record();
    const auto launched = launch_window(argc, argv);
    if (!launched) {
        if (launched.error().kind == LaunchFailureKind::Toolkit) {
            spdlog::error("Qt error: {}", launched.error());
        } else {
            spdlog::error("Updater worker thread error: {}", launched.error());
        }
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error may be a pipe whose reader has gone: writing to it must
    // not end the program mid-update.
    platform::ignore_broken_pipe();
    end_process(exit_status_of([argc, argv] { return run_program(argc, argv); }));
}
