#pragma once
// SVG texts carried in the program, embedded from assets/ at build time.

#include <string_view>

extern const std::string_view LOGO_SVG;        // 138 x 36 word mark, drawn in currentColor
extern const std::string_view CLOSE_ICON_SVG;  // 20 x 20 X, drawn in currentColor
