#include "platform/window_icon.h"

namespace platform {

void set_window_icon(void* /*native_window_handle*/) {}

}  // namespace platform
