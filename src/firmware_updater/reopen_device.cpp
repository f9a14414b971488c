// Taking back the device a stopped departure wait forgot (see
// bus_wait_stop.h): the window is asked to update the device it shows while
// it waits for that device to leave.

#include <algorithm>
#include <utility>

#include "firmware_updater/firmware_updater.h"

std::optional<FirmwareUpdater::DeviceSpot> FirmwareUpdater::handled_device() const {
    if (!last_handled_) return std::nullopt;
    return DeviceSpot{last_handled_->path, last_handled_->port};
}

std::expected<MicDeviceState, UpdaterError> FirmwareUpdater::reopen_device(const DeviceSpot& spot) {
    forget_devices();
    // Known by its port wherever the system tells it, so it is found in
    // either personality; elsewhere at its path.
    const auto at_spot = [&](const HidDeviceEntry& e) {
        return spot.port.empty() ? e.path == spot.path : e.port == spot.port;
    };
    // Whatever is found, this is the unit the next departure wait watches:
    // as last listed there until an open below records it as listed now.
    const auto& before = hid_context_.devices();
    if (const auto known = std::find_if(before.begin(), before.end(), at_spot); known != before.end()) {
        last_handled_ = *known;
    } else {
        HidDeviceEntry unit;
        unit.path = spot.path;
        unit.port = spot.port;
        last_handled_ = std::move(unit);
    }
    if (auto refreshed = hid_context_.refresh(); !refreshed) {
        return std::unexpected(UpdaterError::HidApi{refreshed.error()});
    }
    for (const auto& entry : hid_context_.devices()) {
        if (entry.vendor_id == MIC_VENDOR_ID && entry.product_id == MIC_PRODUCT_ID && at_spot(entry)) {
            auto mic = open_mic(entry);
            if (!mic) return std::unexpected(mic.error());
            return MicDeviceState::Connected{*mic};
        }
    }
    for (const auto& entry : hid_context_.devices()) {
        if (entry.vendor_id == ISP_VENDOR_ID && entry.product_id == ISP_PRODUCT_ID && at_spot(entry)) {
            if (auto isp = open_isp(entry); !isp) return std::unexpected(isp.error());
            return MicDeviceState::ConnectedIsp{};
        }
    }
    return MicDeviceState::NotConnected{};
}
