// Linux: the port from sysfs. hidraw's node /dev/hidrawN has the HID device
// as its parent (/sys/class/hidraw/hidrawN/device), whose uevent carries
// HID_PHYS, e.g. "usb-0000:00:14.0-2.3/input0": the USB bus, the chain of
// hub ports, then the interface, which is dropped so that every interface of
// a device, and the bootloader it resets into, give one port.
#include "platform/device/usb_port.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace platform {

namespace {

// Only hidraw's own node names go into the sysfs path read, so a listed
// path can never lead the read elsewhere.
std::optional<std::string> hidraw_node_name(std::string_view hid_path) {
    constexpr std::string_view PREFIX = "/dev/";
    if (!hid_path.starts_with(PREFIX)) return std::nullopt;
    const std::string_view name = hid_path.substr(PREFIX.size());
    constexpr std::string_view HIDRAW = "hidraw";
    if (!name.starts_with(HIDRAW) || name.size() == HIDRAW.size()) return std::nullopt;
    const std::string_view number = name.substr(HIDRAW.size());
    if (!std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    return std::string(name);
}

// "usb-...-2.3/input0" -> "usb-...-2.3"; a text without the interface is kept.
std::string without_interface(std::string phys) {
    const auto slash = phys.rfind('/');
    if (slash != std::string::npos && std::string_view(phys).substr(slash + 1).starts_with("input")) {
        phys.erase(slash);
    }
    return phys;
}

}  // namespace

std::optional<std::string> usb_port_of(std::string_view hid_path, std::string_view sysfs_root) {
    const auto node = hidraw_node_name(hid_path);
    if (!node) return std::nullopt;
    std::ifstream uevent(std::string(sysfs_root) + "/class/hidraw/" + *node + "/device/uevent");
    constexpr std::string_view KEY = "HID_PHYS=";
    for (std::string line; std::getline(uevent, line);) {
        if (!line.starts_with(KEY)) continue;
        std::string port = without_interface(line.substr(KEY.size()));
        if (port.empty()) return std::nullopt;
        return port;
    }
    return std::nullopt;
}

}  // namespace platform
