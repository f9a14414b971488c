/*
 * Words a Windows error code for people: system_message() fetches and trims the system's text, and
 * os_error_text() appends the number.
 */
#include "platform/text/os_error_text.h"

#include <windows.h>

#include <fmt/format.h>

#include <string_view>

#include "platform/text/wide_text.h"

namespace platform {

namespace {

std::string system_message(std::uint32_t code) {
    wchar_t buffer[2048];
    // IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no arguments are passed
    // to fill them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) {
        return fmt::format("OS Error {} (FormatMessageW() returned error {})", code, GetLastError());
    }
    std::wstring_view message(buffer, length);
    // The system ends its messages with CR LF (sometimes a blank before it).
    while (!message.empty() && std::wstring_view(L" \t\r\n").find(message.back()) != std::wstring_view::npos) {
        // Shortens only the view, not the buffer: "Denied. \r\n" loses three characters and
        // becomes "Denied."
        message.remove_suffix(1);
    }
    return utf8_from_wide(message);
}

}  // namespace

std::string os_error_text(std::uint32_t code) {
    return fmt::format("{} (os error {})", system_message(code), code);
}

}  // namespace platform
