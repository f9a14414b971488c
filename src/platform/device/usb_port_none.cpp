// Systems whose port this program does not read: the update watches the bus
// instead.
#include "platform/device/usb_port.h"

namespace platform {

std::optional<std::string> usb_port_of(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace platform
