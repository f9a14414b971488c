#pragma once
// Where a device is plugged in, to know it again later: on its USB port
// where the system tells one (so it is known in either personality, and
// whatever path it comes back at), else at its path.

#include <string>
#include <string_view>

#include "firmware_updater/hid_access.h"

struct DeviceSpot {
    std::string path;
    std::string port;  // empty where the system does not tell it

    static DeviceSpot of(const HidDeviceEntry& entry) { return DeviceSpot{entry.path, entry.port}; }

    // Whether a device listed at `at_path` on `at_port` is the one here.
    bool holds(std::string_view at_path, std::string_view at_port) const {
        return port.empty() ? at_path == path : at_port == port;
    }
    bool holds(const HidDeviceEntry& entry) const { return holds(entry.path, entry.port); }

    friend bool operator==(const DeviceSpot&, const DeviceSpot&) = default;
};
