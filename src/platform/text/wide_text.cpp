/*
 * Converts between UTF-16 and UTF-8 in two passes: the first call measures, the second fills a
 * string of that size. A failed measurement gives an empty string.
 */
#include "platform/text/wide_text.h"

#include <windows.h>

namespace platform {

std::string utf8_from_wide(std::wstring_view wide) {
    // The API treats a zero length as an error, so empty text is answered here.
    if (wide.empty()) {
        return {};
    }
    const int wide_length = static_cast<int>(wide.size());
    // With an explicit length no terminating null is counted: one U+00E9 measures 2 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::wstring wide_from_utf8(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int utf8_length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), utf8_length, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), utf8_length, wide.data(), size);
    return wide;
}

}  // namespace platform
