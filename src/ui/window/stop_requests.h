#pragma once
// The ways of asking the window to stop that do not go through its close
// controls follow their rule too. Stop signals (SIGTERM, SIGHUP, SIGINT)
// close the window at once when no update runs; during an update they are
// held, and the window closes once the outcome has been shown. While an
// update runs, the end of the user's session is held back with a reason the
// system shows (Windows), or refused through session management (X11).
// Close requests from the window system reach MainWindow::closeEvent.

#include <chrono>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QObject>

class MainWindow;
class QSessionManager;
class QSocketNotifier;

namespace platform {
class StopSignalWatch;
}

// Long enough to read the outcome line before the window goes.
inline constexpr std::chrono::milliseconds OUTCOME_SHOWN_BEFORE_STOPPING{3000};

class StopRequests : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Watches for stop signals until destroyed. The window is shown already
    // and outlives this object.
    explicit StopRequests(MainWindow& window,
                          std::chrono::milliseconds outcome_shown_for = OUTCOME_SHOWN_BEFORE_STOPPING);
    ~StopRequests() override;

    // Whether a stop signal waits for the running update's outcome.
    bool stop_pending() const { return stop_pending_; }

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    void take_stop_signals();
    void on_update_running_changed(bool running);
    void on_commit_data_request(QSessionManager& manager);
    void close_window_when_idle();

    MainWindow& window_;
    std::chrono::milliseconds outcome_shown_for_;
    std::unique_ptr<platform::StopSignalWatch> signals_;
    QSocketNotifier* notifier_ = nullptr;
    bool stop_pending_ = false;
    bool session_end_held_ = false;
};
