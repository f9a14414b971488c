#include "firmware_updater/listed_devices.h"

#include <algorithm>
#include <string>

#include "firmware_updater/firmware_updater.h"

std::vector<ListedDevice> matching_devices(const std::vector<HidDeviceEntry>& entries, std::uint16_t mic_vendor_id,
                                           std::uint16_t mic_product_id) {
    std::vector<ListedDevice> devices;
    // The serial of each device's first entry, for entries that tell no port.
    std::vector<std::wstring> serials;
    const auto same_device = [&](std::size_t i, const HidDeviceEntry& entry) {
        const ListedDevice& d = devices[i];
        if (d.path == entry.path) return true;
        if (!entry.port.empty() || !d.port.empty()) return d.port == entry.port;
        return d.version.value == entry.release_number && serials[i] == entry.serial_number;
    };
    const auto gather = [&](ListedDevice::Kind kind, std::uint16_t vendor_id, std::uint16_t product_id) {
        const std::size_t first_of_kind = devices.size();
        for (const HidDeviceEntry& entry : entries) {
            if (entry.vendor_id != vendor_id || entry.product_id != product_id) continue;
            bool seen = false;
            for (std::size_t i = first_of_kind; i < devices.size() && !seen; ++i) seen = same_device(i, entry);
            if (seen) continue;
            devices.push_back(ListedDevice{kind, entry.path, entry.port, FirmwareVersion{entry.release_number}});
            serials.push_back(entry.serial_number);
        }
    };
    gather(ListedDevice::Kind::Microphone, mic_vendor_id, mic_product_id);
    gather(ListedDevice::Kind::Bootloader, ISP_VENDOR_ID, ISP_PRODUCT_ID);
    return devices;
}

std::vector<ListedDevice> FirmwareUpdater::listed_devices() const {
    std::vector<ListedDevice> devices = matching_devices(hid_context_.devices(), MIC_VENDOR_ID, MIC_PRODUCT_ID);
    if (!last_handled_) return devices;
    // The device in hand goes first: on its port where one is known (its
    // path may have changed since), else at its path.
    const auto handled = std::find_if(devices.begin(), devices.end(), [&](const ListedDevice& d) {
        return last_handled_->port.empty() ? d.path == last_handled_->path : d.port == last_handled_->port;
    });
    if (handled != devices.end()) std::rotate(devices.begin(), handled, handled + 1);
    return devices;
}
