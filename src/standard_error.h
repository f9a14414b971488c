#pragma once
// Every write to standard error goes through here. Standard error may be
// closed, full or missing altogether (a Windows GUI program has none), and
// nothing that happens there may change what the program does: the line is
// formatted first, then written, and any failure is ignored.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"

// UTF-8 text, shown as written on a Windows console too (platform/console.h).
inline void write_to_standard_error(std::string_view text) noexcept { platform::write_standard_error(text); }

template <class... Args>
void print_to_standard_error(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        write_to_standard_error(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory, or a formatter failed: the line is dropped.
    }
}
