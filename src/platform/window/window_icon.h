#pragma once
// The window's icon from the executable's "LOGO" icon group.

namespace platform {

// Whether the executable carries the window's icon for the system to show
// (Windows). Elsewhere Qt sets it from the icon's pictures.
bool window_icon_from_executable();

// On Windows: loads the program's "logo" icon and gives it to the window
// (an HWND) as its small and its large icon; logs an Error record when the
// icon cannot be loaded. Elsewhere it does nothing: Qt sets the icon there.
void set_window_icon(void* native_window_handle);

}  // namespace platform
