// Waiting for a microphone to be plugged in or unplugged, between updates.
// Bystanders (another product's bootloader on the bench, a reference
// microphone left plugged in) are neither taken as the next device nor
// waited for.

#include <algorithm>
#include <utility>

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

void FirmwareUpdater::remember_handled(const HidDeviceEntry& entry) {
    last_handled_ = HandledDevice{entry.path, entry.port};
}

std::optional<std::vector<HidDeviceEntry>> FirmwareUpdater::list_ours() {
    if (auto refreshed = hid_context_.refresh(); !refreshed) {
        if (!said_listing_failed_) {
            said_listing_failed_ = true;
            spdlog::warn("Listing the HID devices failed: {}; trying again", refreshed.error().display_text());
        }
        return std::nullopt;
    }
    std::vector<HidDeviceEntry> ours;
    for (const auto& entry : hid_context_.devices()) {
        const bool microphone = entry.vendor_id == MIC_VENDOR_ID && entry.product_id == MIC_PRODUCT_ID;
        const bool bootloader = entry.vendor_id == ISP_VENDOR_ID && entry.product_id == ISP_PRODUCT_ID;
        if (microphone || bootloader) ours.push_back(entry);
    }
    return ours;
}

void FirmwareUpdater::pause_between_listings(HidChangeWatch& changes) {
    if (!changes.wait(BUS_LISTING_INTERVAL)) clock_->sleep_for(BUS_LISTING_INTERVAL);
}

void FirmwareUpdater::wait_for_arrival(HidChangeWatch& changes) {
    forget_devices();
    last_handled_.reset();
    // What is listed as the wait begins was there before: a bystander, not
    // the device the user is about to plug in.
    std::optional<std::vector<HidDeviceEntry>> listed;
    while (!(listed = list_ours())) pause_between_listings(changes);
    passed_over_.clear();
    for (const auto& entry : *listed) passed_over_.insert(entry.path);

    for (;;) {
        pause_between_listings(changes);
        listed = list_ours();
        if (!listed) continue;
        // One that has gone frees its path, which the system may give to the
        // next device plugged in (hidraw numbers are reused).
        std::erase_if(passed_over_, [&](const std::string& path) {
            return std::none_of(listed->begin(), listed->end(), [&](const HidDeviceEntry& e) { return e.path == path; });
        });
        const bool arrived = std::any_of(listed->begin(), listed->end(),
                                         [&](const HidDeviceEntry& e) { return !passed_over_.contains(e.path); });
        if (arrived) return;
    }
}

std::expected<MicDeviceState, UpdaterError> FirmwareUpdater::open_arrived_device() {
    const auto began = clock_->now();
    for (;;) {
        auto mic = find_mic_device(passed_over_);
        if (mic) return MicDeviceState::Connected{*mic};
        UpdaterError failure = mic.error();
        if (failure.is<UpdaterError::NoMicDevice>()) {
            auto bootloader = find_isp_device(passed_over_);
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
    forget_devices();
    const std::optional<HandledDevice> watched = std::exchange(last_handled_, std::nullopt);
    if (!watched) return;
    // The unit is known by its port wherever the system tells it, so it is
    // watched in either personality; elsewhere by the path it was handled at.
    const auto is_watched = [&](const HidDeviceEntry& e) {
        return watched->port.empty() ? e.path == watched->path : e.port == watched->port;
    };
    // A unit not listed as the wait begins may still be in a reset (its
    // update ended without it coming back): one that shows up on its port
    // within the bounded wait for a reset is the same unit, and must leave
    // again before the next is taken.
    const auto began = clock_->now();
    bool seen = false;
    for (;;) {
        // A listing that fails tells nothing: the unit may still be there.
        if (const auto listed = list_ours()) {
            if (std::any_of(listed->begin(), listed->end(), is_watched)) {
                seen = true;
            } else if (seen || clock_->now() - began >= REENUMERATION_TIMEOUT) {
                return;
            }
        }
        pause_between_listings(changes);
    }
}
