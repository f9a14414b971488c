#include "ui/app_core/command_line_options.h"

#include <algorithm>

bool has_allow_downgrade_flag(const std::vector<std::string>& arguments) {
    return std::ranges::any_of(arguments, [](const std::string& a) { return a == ALLOW_DOWNGRADE_FLAG; });
}

std::string format_argument_list(const std::vector<std::string>& arguments) {
    std::string out = "[";
    bool first = true;
    for (const std::string& argument : arguments) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += '"';
        for (const char c : argument) {
            if (c == '\\' || c == '"') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::string command_line_log_message(const std::vector<std::string>& arguments) {
    return "Command line options: " + format_argument_list(arguments);
}
