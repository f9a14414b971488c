#pragma once
// Why a device could not be opened, as far as the system tells: hidapi only
// returns "no device".

namespace platform {

// Whether the error number an open left behind means the system refused this
// user the device (hidraw's node not readable: the udev rule is missing),
// rather than a device that has gone. Always false where hidapi leaves no
// such number (Windows).
bool open_refused_access(int error_number);

}  // namespace platform
