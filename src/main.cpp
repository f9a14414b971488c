// The program's entry: the log file first, then the window and the worker.

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "exit_status.h"
#include "logging.h"
#include "start_up_record.h"
#include "ui/window/window_launch.h"

namespace {

// The worker thread is never joined and may be anywhere (waiting for a
// request, mid-update, writing a log record) when the window closes. Leave
// without running static destructors, so the logger it may be using is not
// torn down under it; every record is already on disk.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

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
    end_process(exit_status_of([argc, argv] { return run_program(argc, argv); }));
}
