#include "firmware_updater/reset_device_watch.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// A Windows collection's path less what tells it from the other collections
// of its interface: the `&ColNN` of its hardware ID and the last part of its
// instance ID. Empty for any other path.
std::string interface_of_collection(const std::string& path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto col = lower.find("&col");
    if (col == std::string::npos || col + 6 > lower.size() || !std::isxdigit(static_cast<unsigned char>(lower[col + 4])) ||
        !std::isxdigit(static_cast<unsigned char>(lower[col + 5]))) {
        return {};
    }
    lower.erase(col, 6);
    const auto instance = lower.find('#', col);
    if (instance == std::string::npos) return lower;
    const auto instance_end = lower.find('#', instance + 1);
    const auto last_part = lower.rfind('&', instance_end == std::string::npos ? std::string::npos : instance_end - 1);
    if (last_part != std::string::npos && last_part > instance) {
        lower.erase(last_part, (instance_end == std::string::npos ? lower.size() : instance_end) - last_part);
    }
    return lower;
}

}  // namespace

bool same_device(const std::vector<const HidDeviceEntry*>& known, const HidDeviceEntry& entry) {
    const HidDeviceEntry& first = *known.front();
    const auto one_path = [&](const HidDeviceEntry* e) {
        if (e->path == entry.path) return true;
        const std::string interface = interface_of_collection(e->path);
        return !interface.empty() && interface == interface_of_collection(entry.path);
    };
    if (std::any_of(known.begin(), known.end(), one_path)) return true;
    if (!first.port.empty() && first.port == entry.port) return true;
    return first.vendor_id == entry.vendor_id && first.product_id == entry.product_id &&
           first.release_number == entry.release_number && first.serial_number == entry.serial_number &&
           std::none_of(known.begin(), known.end(),
                        [&](const HidDeviceEntry* e) { return e->interface_number == entry.interface_number; });
}

ResetDeviceWatch::ResetDeviceWatch(std::string port, std::string leaving_path, Ids leaving, Ids coming)
    : port_(std::move(port)), leaving_path_(std::move(leaving_path)), leaving_(leaving), coming_(coming) {}

bool ResetDeviceWatch::looked_for(const HidDeviceEntry& entry) const {
    return entry.vendor_id == coming_.vendor_id && entry.product_id == coming_.product_id;
}

void ResetDeviceWatch::observe(const std::vector<HidDeviceEntry>& listed) {
    if (listed.empty()) return;
    const auto ours_listed = std::any_of(listed.begin(), listed.end(), [&](const HidDeviceEntry& e) {
        return e.path == leaving_path_ && e.vendor_id == leaving_.vendor_id && e.product_id == leaving_.product_id;
    });
    if (!left_ && ours_listed) {
        for (const auto& entry : listed) {
            if (looked_for(entry)) others_.insert(entry.path);
        }
        return;
    }
    left_ = true;
    // A path that has gone may come back for another device (Linux reuses
    // hidraw numbers): whatever appears there now appeared after ours left.
    std::erase_if(others_, [&](const std::string& path) {
        return std::none_of(listed.begin(), listed.end(), [&](const HidDeviceEntry& e) { return e.path == path; });
    });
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

    // Where a port is unknown: what appeared after ours left, however many
    // entries one device is listed as.
    std::vector<std::vector<const HidDeviceEntry*>> devices;
    for (const auto& entry : listed) {
        if (!looked_for(entry) || others_.contains(entry.path)) continue;
        if (!port_.empty() && !entry.port.empty()) continue;  // on another port
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const auto& entries) { return same_device(entries, entry); });
        if (found != devices.end()) {
            found->push_back(&entry);
        } else {
            devices.push_back({&entry});
        }
    }
    if (devices.size() == 1) {
        verdict.ours = devices.front().front();
    } else {
        for (const auto& entries : devices) verdict.rivals.push_back(entries.front()->path);
    }
    return verdict;
}
