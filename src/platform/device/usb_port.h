#pragma once
// Where a listed HID device is plugged in: the physical USB port, as the
// system names it. A microphone and the bootloader it resets into are on the
// same port, and no two devices plugged in at once share one, so the update
// can tell its own device from others that come and go.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The port of the HID device at `hid_path` (a path as hidapi lists it), or
// none where the system does not tell it (the device has gone, a system
// without the means to ask, a device not on USB).
//   Linux: the HID_PHYS of the hidraw node's HID parent, less its /inputN
//          (e.g. "usb-0000:00:14.0-2.3"), read under `sysfs_root`.
//   Windows: the location path of the USB device the HID interface belongs
//          to (e.g. "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)").
std::optional<std::string> usb_port_of(std::string_view hid_path, std::string_view sysfs_root = "/sys");

}  // namespace platform
