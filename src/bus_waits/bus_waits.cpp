// Waiting for a microphone to be plugged in or unplugged, between updates.

#include "bus_waits/bus_waits.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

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

std::optional<HidDeviceEntry> BusWaits::take_watched() {
    auto chosen = engine_->take_chosen();
    auto reopened = std::exchange(reopened_, std::nullopt);
    return chosen ? std::move(chosen) : std::move(reopened);
}

std::optional<DeviceSpot> BusWaits::handled_device() const {
    if (const auto& chosen = engine_->chosen()) return DeviceSpot::of(*chosen);
    if (reopened_) return DeviceSpot::of(*reopened_);
    return std::nullopt;
}

std::optional<std::vector<HidDeviceEntry>> BusWaits::list_ours() {
    if (auto listed = engine_->list_devices(); !listed) {
        if (!said_listing_failed_) {
            said_listing_failed_ = true;
            spdlog::warn("Listing the HID devices failed: {}; trying again", listed.error().display_text());
        }
        return std::nullopt;
    }
    std::vector<HidDeviceEntry> ours;
    for (const auto& entry : engine_->listed_entries()) {
        if (personality_of(entry)) ours.push_back(entry);
    }
    return ours;
}

bool BusWaits::pause_between_listings(BusWaitStop& stop) {
    if (stop.stopped()) return false;
    stop.pause(BUS_LISTING_INTERVAL);
    return !stop.stopped();
}

BusWaitEnd BusWaits::wait_for_arrival(BusWaitStop& stop) {
    engine_->close_device();
    take_watched();
    if (!bystanders_taken_) {
        // What is listed as the wait begins was there before: a bystander,
        // not the device the user is about to plug in.
        std::optional<std::vector<HidDeviceEntry>> listed;
        while (!(listed = list_ours())) {
            if (!pause_between_listings(stop)) return BusWaitEnd::Stopped;
        }
        passed_over_ = std::move(*listed);
        if (!pause_between_listings(stop)) return BusWaitEnd::Stopped;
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
            if (arrived) return BusWaitEnd::Happened;
        }
        if (!pause_between_listings(stop)) return BusWaitEnd::Stopped;
    }
}

void BusWaits::pass_over_listed() {
    passed_over_.clear();
    for (const auto& entry : engine_->listed_entries()) {
        if (personality_of(entry)) passed_over_.push_back(entry);
    }
    bystanders_taken_ = true;
}

std::expected<MicDeviceState, UpdaterError> BusWaits::open_arrived_device() {
    Clock& clock = engine_->clock();
    const auto began = clock.now();
    std::optional<UpdaterError> failure;
    for (;;) {
        DevicePaths bystanders;
        for (const auto& entry : engine_->listed_entries()) {
            if (listed_among(passed_over_, entry)) bystanders.insert(entry.path);
        }
        auto mic = engine_->find_mic_device(bystanders);
        if (mic) return MicDeviceState::Connected{*mic};
        failure = mic.error();
        if (failure->is<UpdaterError::NoMicDevice>()) {
            auto bootloader = engine_->find_isp_device(bystanders);
            if (bootloader) return MicDeviceState::ConnectedIsp{};
            if (bootloader.error().is<UpdaterError::NoIspDevice>()) return MicDeviceState::NotConnected{};
            failure = bootloader.error();
        }
        // A device whose node udev has yet to hand over, or a listing that
        // failed (it tells nothing), is tried again.
        for (;;) {
            if (clock.now() - began >= REENUMERATION_TIMEOUT) return std::unexpected(*failure);
            clock.sleep_for(REENUMERATION_POLL_INTERVAL);
            auto listed = engine_->list_devices();
            if (listed) break;
            failure = UpdaterError::HidApi{listed.error()};
        }
    }
}

BusWaitEnd BusWaits::wait_for_departure(BusWaitStop& stop) {
    engine_->close_device();
    std::optional<HidDeviceEntry> watched = take_watched();
    bystanders_taken_ = false;
    if (!watched) return BusWaitEnd::Happened;
    // The unit is known by its port wherever the system tells it, so it is
    // watched in either personality; elsewhere by the path it was handled at.
    // The spot follows the unit as it is watched.
    const auto on_its_port = [&](const HidDeviceEntry& e) { return DeviceSpot::of(*watched).holds(e); };
    // Whatever else is listed as the wait begins, or while the unit is still
    // listed, is a bystander for the next arrival wait; a unit that shows up
    // in the listing that finds this one gone is not: it was swapped in while
    // this one was unplugged.
    std::optional<std::vector<HidDeviceEntry>> listed;
    while (!(listed = list_ours())) {
        if (!pause_between_listings(stop)) return BusWaitEnd::Stopped;
    }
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
    const auto began = engine_->clock().now();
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
                return BusWaitEnd::Happened;
            } else if (on_port != listed->end()) {
                watched = *on_port;
                seen = true;
            } else if (engine_->clock().now() - began >= REENUMERATION_TIMEOUT) {
                return BusWaitEnd::Happened;
            }
            first = false;
        }
        if (!pause_between_listings(stop)) return BusWaitEnd::Stopped;
        listed = list_ours();
    }
}
