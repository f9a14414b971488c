// Windows: hidapi reports a refused open through its own error text, and no
// rule of ours could grant access anyway.
#include "platform/device/device_access.h"

namespace platform {

bool open_refused_access(int) { return false; }

}  // namespace platform
