#pragma once
// Holding back the end of the user's session (log-off, shutdown) while an
// update runs, with a reason the system shows. One implementation file per
// OS: session_end_windows.cpp, session_end_other.cpp.

#include <cstdint>
#include <string>

namespace platform {

// What the system shows beside the program while it holds the session back.
inline constexpr const char* SESSION_END_BLOCK_REASON = "Updating the microphone's firmware";

// Windows: gives the window (an HWND) the reason the system shows on its
// log-off and shutdown screen (ShutdownBlockReasonCreate), and takes it away
// again. Elsewhere they do nothing: on Linux the update's logind lock already
// holds shutdown back, and a session that ends anyway sends SIGTERM or SIGHUP,
// which the window holds until the outcome is shown.
void hold_session_end(void* native_window, const std::string& reason);
void release_session_end(void* native_window);

// For the window's native event filter: when `native_message` (a MSG on
// Windows) is the system's query whether the session may end, and `holding`,
// answers it with a refusal: returns true with the answer in `result`.
// Otherwise returns false and the message goes on as usual.
bool refuse_session_end(const void* native_message, std::intptr_t* result, bool holding);

}  // namespace platform
