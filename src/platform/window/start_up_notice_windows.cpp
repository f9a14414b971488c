#include "platform/window/start_up_notice.h"

#include <windows.h>

#include <string>

#include "platform/text/wide_text.h"

namespace platform {

bool standard_error_reaches_no_one() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return error == nullptr || error == INVALID_HANDLE_VALUE || GetFileType(error) == FILE_TYPE_UNKNOWN;
}

void show_start_up_failure(std::string_view title, std::string_view text) noexcept {
    try {
        const std::wstring wide_title = wide_from_utf8(title);
        const std::wstring wide_text = wide_from_utf8(text);
        // No owner window: there is none yet. MB_SETFOREGROUND, since a
        // program started from a shortcut may not be in front.
        MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    } catch (...) {
        // Out of memory converting the text: nothing more can be shown.
    }
}

}  // namespace platform
