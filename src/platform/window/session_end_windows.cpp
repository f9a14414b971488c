// Windows: a log-off or shutdown first asks every top-level window with
// WM_QUERYENDSESSION; a window that answers FALSE holds it back, and the
// system lists it with the reason given by ShutdownBlockReasonCreate.

#include "platform/window/session_end.h"

#include <windows.h>

#include <spdlog/spdlog.h>

#include "platform/text/os_error_text.h"
#include "platform/text/wide_text.h"

namespace platform {

void hold_session_end(void* native_window, const std::string& reason) {
    const std::wstring wide_reason = wide_from_utf8(reason);
    if (ShutdownBlockReasonCreate(static_cast<HWND>(native_window), wide_reason.c_str())) {
        spdlog::info("Log-off and shutdown held back: {:?}", reason);
    } else {
        // The query is still refused; only the reason's text is missing.
        spdlog::warn("No reason shown for holding back log-off and shutdown: {}", os_error_text(GetLastError()));
    }
}

void release_session_end(void* native_window) { ShutdownBlockReasonDestroy(static_cast<HWND>(native_window)); }

bool refuse_session_end(const void* native_message, std::intptr_t* result, bool holding) {
    const auto* message = static_cast<const MSG*>(native_message);
    if (!holding || message == nullptr || message->message != WM_QUERYENDSESSION) {
        return false;
    }
    *result = FALSE;
    return true;
}

}  // namespace platform
