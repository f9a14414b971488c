#pragma once
// What both OS implementations of stop_requests.h keep: the rule that tells
// a new request from another copy of one already counted, the count of
// requests with the first and the latest, and the watcher's callback.

#include "platform/process/stop_requests.h"

#include <cstdint>
#include <functional>

namespace platform {

// Who delivered a copy of a request.
enum class RequestSource {
    Terminal,  // the terminal itself: a key press, a hang-up (POSIX: sent by the kernel; Windows: any console event)
    Program,   // a process: kill, timeout passing a signal on, a shell passing its hang-up on
};

// One act of the user is one request, however many copies arrive:
// - A key press reaches each program of the terminal's foreground job once,
//   from the terminal: every such copy is a new request, so two presses are
//   two however close together.
// - A program's copy of a signal that came less than COPY_WINDOW_MS after
//   the previous copy of that signal is the same request: `timeout` passes
//   a Ctrl-C on to the program and to its group within milliseconds, and
//   sends its own SIGTERM twice in the same way.
// - A hang-up is one request, and never a second one: after any request a
//   hang-up is a copy. A closed terminal sends the shell's, the kernel's and
//   `timeout`'s in any order; a logout sends SIGTERM and then SIGHUP.
// - After a hang-up, only a key press in a terminal is a new request: what
//   programs send then is the session going away.
class RequestRepeats {
public:
    static constexpr std::int64_t COPY_WINDOW_MS = 1000;

    // Whether this copy is a new request; remembers it either way. Touches
    // nothing but its own members: a signal handler may call it.
    bool is_new(StopRequest request, RequestSource source, std::int64_t now_ms) noexcept;

private:
    static constexpr int KINDS = 3;
    bool counted_any_ = false;
    bool hung_up_ = false;
    bool seen_[KINDS] = {};
    std::int64_t last_ms_[KINDS] = {};
};

namespace stop_request_count {

// Takes one delivered copy of a request: counts it when RequestRepeats says
// it is a new request, and says whether it did. Lock-free (a spin on an
// atomic flag between threads that take copies at the same moment): a
// signal handler may call it, so long as the handler holds the stop signals
// off its own thread meanwhile.
bool receive(StopRequest request, RequestSource source, std::int64_t now_ms);

// Forgets every request and copy taken, as at the start of the process. For
// tests, which deliver many in one process; the watch and its callback stay.
void forget_requests();

// Replaces the watcher's callback.
void set_on_request(std::function<void()> on_request);

// Runs the watcher's callback, if there is one. Takes a lock: never from a
// signal handler.
void run_on_request();

}  // namespace stop_request_count
}  // namespace platform
