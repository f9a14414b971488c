#pragma once
// The last line of defence in main: an exception that escapes the program's
// body must not end it with an abort and a core dump.

#include <functional>

// Runs body and returns its status. An exception escaping it is logged at
// Error, written to standard error, and gives START_UP_FAILURE_EXIT_STATUS.
int exit_status_of(const std::function<int()>& body) noexcept;

// Ends the process with `status` once every stream is flushed. The updater
// worker thread is never joined and may be anywhere (waiting for a request,
// mid-update, writing a log record): the process leaves without running
// static destructors, so the logger it may be using is not torn down under
// it; every record is already on disk.
[[noreturn]] void end_process(int status) noexcept;
