#pragma once
// The last line of defence in main: an exception that escapes the program's
// body must not end it with an abort and a core dump.

#include <functional>

// Runs body and returns its status. An exception escaping it is logged at
// Error, written to standard error, and gives START_UP_FAILURE_EXIT_STATUS.
int exit_status_of(const std::function<int()>& body) noexcept;
