#pragma once
// The command line as the program reads it: the one flag it knows, and the
// form in which the whole argument list is logged. Free of Qt and of any OS.

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view ALLOW_DOWNGRADE_FLAG = "--allow-downgrade";

// True when any argument (the program path included) is exactly the flag:
// same bytes, same case, nothing before or after.
bool has_allow_downgrade_flag(const std::vector<std::string>& arguments);

// ["arg1", "arg2"]: each argument quoted, backslash and double quote escaped
// with a backslash, separated by a comma and a blank.
std::string format_argument_list(const std::vector<std::string>& arguments);

// The Info line written at launch: "Command line options: " + the list.
std::string command_line_log_message(const std::vector<std::string>& arguments);
