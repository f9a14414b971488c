#pragma once
// The command line's standard output, as each system has it. One
// implementation file per OS: console_windows.cpp, console_posix.cpp.

namespace platform {

// Whether standard output is a terminal (on Windows a console), where the
// progress line is redrawn in place; not a file, a pipe or the null device.
bool standard_output_is_terminal();

// A reader that goes away (`update | head -n 2`) must not end the program
// half-way through an update: writes to it fail quietly instead.
void ignore_broken_pipe();

// The program writes UTF-8 ("Waiting for a microphone…"). On Windows,
// standard output and error that are consoles get it as UTF-16 through
// WriteConsoleW; POSIX terminals take the bytes as they come.
void write_utf8_to_console();

}  // namespace platform
