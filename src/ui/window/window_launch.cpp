#include "ui/window/window_launch.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <QApplication>

#include <spdlog/spdlog.h>

#include "exit_status.h"
#include "logging.h"
#include "platform/platform.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/command_line_options.h"
#include "ui/window/main_window.h"
#include "ui/window/qt_event_sink.h"
#include "ui/app_core/request_channel.h"
#include "ui/window/theme.h"
#include "ui/app_core/updater_worker.h"

namespace {

QtMessageHandler previous_qt_message_handler = nullptr;

// Qt reports what stops it (no display, no platform plugin) as a fatal
// message and then aborts; log it as the toolkit's failure and leave with
// the start-up failure status instead.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        spdlog::error("Qt error: {}", LaunchFailure{LaunchFailureKind::Toolkit, message.toStdString()});
        end_process(START_UP_FAILURE_EXIT_STATUS);
    }
    if (previous_qt_message_handler != nullptr) {
        previous_qt_message_handler(type, context, message);
    }
}

}  // namespace

std::expected<void, LaunchFailure> launch_window(int argc, char** argv) {
    previous_qt_message_handler = qInstallMessageHandler(on_qt_message);
    // Qt reads and removes its own options (-reverse, -style NAME, ...) from
    // the list it is given. It gets the program name only, so the user's
    // arguments reach the flag and the log untouched. Qt keeps references to
    // both for the application's life: they live as long as it does.
    std::string program_name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "pelk-mic-updater";
    char* qt_argv[] = {program_name.data(), nullptr};
    int qt_argc = 1;
    QApplication application(qt_argc, qt_argv);

    // 1. The window description: title, size, position, parsed images.
    const MainWindowDescription description = build_main_window();

    // 2. The request channel from the window to the worker.
    auto [sender, receiver] = make_request_channel();

    // 3. The event sink; messages posted before the loop runs wait in Qt's queue.
    AppMessageReceiver message_receiver;
    std::unique_ptr<EventSink> sink = message_receiver.make_sink();

    // 4. The worker: never joined; it ends with the process.
    try {
        std::thread(
            [sink = std::move(sink), receiver = std::move(receiver)]() mutable {
                run_updater_worker(std::move(sink), std::move(receiver), worker_system_of_this_machine());
            })
            .detach();
    } catch (const std::system_error& error) {
        return std::unexpected(LaunchFailure{LaunchFailureKind::WorkerThread, error.what()});
    }

    // 5.-7. The command line as the user gave it, logged whole; only the exact flag counts.
    const std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    spdlog::info("{}", command_line_log_message(arguments));
    const bool allow_downgrade = has_allow_downgrade_flag(arguments);

    // 8. The first state.
    AppState state = AppState::initial(std::move(sender), allow_downgrade);

    // 9. Theme, window, message handler, event loop.
    Theme theme;
    apply_theme(theme, state);
    MainWindow window(description, theme, std::move(state));
    message_receiver.set_handler([&window](const AppMessage& message) { window.handle_message(message); });
    QObject::connect(&application, &QApplication::lastWindowClosed, &application, &QApplication::quit);
    window.show();
    const int loop_result = application.exec();
    if (loop_result != 0) {
        return std::unexpected(
            LaunchFailure{LaunchFailureKind::Toolkit, "event loop ended with status " + std::to_string(loop_result)});
    }
    return {};
}
