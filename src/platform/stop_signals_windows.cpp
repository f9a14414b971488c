// Windows: a window program has no console, so no Ctrl-C, Ctrl-Break or
// console-close event reaches it, and the system raises no SIGTERM or SIGHUP.
// What asks it to stop arrives as window messages instead: WM_CLOSE (the
// close request, `taskkill` without /f), which the window's close rule
// answers, and WM_QUERYENDSESSION (log-off, shutdown), which session_end
// answers. `taskkill /f` is TerminateProcess, which nothing can catch.

#include "platform/stop_signals.h"

namespace platform {

struct StopSignalWatch::State {};

StopSignalWatch::StopSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<StopSignalWatch> StopSignalWatch::start() { return nullptr; }

StopSignalWatch::~StopSignalWatch() = default;

int StopSignalWatch::descriptor() const { return -1; }

std::vector<std::string> StopSignalWatch::take() { return {}; }

}  // namespace platform
