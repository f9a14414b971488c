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

void FirmwareUpdater::remember_handled(const HidDeviceEntry& entry) { last_handled_ = entry; }

namespace {

// The same entry of the same device: where hidraw reuses a freed number, or a
// unit is swapped for the next on one port, the path alone is not enough.
bool same_entry(const HidDeviceEntry& a, const HidDeviceEntry& b) {
    return a.path == b.path && a.vendor_id == b.vendor_id && a.product_id == b.product_id &&
           a.release_number == b.release_number && a.serial_number == b.serial_number;
}

bool listed_among(const std::vector<HidDeviceEntry>& listed, const HidDeviceEntry& entry) {
    return std::any_of(listed.begin(), listed.end(), [&](const HidDeviceEntry& e) { return same_entry(e, entry); });
}

}  // namespace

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
    if (!bystanders_taken_) {
        // What is listed as the wait begins was there before: a bystander,
        // not the device the user is about to plug in.
        std::optional<std::vector<HidDeviceEntry>> listed;
        while (!(listed = list_ours())) pause_between_listings(changes);
        passed_over_ = std::move(*listed);
        pause_between_listings(changes);
    }
    // Taken when the departure wait began: a unit plugged in while the last
    // one was being unplugged is no bystander, and is looked for at once.
    bystanders_taken_ = false;
    for (;;) {
        if (const auto listed = list_ours()) {
            // One that has gone frees its path, which the system may give to
            // the next device plugged in (hidraw numbers are reused).
            std::erase_if(passed_over_, [&](const HidDeviceEntry& bystander) { return !listed_among(*listed, bystander); });
            const bool arrived = std::any_of(listed->begin(), listed->end(), [&](const HidDeviceEntry& e) {
                return !listed_among(passed_over_, e);
            });
            if (arrived) return;
        }
        pause_between_listings(changes);
    }
}

std::expected<MicDeviceState, UpdaterError> FirmwareUpdater::open_arrived_device() {
    const auto began = clock_->now();
    std::optional<UpdaterError> failure;
    for (;;) {
        DevicePaths bystanders;
        for (const auto& entry : hid_context_.devices()) {
            if (listed_among(passed_over_, entry)) bystanders.insert(entry.path);
        }
        auto mic = find_mic_device(bystanders);
        if (mic) return MicDeviceState::Connected{*mic};
        failure = mic.error();
        if (failure->is<UpdaterError::NoMicDevice>()) {
            auto bootloader = find_isp_device(bystanders);
            if (bootloader) return MicDeviceState::ConnectedIsp{};
            if (bootloader.error().is<UpdaterError::NoIspDevice>()) return MicDeviceState::NotConnected{};
            failure = bootloader.error();
        }
        // A device whose node udev has yet to hand over, or a listing that
        // failed (it tells nothing), is tried again.
        for (;;) {
            if (clock_->now() - began >= REENUMERATION_TIMEOUT) return std::unexpected(*failure);
            clock_->sleep_for(REENUMERATION_POLL_INTERVAL);
            auto refreshed = hid_context_.refresh();
            if (refreshed) break;
            failure = UpdaterError::HidApi{refreshed.error()};
        }
    }
}

void FirmwareUpdater::wait_for_departure(HidChangeWatch& changes) {
    forget_devices();
    std::optional<HidDeviceEntry> watched = std::exchange(last_handled_, std::nullopt);
    bystanders_taken_ = false;
    if (!watched) return;
    // The unit is known by its port wherever the system tells it, so it is
    // watched in either personality; elsewhere by the path it was handled at.
    const auto on_its_port = [&](const HidDeviceEntry& e) {
        return watched->port.empty() ? e.path == watched->path : e.port == watched->port;
    };
    // Whatever else is listed as the wait begins, or while the unit is still
    // listed, is a bystander for the next arrival wait; a unit that shows up
    // in the listing that finds this one gone is not: it was swapped in while
    // this one was unplugged.
    std::optional<std::vector<HidDeviceEntry>> listed;
    while (!(listed = list_ours())) pause_between_listings(changes);
    passed_over_.clear();
    for (const auto& entry : *listed) {
        if (!on_its_port(entry)) passed_over_.push_back(entry);
    }
    bystanders_taken_ = true;

    // A unit not listed as the wait begins may still be in a reset (its
    // update ended without it coming back): one that shows up on its port
    // within the bounded wait for a reset is the same unit, and must leave
    // again before the next is taken. A unit listed is watched as listed: a
    // new path or other IDs on its port are the next unit, plugged in after
    // it left.
    const auto began = clock_->now();
    bool seen = false;
    bool first = true;
    for (;;) {
        // A listing that fails tells nothing: the unit may still be there.
        if (listed) {
            const auto on_port = std::find_if(listed->begin(), listed->end(), on_its_port);
            if (listed_among(*listed, *watched)) {
                seen = true;
                // Plugged in while the unit is still there: a bystander too.
                for (const auto& entry : *listed) {
                    if (!on_its_port(entry) && !listed_among(passed_over_, entry)) passed_over_.push_back(entry);
                }
            } else if (seen || (first && on_port != listed->end())) {
                return;
            } else if (on_port != listed->end()) {
                watched = *on_port;
                seen = true;
            } else if (clock_->now() - began >= REENUMERATION_TIMEOUT) {
                return;
            }
            first = false;
        }
        pause_between_listings(changes);
        listed = list_ours();
    }
}
