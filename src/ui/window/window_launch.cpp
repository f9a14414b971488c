#include "ui/window/window_launch.h"

#include <expected>
#include <string>
#include <utility>

#include <QApplication>

#include <spdlog/spdlog.h>

#include "program_log/exit_status.h"
#include "program_log/logging.h"
#include "platform/process/platform.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/command_line_options.h"
#include "ui/window/display_loss.h"
#include "ui/window/main_window.h"
#include "ui/window/qt_event_sink.h"
#include "ui/window/stop_requests.h"
#include "ui/window/theme.h"

namespace {

QtMessageHandler previous_qt_message_handler = nullptr;

// Qt reports what stops it (no display, no platform plugin) as a fatal
// message and then aborts; log it as the toolkit's failure and leave with
// the start-up failure status instead.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Said just before the platform plugin ends the process: finish first.
    if (type != QtFatalMsg && says_the_display_is_lost(message.toStdString())) {
        DisplayLoss::finish(message.toStdString());
    }
    if (type == QtFatalMsg) {
        spdlog::error("Qt error: {}", LaunchFailure{LaunchFailureKind::Toolkit, message.toStdString()});
        end_process(START_UP_FAILURE_EXIT_STATUS);
    }
    if (previous_qt_message_handler != nullptr) {
        previous_qt_message_handler(type, context, message);
    }
}

}  // namespace

void deliver_messages(AppMessageReceiver& receiver, AppSession& session, MainWindow& window) {
    receiver.set_handler([&window, &session](const AppMessage& message) {
        window.change_state([&](AppState& live) { session.handle(message, live); });
    });
}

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

    // Title, size, position and parsed images, before the worker runs.
    const MainWindowDescription description = build_main_window();

    // The session: the request channel, and the worker posting its messages
    // to Qt, where they wait in the queue until the loop runs.
    AppMessageReceiver message_receiver;
    auto session = AppSession::start(message_receiver.make_sink());
    if (!session) {
        return std::unexpected(LaunchFailure{LaunchFailureKind::WorkerThread, session.error()});
    }

    // The command line as the user gave it, logged whole (only the exact
    // flag counts), and the first state.
    const std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    AppState state = session->begin(arguments, has_allow_downgrade_flag(arguments));
    session->follow_bus(state);

    Theme theme;
    apply_theme(theme, state);
    MainWindow window(description, theme, std::move(state));
    deliver_messages(message_receiver, *session, window);
    QObject::connect(&application, &QApplication::lastWindowClosed, &application, &QApplication::quit);
    window.show();
    // Stop signals, the session's end and a lost display wait for a running
    // update's outcome.
    StopRequests stop_requests(window);
    DisplayLoss display_loss(message_receiver, *session, window);
    const int loop_result = application.exec();
    if (loop_result != 0) {
        return std::unexpected(
            LaunchFailure{LaunchFailureKind::Toolkit, "event loop ended with status " + std::to_string(loop_result)});
    }
    return {};
}
