#include "ui/window/stop_requests.h"

#include <cstdint>
#include <string>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <spdlog/spdlog.h>

#include "platform/session_end.h"
#include "platform/stop_signals.h"
#include "ui/app_core/app_state.h"
#include "ui/window/main_window.h"

StopRequests::StopRequests(MainWindow& window, std::chrono::milliseconds outcome_shown_for)
    : window_(window), outcome_shown_for_(outcome_shown_for),
      signals_(platform::StopSignalWatch::start()) {
    if (signals_) {
        notifier_ = new QSocketNotifier(signals_->descriptor(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &StopRequests::take_stop_signals);
    }
    connect(&window_, &MainWindow::update_running_changed, this, &StopRequests::on_update_running_changed);
    // Asked on the session manager's behalf, before the session may end.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &StopRequests::on_commit_data_request,
            Qt::DirectConnection);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

StopRequests::~StopRequests() {
    QCoreApplication::instance()->removeNativeEventFilter(this);
    if (session_end_held_) {
        platform::release_session_end(reinterpret_cast<void*>(window_.winId()));
    }
}

void StopRequests::take_stop_signals() {
    for (const std::string& name : signals_->take()) {
        if (is_updating(window_.state())) {
            stop_pending_ = true;
            spdlog::info("{} received: the window closes once the update's outcome is shown", name);
        } else {
            spdlog::info("{} received: the window closes", name);
            window_.close();
        }
    }
}

void StopRequests::on_update_running_changed(bool running) {
    void* native_window = reinterpret_cast<void*>(window_.winId());
    if (running && !session_end_held_) {
        platform::hold_session_end(native_window, platform::SESSION_END_BLOCK_REASON);
        session_end_held_ = true;
    } else if (!running && session_end_held_) {
        platform::release_session_end(native_window);
        session_end_held_ = false;
    }
    if (!running && stop_pending_) {
        QTimer::singleShot(outcome_shown_for_, this, &StopRequests::close_window_when_idle);
    }
}

void StopRequests::close_window_when_idle() {
    // Another update asked for in the meantime keeps the stop waiting for its outcome.
    if (stop_pending_ && !is_updating(window_.state()) && window_.close()) {
        stop_pending_ = false;
    }
}

void StopRequests::on_commit_data_request(QSessionManager& manager) {
    if (is_updating(window_.state()) && manager.allowsInteraction()) {
        manager.cancel();
    }
}

bool StopRequests::nativeEventFilter(const QByteArray& /*event_type*/, void* message, qintptr* result) {
    std::intptr_t answer = 0;
    if (!platform::refuse_session_end(message, &answer, is_updating(window_.state()))) {
        return false;
    }
    *result = static_cast<qintptr>(answer);
    return true;
}
