// Linux and other POSIX systems.

#include "platform/text/console.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace platform {

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void write_utf8_to_console() {}

void write_standard_error(std::string_view utf8) noexcept {
    if (stderr == nullptr) return;
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
    // A failed write leaves the stream's error flag set; the next line tries afresh.
    std::clearerr(stderr);
}

}  // namespace platform
