#pragma once
// The signals with which a desktop, a terminal or an administrator asks the
// window to stop: SIGTERM (a logout, `kill`, `timeout`), SIGHUP (a closed
// terminal) and SIGINT (Ctrl-C in the terminal that started it). They are
// caught and turned into bytes on a pipe that the window's event loop
// watches, so that the window decides on its own thread whether to stop now
// or once the running update's outcome is shown. One implementation file per
// OS: stop_signals_posix.cpp, stop_signals_windows.cpp.

#include <memory>
#include <string>
#include <vector>

namespace platform {

class StopSignalWatch {
public:
    // Catches the three signals (one watch at a time). Null where the system
    // has no such signals for a window (Windows) or the pipe cannot be made;
    // the signals then keep their default action.
    static std::unique_ptr<StopSignalWatch> start();
    // Gives each signal back the handling it had before the watch began.
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // Readable once a signal has arrived: for the event loop to watch.
    int descriptor() const;
    // The names ("SIGTERM") of the signals that arrived since the last call,
    // in order; empty when none did. Never blocks.
    std::vector<std::string> take();

    struct State;

private:
    explicit StopSignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
