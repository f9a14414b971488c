#pragma once
// Splitting a Windows command line into arguments.

#include <string>
#include <vector>

namespace platform {

// Splits `command_line` by the shell's rules (CommandLineToArgvW: blanks
// separate, double quotes group, backslashes escape only before a quote) and
// returns the arguments as UTF-8. Empty when the system refuses the text.
std::vector<std::string> split_windows_command_line(const std::wstring& command_line);

}  // namespace platform
