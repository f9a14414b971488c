// Taking back the device a stopped departure wait forgot: the window is
// asked to update the device it shows while it waits for that device to
// leave.

#include <algorithm>

#include "bus_waits/bus_waits.h"

std::expected<MicDeviceState, UpdaterError> BusWaits::reopen_device(const DeviceSpot& spot) {
    engine_->close_device();
    // Whatever is found, this is the unit the next departure wait watches:
    // as last listed there until an open below records it as listed now.
    engine_->take_chosen();
    const auto& before = engine_->listed_entries();
    if (const auto known = std::find_if(before.begin(), before.end(), [&](const HidDeviceEntry& e) { return spot.holds(e); });
        known != before.end()) {
        reopened_ = *known;
    } else {
        HidDeviceEntry unit;
        unit.path = spot.path;
        unit.port = spot.port;
        reopened_ = std::move(unit);
    }
    if (auto listed = engine_->list_devices(); !listed) {
        return std::unexpected(UpdaterError::HidApi{listed.error()});
    }
    // The microphone first, else the bootloader, as the start-up search.
    for (const auto personality : {DevicePersonality::Microphone, DevicePersonality::Bootloader}) {
        for (const auto& entry : engine_->listed_entries()) {
            if (personality_of(entry) == personality && spot.holds(entry)) return engine_->open_device(entry);
        }
    }
    return MicDeviceState::NotConnected{};
}
