#pragma once
// The window's typeface: the system's own where there is one the layout was
// drawn for, else one that Debian's fonts-dejavu-core always provides.

namespace platform {

const char* ui_font_family();

}  // namespace platform
