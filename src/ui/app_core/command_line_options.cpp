/*
 * Looks for the one known flag in the argument list and turns the whole list into one log line.
 * The log message calls the list formatter, which passes each character through the escaper, so
 * that quotes and line breaks inside an argument cannot be taken for the list's own.
 */
#include "ui/app_core/command_line_options.h"

#include <algorithm>

#include <fmt/format.h>

bool has_allow_downgrade_flag(const std::vector<std::string>& arguments) {
    return std::ranges::any_of(arguments, [](const std::string& a) { return a == ALLOW_DOWNGRADE_FLAG; });
}

namespace {

// A control character in an argument would break the record's one line (or
// forge a second record): it is written as an escape instead.
void append_escaped(std::string& out, char c) {
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
        out += fmt::format("\\u{{{:02x}}}", byte);
        return;
    }
    out += c;
}

}  // namespace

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
            append_escaped(out, c);
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::string command_line_log_message(const std::vector<std::string>& arguments) {
    return "Command line options: " + format_argument_list(arguments);
}
