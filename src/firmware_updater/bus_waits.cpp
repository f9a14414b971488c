// Waiting for a microphone to be plugged in or unplugged, between updates.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_updater.h"

void FirmwareUpdater::forget_devices() {
    mic_device_.reset();
    isp_device_.reset();
    mic_path_.clear();
    isp_path_.clear();
    mic_port_.clear();
    isp_port_.clear();
}

DevicePaths FirmwareUpdater::list_ours() {
    if (auto refreshed = hid_context_.refresh(); !refreshed) {
        if (!said_listing_failed_) {
            said_listing_failed_ = true;
            spdlog::warn("Listing the HID devices failed: {}; trying again", refreshed.error().display_text());
        }
        return {};
    }
    DevicePaths ours = listed_paths(MIC_VENDOR_ID, MIC_PRODUCT_ID);
    ours.merge(listed_paths(ISP_VENDOR_ID, ISP_PRODUCT_ID));
    return ours;
}

void FirmwareUpdater::pause_between_listings(HidChangeWatch& changes) {
    if (!changes.wait(BUS_LISTING_INTERVAL)) clock_->sleep_for(BUS_LISTING_INTERVAL);
}

void FirmwareUpdater::wait_for_arrival(HidChangeWatch& changes) {
    forget_devices();
    while (list_ours().empty()) pause_between_listings(changes);
}

std::expected<MicDeviceState, UpdaterError> FirmwareUpdater::open_arrived_device() {
    const auto began = clock_->now();
    for (;;) {
        auto mic = find_mic_device();
        if (mic) return MicDeviceState::Connected{*mic};
        UpdaterError failure = mic.error();
        if (failure.is<UpdaterError::NoMicDevice>()) {
            auto bootloader = find_isp_device();
            if (bootloader) return MicDeviceState::ConnectedIsp{};
            if (bootloader.error().is<UpdaterError::NoIspDevice>()) return MicDeviceState::NotConnected{};
            failure = bootloader.error();
        }
        if (clock_->now() - began >= REENUMERATION_TIMEOUT) return std::unexpected(failure);
        clock_->sleep_for(REENUMERATION_POLL_INTERVAL);
        if (auto refreshed = hid_context_.refresh(); !refreshed) {
            return std::unexpected(UpdaterError::HidApi{refreshed.error()});
        }
    }
}

void FirmwareUpdater::wait_for_departure(HidChangeWatch& changes) {
    DevicePaths watched;
    if (mic_device_) watched.insert(mic_path_);
    if (isp_device_) watched.insert(isp_path_);
    if (watched.empty()) watched = list_ours();
    forget_devices();
    const auto still_listed = [&] {
        const DevicePaths listed = list_ours();
        return std::any_of(watched.begin(), watched.end(), [&](const std::string& path) { return listed.contains(path); });
    };
    while (still_listed()) pause_between_listings(changes);
}
