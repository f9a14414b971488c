/*
 * Reports no icon in the executable and never touches the window handle.
 */
#include "platform/window/window_icon.h"

namespace platform {

bool window_icon_from_executable() { return false; }

void set_window_icon(void* /*native_window_handle*/) {}

}  // namespace platform
