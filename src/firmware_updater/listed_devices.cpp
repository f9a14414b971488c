#include "firmware_updater/listed_devices.h"

#include <algorithm>
#include <string>

#include "firmware_updater/device_spot.h"
#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/reset_device_watch.h"

std::vector<ListedDevice> matching_devices(const std::vector<HidDeviceEntry>& entries, std::uint16_t mic_vendor_id,
                                           std::uint16_t mic_product_id) {
    std::vector<ListedDevice> devices;
    // The entries taken as each device so far: one rule decides, the one the
    // update uses to tell rivals from one device's collections.
    std::vector<std::vector<const HidDeviceEntry*>> entries_of;
    const auto gather = [&](ListedDevice::Kind kind, std::uint16_t vendor_id, std::uint16_t product_id) {
        const std::size_t first_of_kind = devices.size();
        for (const HidDeviceEntry& entry : entries) {
            if (entry.vendor_id != vendor_id || entry.product_id != product_id) continue;
            const auto device = std::find_if(entries_of.begin() + static_cast<std::ptrdiff_t>(first_of_kind),
                                             entries_of.end(),
                                             [&](const auto& known) { return same_device(known, entry); });
            if (device != entries_of.end()) {
                device->push_back(&entry);
                continue;
            }
            devices.push_back(ListedDevice{kind, entry.path, entry.port, FirmwareVersion{entry.release_number}});
            entries_of.push_back({&entry});
        }
    };
    gather(ListedDevice::Kind::Microphone, mic_vendor_id, mic_product_id);
    gather(ListedDevice::Kind::Bootloader, ISP_VENDOR_ID, ISP_PRODUCT_ID);
    return devices;
}

std::vector<ListedDevice> FirmwareUpdater::listed_devices() const {
    std::vector<ListedDevice> devices = matching_devices(hid_context_.devices(), MIC_VENDOR_ID, MIC_PRODUCT_ID);
    if (!chosen_) return devices;
    // The device in hand goes first: on its port where one is known (its
    // path may have changed since), else at its path.
    const DeviceSpot spot = DeviceSpot::of(*chosen_);
    const auto handled = std::find_if(devices.begin(), devices.end(),
                                      [&](const ListedDevice& d) { return spot.holds(d.path, d.port); });
    if (handled != devices.end()) std::rotate(devices.begin(), handled, handled + 1);
    return devices;
}
