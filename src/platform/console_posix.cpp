// Linux and other POSIX systems.

#include "platform/console.h"

#include <unistd.h>

#include <csignal>

namespace platform {

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void write_utf8_to_console() {}

}  // namespace platform
