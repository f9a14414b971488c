// Windows: a console is told apart from a file or pipe by its console mode,
// which only a console handle has (_isatty also says yes for the NUL device).

#include "platform/console.h"

#include <windows.h>

namespace platform {

bool standard_output_is_terminal() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != INVALID_HANDLE_VALUE && output != nullptr && GetConsoleMode(output, &mode) != 0;
}

// A write to a pipe whose reader has gone fails with an error; nothing ends
// the process.
void ignore_broken_pipe() {}

void write_utf8_to_console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace platform
