/*
 * Gives one fixed family name, a string literal that callers never free.
 */
#include "platform/window/ui_font.h"

namespace platform {

const char* ui_font_family() { return "DejaVu Sans"; }

}  // namespace platform
