#pragma once
// Starts the whole program once the log is installed: the window, the request
// channel, the event sink, the worker thread, the command line and the first
// AppState, then runs Qt's event loop until the window closes.

#include <expected>
#include <string>

#include <fmt/format.h>

enum class LaunchFailureKind {
    Toolkit,       // Qt could not start or run the window
    WorkerThread,  // the updater worker's thread could not be created
};

struct LaunchFailure {
    LaunchFailureKind kind = LaunchFailureKind::Toolkit;
    std::string detail;
};

template <>
struct fmt::formatter<LaunchFailure> : fmt::formatter<fmt::string_view> {
    auto format(const LaunchFailure& f, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}({:?})",
                              f.kind == LaunchFailureKind::Toolkit ? "Toolkit" : "WorkerThread", f.detail);
    }
};

// Returns once the window has closed, or the failure that stopped it.
std::expected<void, LaunchFailure> launch_window(int argc, char** argv);

class AppMessageReceiver;
class AppSession;
class MainWindow;

// The one path a worker message takes: from the receiver, on the UI thread,
// through the session's rules into the window's state. The three must live
// as long as messages can arrive.
void deliver_messages(AppMessageReceiver& receiver, AppSession& session, MainWindow& window);
