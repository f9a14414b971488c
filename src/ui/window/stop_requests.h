#pragma once
// The ways of asking the window to stop that do not go through its close
// controls follow their rule too. Requests to stop (SIGTERM, SIGHUP, Ctrl-C;
// on Windows the console's events, should it have one) come through the
// command line's watch, with its rules: one act of the user is one request,
// and a signal ignored at start (nohup) stays ignored. They close the window
// at once when no update runs; during an update they are held, and the
// window closes once the outcome has been shown. While an update runs, the
// end of the user's session is held back with a reason the system shows
// (Windows), or refused through session management (X11). Close requests
// from the window system reach MainWindow::closeEvent.

#include <chrono>
#include <functional>

#include <QAbstractNativeEventFilter>
#include <QObject>

class MainWindow;
class QSessionManager;

// Long enough to read the outcome line before the window goes.
inline constexpr std::chrono::milliseconds OUTCOME_SHOWN_BEFORE_STOPPING{3000};

class StopRequests : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Runs `then` on the window's thread once `delay` has passed.
    using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

    // Takes the requests counted from now on until destroyed. The window is
    // shown already and outlives this object. `timer` (a single-shot QTimer
    // by default) waits while the outcome is shown.
    explicit StopRequests(MainWindow& window,
                          std::chrono::milliseconds outcome_shown_for = OUTCOME_SHOWN_BEFORE_STOPPING,
                          Timer timer = {});
    ~StopRequests() override;

    // Whether a request to stop waits for the running update's outcome.
    bool stop_pending() const { return stop_pending_; }

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    void take_stop_requests();
    void on_update_running_changed(bool running);
    void on_commit_data_request(QSessionManager& manager);
    void close_window_when_idle();

    MainWindow& window_;
    std::chrono::milliseconds outcome_shown_for_;
    Timer timer_;
    int requests_taken_ = 0;
    bool stop_pending_ = false;
    bool session_end_held_ = false;
};
