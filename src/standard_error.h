#pragma once
// Every write to standard error goes through here. Standard error may be
// closed, full or missing altogether (a Windows GUI program has none), and
// nothing that happens there may change what the program does: the line is
// formatted first, then written, and any failure is ignored.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/text/console.h"

// A copy of what is written to standard error once `keep()` is called: the
// window shows a start-up failure's lines where standard error reaches no
// one (platform/window/start_up_notice.h).
class StandardErrorCopy {
public:
    static StandardErrorCopy& instance() {
        static StandardErrorCopy copy;
        return copy;
    }
    void keep() {
        const std::lock_guard lock(mutex_);
        keeping_ = true;
    }
    void add(std::string_view text) noexcept {
        try {
            const std::lock_guard lock(mutex_);
            if (keeping_) text_ += text;
        } catch (...) {
            // Out of memory: the copy lacks the line; standard error still gets it.
        }
    }
    std::string text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    bool keeping_ = false;
    std::string text_;
};

// UTF-8 text, shown as written on a Windows console too (platform/text/console.h).
inline void write_to_standard_error(std::string_view text) noexcept {
    StandardErrorCopy::instance().add(text);
    platform::write_standard_error(text);
}

template <class... Args>
void print_to_standard_error(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        write_to_standard_error(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory, or a formatter failed: the line is dropped.
    }
}
