#include "ui/window/display_loss.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <spdlog/spdlog.h>

#include "program_log/exit_status.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
#include "ui/window/main_window.h"
#include "ui/window/qt_event_sink.h"

namespace {

// How often the worker's queued messages are looked at while the update
// finishes with no event loop to wake on them.
constexpr std::chrono::milliseconds OUTCOME_POLL{20};

std::atomic<DisplayLoss*> current{nullptr};

}  // namespace

bool says_the_display_is_lost(std::string_view message) {
    // Qt's xcb plugin (processXcbEvents, and the connection's own check) and
    // its Wayland plugin (QWaylandDisplay::checkError).
    constexpr std::array<std::string_view, 3> BEGINNINGS{
        "The X11 connection broke",
        "The Wayland connection broke",
        "The Wayland connection experienced a fatal error",
    };
    for (const std::string_view beginning : BEGINNINGS) {
        if (message.starts_with(beginning)) return true;
    }
    return false;
}

DisplayLoss::DisplayLoss(AppMessageReceiver& receiver, AppSession& session, MainWindow& window)
    : receiver_(receiver), session_(session), window_(window) {
    current.store(this);
}

DisplayLoss::~DisplayLoss() { current.store(nullptr); }

void DisplayLoss::finish(std::string_view message) {
    DisplayLoss* loss = current.load();
    if (loss == nullptr) return;
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() != application->thread()) {
        // The window's thread finds the connection broken too, and finishes
        // there, where the worker's messages are delivered.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (is_updating(loss->window_.state())) {
        loss->finish_update(message);
    }
    spdlog::warn("The display is gone ({}): the program ends", message);
    end_process(LOST_DISPLAY_EXIT_STATUS);
}

void DisplayLoss::finish_update(std::string_view message) {
    spdlog::warn("The display is gone ({}): the update goes on to its outcome, then the program ends", message);
    // Nothing is drawn any more: the messages go into a copy of the state,
    // and the session logs each as it would have.
    AppState state = window_.state();
    receiver_.set_handler([this, &state](const AppMessage& app_message) { session_.handle(app_message, state); });
    while (is_updating(state)) {
        // Only the receiver's events: the platform's own would come back
        // here with the broken connection.
        QCoreApplication::sendPostedEvents(&receiver_, 0);
        if (is_updating(state)) std::this_thread::sleep_for(OUTCOME_POLL);
    }
    spdlog::warn("The display is gone: the update has ended, the program ends");
    end_process(LOST_DISPLAY_EXIT_STATUS);
}
