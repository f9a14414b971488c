#include "firmware_updater/reset_device_watch.h"

#include <algorithm>
#include <utility>

ResetDeviceWatch::ResetDeviceWatch(std::string port, std::string leaving_path, std::uint16_t vendor_id,
                                   std::uint16_t product_id)
    : port_(std::move(port)), leaving_path_(std::move(leaving_path)), vendor_id_(vendor_id), product_id_(product_id) {}

bool ResetDeviceWatch::looked_for(const HidDeviceEntry& entry) const {
    return entry.vendor_id == vendor_id_ && entry.product_id == product_id_;
}

void ResetDeviceWatch::observe(const std::vector<HidDeviceEntry>& listed) {
    const auto is_listed = [&](std::string_view path) {
        return std::any_of(listed.begin(), listed.end(), [&](const HidDeviceEntry& e) { return e.path == path; });
    };
    if (!left_ && is_listed(leaving_path_)) {
        for (const auto& entry : listed) {
            if (looked_for(entry)) others_.insert(entry.path);
        }
        return;
    }
    left_ = true;
    // A path that has gone may come back for another device (Linux reuses
    // hidraw numbers): whatever appears there now appeared after ours left.
    std::erase_if(others_, [&](const std::string& path) { return !is_listed(path); });
}

ResetDeviceWatch::Verdict ResetDeviceWatch::look(const std::vector<HidDeviceEntry>& listed) {
    observe(listed);
    Verdict verdict;
    // The port decides wherever it is known on both sides.
    if (!port_.empty()) {
        for (const auto& entry : listed) {
            if (looked_for(entry) && entry.port == port_) {
                verdict.ours = &entry;
                return verdict;
            }
        }
    }
    if (!left_) return verdict;

    // Where a port is unknown: what appeared after ours left. The interfaces
    // of one device share its port, or, where none is told, its IDs, release
    // and serial number with different interface numbers; two entries with
    // the same interface number are two devices.
    std::vector<std::vector<const HidDeviceEntry*>> devices;
    for (const auto& entry : listed) {
        if (!looked_for(entry) || others_.contains(entry.path)) continue;
        if (!port_.empty() && !entry.port.empty()) continue;  // on another port
        const auto same_device = std::find_if(devices.begin(), devices.end(), [&](const auto& interfaces) {
            const HidDeviceEntry& first = *interfaces.front();
            if (!first.port.empty() && first.port == entry.port) return true;
            return first.release_number == entry.release_number && first.serial_number == entry.serial_number &&
                   std::none_of(interfaces.begin(), interfaces.end(), [&](const HidDeviceEntry* e) {
                       return e->interface_number == entry.interface_number;
                   });
        });
        if (same_device != devices.end()) {
            same_device->push_back(&entry);
        } else {
            devices.push_back({&entry});
        }
    }
    if (devices.size() == 1) {
        verdict.ours = devices.front().front();
    } else {
        for (const auto& interfaces : devices) verdict.rivals.push_back(interfaces.front()->path);
    }
    return verdict;
}
