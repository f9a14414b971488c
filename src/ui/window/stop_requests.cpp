#include "ui/window/stop_requests.h"

#include <cstdint>
#include <utility>

#include <QGuiApplication>
#include <QMetaObject>
#include <QSessionManager>
#include <QTimer>

#include <spdlog/spdlog.h>

#include "platform/window/session_end.h"
#include "platform/process/stop_requests.h"
#include "ui/app_core/app_state.h"
#include "ui/window/main_window.h"

StopRequests::StopRequests(MainWindow& window, std::chrono::milliseconds outcome_shown_for, Timer timer)
    : window_(window), outcome_shown_for_(outcome_shown_for), timer_(std::move(timer)),
      requests_taken_(platform::stop_requests().count) {
    if (!timer_) {
        timer_ = [this](std::chrono::milliseconds delay, std::function<void()> then) {
            QTimer::singleShot(delay, this, std::move(then));
        };
    }
    // The watch wakes us on a thread of its own: the requests are taken on
    // the window's. Once the callback is replaced (destructor) it never runs
    // again, and a queued call to a destroyed object is dropped.
    platform::watch_stop_requests(
        [this] { QMetaObject::invokeMethod(this, &StopRequests::take_stop_requests, Qt::QueuedConnection); });
    connect(&window_, &MainWindow::update_running_changed, this, &StopRequests::on_update_running_changed);
    // Asked on the session manager's behalf, before the session may end.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &StopRequests::on_commit_data_request,
            Qt::DirectConnection);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

StopRequests::~StopRequests() {
    platform::watch_stop_requests({});
    QCoreApplication::instance()->removeNativeEventFilter(this);
    if (session_end_held_) {
        platform::release_session_end(reinterpret_cast<void*>(window_.winId()));
    }
}

void StopRequests::take_stop_requests() {
    const platform::StopRequests requests = platform::stop_requests();
    // Woken by a copy of a request already taken: nothing new.
    if (requests.count == requests_taken_) return;
    requests_taken_ = requests.count;
    const char* name = platform::stop_request_name(requests.latest);
    if (is_updating(window_.state())) {
        stop_pending_ = true;
        spdlog::info("{} received: the window closes once the update's outcome is shown", name);
    } else {
        spdlog::info("{} received: the window closes", name);
        window_.close();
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
        timer_(outcome_shown_for_, [this] { close_window_when_idle(); });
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
