#pragma once
// Windows speaks UTF-16; the program keeps its text in UTF-8.

#include <string>
#include <string_view>

namespace platform {

// Ill-formed UTF-16 (a lone surrogate) becomes U+FFFD rather than failing.
std::string utf8_from_wide(std::wstring_view wide);
std::wstring wide_from_utf8(std::string_view utf8);

}  // namespace platform
