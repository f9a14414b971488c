// Windows: a console is told apart from a file or pipe by its console mode,
// which only a console handle has (_isatty also says yes for the NUL device).

#include "platform/text/console.h"

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "platform/text/wide_text.h"

namespace platform {

namespace {
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}
}  // namespace

bool standard_output_is_terminal() { return is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool standard_error_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

// A write to a pipe whose reader has gone fails with an error; nothing ends
// the process.
void ignore_broken_pipe() {}

namespace {

// The length of `text` without an unfinished UTF-8 sequence at its end,
// which waits for the rest of its bytes.
std::size_t complete_utf8_length(const std::string& text) {
    std::size_t start = text.size();
    for (int back = 0; back < 3 && start > 0; ++back) {
        const auto byte = static_cast<unsigned char>(text[start - 1]);
        if ((byte & 0xC0) != 0x80) {
            // A lead byte (or ASCII): does its sequence end inside the text?
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return start - 1 + length <= text.size() ? text.size() : start - 1;
        }
        --start;
    }
    return text.size();
}

// Hands the program's UTF-8 to the console as UTF-16 (WriteConsoleW), which
// every console shows as written, whatever its code page; bytes written
// with the console's code page set to UTF-8 are not shown right by every
// console host.
bool write_utf8_as_utf16(HANDLE console, std::string_view utf8) {
    const std::wstring wide = wide_from_utf8(utf8);
    DWORD written = 0;
    return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}

class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        pending_.append(pbase(), pptr());
        setp(buffer_, buffer_ + sizeof buffer_);
        const std::size_t complete = complete_utf8_length(pending_);
        if (complete == 0) return 0;
        const bool written = write_utf8_as_utf16(console_, std::string_view(pending_).substr(0, complete));
        pending_.erase(0, complete);
        return written ? 0 : -1;
    }

private:
    HANDLE console_;
    char buffer_[512];
    std::string pending_;
};

}  // namespace

void write_utf8_to_console() {
    // Never destroyed: the streams may be flushed as the process ends.
    if (const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE); is_console(output)) {
        std::cout.flush();
        std::cout.rdbuf(new ConsoleBuffer(output));
    }
    if (const HANDLE error = GetStdHandle(STD_ERROR_HANDLE); is_console(error)) {
        std::cerr.flush();
        std::cerr.rdbuf(new ConsoleBuffer(error));
    }
}

void write_standard_error(std::string_view utf8) noexcept {
    if (const HANDLE error = GetStdHandle(STD_ERROR_HANDLE); is_console(error)) {
        try {
            // After whatever std::cerr holds, so lines keep their order.
            std::cerr.flush();
            write_utf8_as_utf16(error, utf8);
        } catch (...) {
            // Out of memory converting the text: the line is dropped.
        }
        return;
    }
    if (stderr == nullptr) return;
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
    // A failed write leaves the stream's error flag set; the next line tries afresh.
    std::clearerr(stderr);
}

}  // namespace platform
