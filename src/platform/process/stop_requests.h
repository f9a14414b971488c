#pragma once
// Requests from outside to stop the program: Ctrl-C, and on POSIX SIGTERM
// (kill, timeout, a service manager) and SIGHUP (the terminal closed, an SSH
// session dropped); on Windows the console's Ctrl-C and Ctrl-Break, and its
// close, log-off and shut-down events. Once watched they are counted instead
// of ending the process, so that the program, not the moment of the request,
// decides when it stops: never half-way through an update. One
// implementation file per OS: stop_requests_posix.cpp,
// stop_requests_windows.cpp.

#include <functional>

namespace platform {

enum class StopRequest {
    Interrupt,  // Ctrl-C (SIGINT; Windows: Ctrl-C or Ctrl-Break)
    Terminate,  // SIGTERM; Windows has no such request for a console program
    HangUp,     // SIGHUP; Windows: the console closed, the user logging off, the system shutting down
};

// Counts every request from the first call until the process ends: a
// request is never lost between one part of the run and the next. One act of
// the user is one request, however many copies arrive (RequestRepeats in
// stop_request_count.h has the rule): each key press counts, the copies that
// timeout or a shell pass on do not, and a hang-up is never a second
// request. Each copy, counted or not, runs `on_request` afterwards on an
// ordinary thread (never in a signal handler), so a thread asleep on
// something else can be woken to read the count; a later call replaces it, and once it has returned the replaced one
// never runs again. A request the process was started to ignore (SIGHUP
// under nohup, SIGINT in a background job) stays ignored.
//
// On Windows, a close, log-off or shut-down event is held for as long as the
// system allows (it ends the process a few seconds after the event: 5 s by
// default for a close), so the program can still finish and end itself.
void watch_stop_requests(std::function<void()> on_request);

// Runs `start` with stop requests held off the calling thread, so that the
// threads it starts never take one: a signal handled on a thread that waits
// on a device cuts the wait short (a HID read fails on EINTR) and fails the
// update. Start every thread that talks to a device this way. Nothing to do
// on Windows, where requests come on a thread of their own.
void start_threads_without_stop_requests(const std::function<void()>& start);

struct StopRequests {
    int count = 0;      // since the watch began
    int delivered = 0;  // copies taken since the watch began, counted or not
    // The first and the latest request; meaningful once count > 0.
    StopRequest first = StopRequest::Interrupt;
    StopRequest latest = StopRequest::Interrupt;
};
StopRequests stop_requests();

// How the program names a request to the user: "Ctrl-C", "SIGTERM",
// "SIGHUP"; on Windows also "the console's close, log-off or shut-down".
const char* stop_request_name(StopRequest request);

// Ends the process as `request` would have ended it without the watch, so
// the parent sees a program stopped by it (on POSIX: killed by the signal,
// 128 + its number in a shell). Standard streams are flushed first.
[[noreturn]] void end_as_stopped_by(StopRequest request);

}  // namespace platform
