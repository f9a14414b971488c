#pragma once
// What is connected besides the device an update deals with: every
// microphone and bootloader on the bus, one record per device, so that a
// front end can name the one it takes and the ones it leaves alone.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "constants.h"
#include "firmware_updater/hid_access.h"

struct ListedDevice {
    enum class Kind { Microphone, Bootloader };
    Kind kind = Kind::Microphone;
    std::string path;  // its first entry's
    std::string port;  // the USB port; empty where the system does not tell it
    FirmwareVersion version{0};  // the release number: a microphone's firmware version

    bool operator==(const ListedDevice&) const = default;
};

// The microphones (`mic_vendor_id`:`mic_product_id`), then the bootloaders
// (0416:3F00), each kind in listing order. Entries with the same IDs are one
// device as the update decides it (same_device): one path, one interface's
// collections, one USB port, or where no port is told, one device's
// interfaces.
std::vector<ListedDevice> matching_devices(const std::vector<HidDeviceEntry>& entries, std::uint16_t mic_vendor_id,
                                           std::uint16_t mic_product_id);

template <>
struct fmt::formatter<ListedDevice> : fmt::formatter<fmt::string_view> {
    auto format(const ListedDevice& d, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ListedDevice {{ kind: {}, path: {:?}, port: {:?}, version: {} }}",
                              d.kind == ListedDevice::Kind::Microphone ? "Microphone" : "Bootloader", d.path, d.port,
                              d.version);
    }
};
