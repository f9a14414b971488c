#pragma once
// The command line's standard output and error, as each system has them. One
// implementation file per OS: console_windows.cpp, console_posix.cpp.

#include <string_view>

namespace platform {

// Whether standard output is a terminal (on Windows a console), where the
// progress line is redrawn in place; not a file, a pipe or the null device.
bool standard_output_is_terminal();
// The same for standard error.
bool standard_error_is_terminal();

// A reader that goes away (`update | head -n 2`) must not end the program
// half-way through an update: writes to it fail quietly instead.
void ignore_broken_pipe();

// The program writes UTF-8 ("Waiting for a microphone…"). On Windows,
// standard output and error that are consoles get it as UTF-16 through
// WriteConsoleW; POSIX terminals take the bytes as they come.
void write_utf8_to_console();

// Writes UTF-8 text to standard error (stdio's stderr) and flushes it: as it
// is, or to a Windows console as UTF-16, the way std::cout and std::cerr
// reach it. Never throws; a failure is ignored.
void write_standard_error(std::string_view utf8) noexcept;

}  // namespace platform
