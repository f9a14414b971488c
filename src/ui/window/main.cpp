// The program's entry: the log file first, then the window and the worker.

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "program_log/exit_status.h"
#include "program_log/logging.h"
#include "platform/text/console.h"
#include "platform/window/start_up_notice.h"
#include "standard_error.h"
#include "program_log/start_up_record.h"
#include "ui/window/window_launch.h"

namespace {

constexpr const char* PROGRAM_TITLE = "PELK USB Mic Firmware Updater";

// `failure` receives a launch failure's text, the one its log record carries.
int run_program(int argc, char** argv, std::string& failure) {
    if (const std::optional<int> failed = install_log_file()) {
        return *failed;
    }
    log_start_up_record();
    const auto launched = launch_window(argc, argv);
    if (!launched) {
        if (launched.error().kind == LaunchFailureKind::Toolkit) {
            failure = fmt::format("Qt error: {}", launched.error());
        } else {
            failure = fmt::format("Updater worker thread error: {}", launched.error());
        }
        spdlog::error("{}", failure);
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error may be a pipe whose reader has gone: writing to it must
    // not end the program mid-update.
    platform::ignore_broken_pipe();
    // Started from a desktop, Explorer or a shortcut, a start-up failure
    // written to standard error would leave the user with no window and no
    // word: it is also shown in a message box, with the same text.
    const bool unseen = platform::standard_error_reaches_no_one();
    if (unseen) StandardErrorCopy::instance().keep();
    std::string failure;
    const int status = exit_status_of([argc, argv, &failure] { return run_program(argc, argv, failure); });
    if (unseen && status == START_UP_FAILURE_EXIT_STATUS) {
        if (failure.empty()) failure = StandardErrorCopy::instance().text();
        while (!failure.empty() && (failure.back() == '\n' || failure.back() == '\r')) failure.pop_back();
        if (failure.empty()) failure = "The program could not start.";
        platform::show_start_up_failure(PROGRAM_TITLE, failure);
    }
    end_process(status);
}
