#include "platform/window/window_icon.h"

#include <windows.h>

#include <spdlog/spdlog.h>

#include "platform/text/os_error_text.h"

namespace platform {

bool window_icon_from_executable() { return true; }

void set_window_icon(void* native_window_handle) {
    // Resource names are matched without regard to case: "logo" finds "LOGO".
    // The handle is shared by the system and never freed.
    const HICON icon = LoadIconA(GetModuleHandleW(nullptr), "logo");
    if (icon == nullptr) {
        const DWORD error = GetLastError();
        spdlog::error("Null icon handle: {}", os_error_text(error));
        return;
    }
    const auto window = static_cast<HWND>(native_window_handle);
    const auto icon_parameter = reinterpret_cast<LPARAM>(icon);
    SendMessageW(window, WM_SETICON, ICON_SMALL, icon_parameter);
    SendMessageW(window, WM_SETICON, ICON_BIG, icon_parameter);
}

}  // namespace platform
