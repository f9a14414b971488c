// Systems without a session-end query sent to windows: nothing to hold.

#include "platform/window/session_end.h"

namespace platform {

void hold_session_end(void* /*native_window*/, const std::string& /*reason*/) {}

void release_session_end(void* /*native_window*/) {}

bool refuse_session_end(const void* /*native_message*/, std::intptr_t* /*result*/, bool /*holding*/) { return false; }

}  // namespace platform
