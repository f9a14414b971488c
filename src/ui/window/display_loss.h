#pragma once
// The display going away under the window: a log-off that does not ask, a
// Wayland session ended, a dropped `ssh -X`, xkill. Qt's platform plugin says
// so in a warning and then calls exit(1) at once, which would end the
// program mid-write, log nothing about it, and run static destructors under
// the running worker. The window takes the warning instead: a running update
// goes on to its outcome, which is logged, and then the program ends.

#include <string_view>

class AppMessageReceiver;
class AppSession;
class MainWindow;

// The status every X11 program ends with when its display goes (Xlib's
// default and Qt's own): whatever watched the program (a session script,
// ssh) sees what it would see for any of them. 101 would claim a start-up
// failure, and 0 a window closed by its user.
inline constexpr int LOST_DISPLAY_EXIT_STATUS = 1;

// Whether Qt's message is its platform plugin saying that the connection to
// the display broke, after which the plugin ends the process.
bool says_the_display_is_lost(std::string_view message);

// While it lives, a lost display finishes the update instead of cutting it
// short. One at a time; the three outlive it.
class DisplayLoss {
public:
    DisplayLoss(AppMessageReceiver& receiver, AppSession& session, MainWindow& window);
    ~DisplayLoss();
    DisplayLoss(const DisplayLoss&) = delete;
    DisplayLoss& operator=(const DisplayLoss&) = delete;

    // Logs `message` as a Warn record; with an update running, applies the
    // worker's messages (without drawing) until its outcome is known, which
    // the session logs; then ends the process with LOST_DISPLAY_EXIT_STATUS,
    // without static destructors. Called on the window's thread; on another
    // thread it waits for the window's thread to come here too. Returns,
    // having done nothing, when no DisplayLoss lives: before the window is
    // up, a display that cannot be reached is a start-up failure.
    static void finish(std::string_view message);

private:
    [[noreturn]] void finish_update(std::string_view message);

    AppMessageReceiver& receiver_;
    AppSession& session_;
    MainWindow& window_;
};
