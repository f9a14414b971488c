// Windows: the console's control handler, which the system calls on a thread
// of its own for each event.
//
// What the system allows: Ctrl-C and Ctrl-Break wait for nothing, so they
// are counted like POSIX signals. A close event ends the process once the
// handler returns, or when the handler has not returned within the hung-app
// time-out (SPI_GETHUNGAPPTIMEOUT, 5 s by default), whatever the handler
// does; the handler therefore holds the event without returning, and the
// program ends itself when it is ready, which it can only do within those
// seconds. Log-off and shut-down events have the same kind of time-out
// (SPI_GETWAITTOKILLTIMEOUT, 5 s by default), but reach a console program
// only when it has not loaded user32.dll or gdi32.dll; otherwise the system
// ends the program without asking it.

#include "platform/process/stop_requests.h"

#include "platform/process/stop_request_count.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace platform {
namespace {

BOOL WINAPI count_request(DWORD event) {
    StopRequest request = StopRequest::Interrupt;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: request = StopRequest::Interrupt; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: request = StopRequest::HangUp; break;
    default: return FALSE;
    }
    // Every event comes from the console itself: a key press, or the console
    // going away.
    stop_request_count::receive(request, RequestSource::Terminal, static_cast<std::int64_t>(GetTickCount64()));
    stop_request_count::run_on_request();
    if (request == StopRequest::HangUp) {
        // Returning would let the system end the process at once.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void start_threads_without_stop_requests(const std::function<void()>& start) { start(); }

void watch_stop_requests(std::function<void()> on_request) {
    stop_request_count::set_on_request(std::move(on_request));
    static std::once_flag started;
    std::call_once(started, [] { SetConsoleCtrlHandler(count_request, TRUE); });
}

const char* stop_request_name(StopRequest request) {
    switch (request) {
    case StopRequest::Interrupt: return "Ctrl-C";
    case StopRequest::Terminate: return "termination";
    case StopRequest::HangUp: return "the console's close, log-off or shut-down";
    }
    return "Ctrl-C";
}

void end_as_stopped_by(StopRequest) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // What Windows' own handling of these events ends a console program with.
    constexpr auto status = static_cast<UINT>(STATUS_CONTROL_C_EXIT);
    // Not ExitProcess, which runs every library's detach code first: right
    // after a Ctrl-C, wine now and then killed the process outright during
    // it, losing the status (5 runs in 90 of the Ctrl-C-while-waiting
    // scenario; none in 80 this way). Nothing here needs detaching: the log
    // writes each record through and the streams are flushed above.
    TerminateProcess(GetCurrentProcess(), status);
    ExitProcess(status);
}

}  // namespace platform
