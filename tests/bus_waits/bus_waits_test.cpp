// The station's waits between units, where the system sends no device
// notices, on a bus as unkind as a real one: paths numbered as Linux
// numbers hidraw nodes, units swapped between two listings, ports told or
// not as each case says.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus_waits/bus_waits.h"
#include "engine_fixture.h"
#include "firmware_updater/firmware_image.h"

namespace {

using namespace std::chrono_literals;
using hidsim::Personality;

constexpr int OURS = 0;

bool holds_the_image(int device) {
    const auto flash = hidsim::flash(device);
    return std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

using StationWaits = EngineTest;

struct SwapCase {
    const char* name;
    hidsim::PathStyle paths;
    std::optional<std::string> first_port;
    std::optional<std::string> next_port;
};

TEST_F(StationWaits, AStationUpdatesAUnitSwappedForTheNextBetweenTwoListings) {
    using hidsim::PathStyle;
    const SwapCase cases[]{
        {"one port", PathStyle::Fixed, "1-2", "1-2"},
        {"two ports", PathStyle::Fixed, "1-2", "1-3"},
        {"one port, hidraw numbers", PathStyle::Hidraw, "1-2", "1-2"},
        {"two ports, hidraw numbers", PathStyle::Hidraw, "1-2", "1-3"},
        {"no port, hidraw numbers", PathStyle::Hidraw, "", ""},
        {"no port", PathStyle::Fixed, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.paths = c.paths});
        auto first = microphone_at(0x0104);
        first.port = c.first_port;
        auto updater = make_updater(first);
        BusWaits waits(updater);
        auto next = microphone_at(0x0104);
        next.port = c.next_port;
        const int next_unit = hidsim::plug_in_another(next);
        hidsim::arrive_at({.after = 24h}, next_unit);
        BusWaitStop never_stopped(no_hid_change_watch(), clock);

        // As the station runs: the start-up search, the update, the wait for the unplug.
        ASSERT_TRUE(updater.find_mic_device().has_value());
        ASSERT_TRUE(updater.update_firmware().has_value());
        // Swapped within half a listing interval of the departure wait's start.
        hidsim::leave_at({.after = BUS_LISTING_INTERVAL / 2 - 100ms}, OURS);
        hidsim::arrive_at({.after = BUS_LISTING_INTERVAL / 2 - 100ms}, next_unit);
        EXPECT_EQ(waits.wait_for_departure(never_stopped), BusWaitEnd::Happened);
        EXPECT_EQ(waits.wait_for_arrival(never_stopped), BusWaitEnd::Happened);
        const auto arrived = waits.open_arrived_device();
        ASSERT_TRUE(arrived.has_value()) << fmt::format("{}", arrived.error());
        ASSERT_TRUE(std::holds_alternative<MicDeviceState::Connected>(arrived->value));
        auto result = updater.update_firmware();
        ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
        EXPECT_TRUE(holds_the_image(next_unit));
        EXPECT_EQ(hidsim::writes_to(Personality::Microphone, OURS).size(), 1u);
    }
}

// A stop is a result like any other: a wait stopped before it began or
// between two listings returns Stopped, and the departure wait that was
// stopped has forgotten its unit, which reopen_device takes back.
TEST_F(StationWaits, AStoppedWaitSaysSoAndReopeningTakesBackTheUnit) {
    auto updater = make_updater(microphone_at(0x0104));
    BusWaits waits(updater);
    ASSERT_TRUE(updater.find_mic_device().has_value());
    const auto spot = waits.handled_device();
    ASSERT_TRUE(spot.has_value());

    BusWaitStop stop(no_hid_change_watch());
    stop.stop();
    EXPECT_EQ(waits.wait_for_departure(stop), BusWaitEnd::Stopped);
    EXPECT_FALSE(updater.has_mic_device()) << "a wait closes the device in hand";
    EXPECT_EQ(waits.handled_device(), std::nullopt);

    const auto there = waits.reopen_device(*spot);
    ASSERT_TRUE(there.has_value()) << fmt::format("{}", there.error());
    EXPECT_EQ(*there, (MicDeviceState{MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0104}}}}));
    EXPECT_TRUE(updater.has_mic_device());
    EXPECT_EQ(waits.handled_device(), spot);

    // Unplugged during the departure wait, never stopped, which sees it go.
    hidsim::leave_at({.after = BUS_LISTING_INTERVAL / 2}, OURS);
    BusWaitStop never_stopped(no_hid_change_watch(), clock);
    EXPECT_EQ(waits.wait_for_departure(never_stopped), BusWaitEnd::Happened);
    EXPECT_EQ(waits.reopen_device(*spot), (std::expected<MicDeviceState, UpdaterError>{MicDeviceState::NotConnected{}}));
    // Nothing comes: only the stop ends the wait for the next.
    EXPECT_EQ(waits.wait_for_arrival(stop), BusWaitEnd::Stopped);
}

}  // namespace

namespace {

// Notices, each as soon as it is waited for; after `before_stop` of them the
// wait is stopped. Bounds a wait that would otherwise go on for ever.
class NoticesThenStop final : public HidChangeWatch {
public:
    explicit NoticesThenStop(int before_stop) : before_stop_(before_stop) {}
    bool wait(std::chrono::milliseconds) override {
        if (++seen_ >= before_stop_ && stop != nullptr) stop->stop();
        hidsim::advance(100ms);
        return true;
    }
    BusWaitStop* stop = nullptr;

private:
    int before_stop_;
    int seen_ = 0;
};

struct PlugInCase {
    const char* name;
    bool bystander;                       // another product's bootloader on the bench all along
    std::optional<std::uint16_t> plugged;  // a microphone plugged in after the search, at this release
    BusWaitEnd end;
};

// The search found nothing of ours; a microphone plugged in before the wait
// lists for the first time is what the wait is for, while a bystander listed
// for the search stays passed over.
TEST_F(StationWaits, WhatTheSearchListedIsPassedOverAndNothingPluggedInSince) {
    const PlugInCase cases[]{
        {"a microphone", false, 0x0104, BusWaitEnd::Happened},
        {"a microphone beside a bystander", true, 0x0104, BusWaitEnd::Happened},
        {"only the bystander", true, std::nullopt, BusWaitEnd::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        auto updater = make_updater(microphone_at(0x0104));
        hidsim::unplug(OURS);
        const int bystander = c.bystander ? hidsim::plug_in_another(other_products_bootloader()) : -1;
        // The search's listing, as the worker makes it at start-up.
        ASSERT_TRUE(updater.list_devices().has_value());
        BusWaits waits(updater);
        waits.pass_over_listed();
        if (c.plugged) hidsim::plug_in_another(microphone_at(*c.plugged));

        NoticesThenStop notices(5);
        BusWaitStop stop(notices, clock);
        notices.stop = &stop;
        ASSERT_EQ(waits.wait_for_arrival(stop), c.end);
        if (c.end != BusWaitEnd::Happened) continue;
        const auto arrived = waits.open_arrived_device();
        ASSERT_TRUE(arrived.has_value()) << fmt::format("{}", arrived.error());
        EXPECT_EQ(*arrived, (MicDeviceState{MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{*c.plugged}}}}));
        if (bystander >= 0) {
            EXPECT_TRUE(hidsim::writes_to(Personality::Bootloader, bystander).empty());
        }
    }
}

}  // namespace
