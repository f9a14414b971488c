/*
 * Turns one UTF-16 command line into UTF-8 arguments by letting the shell API split it and
 * converting each piece.
 */
#include "platform/process/windows_command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text/wide_text.h"

namespace platform {

std::vector<std::string> split_windows_command_line(const std::wstring& command_line) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(command_line.c_str(), &count);
    if (split == nullptr) {
        return arguments;
    }
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8_from_wide(split[i]));
    }
    // One block holds the pointers and their strings, so it is freed only after the copying.
    LocalFree(split);
    return arguments;
}

}  // namespace platform
