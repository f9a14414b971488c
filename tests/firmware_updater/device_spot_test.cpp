// The one rule for knowing a device again: on its USB port where one is
// known, whatever its path and personality, else at its path.
#include <gtest/gtest.h>

#include "firmware_updater/device_spot.h"

namespace {

HidDeviceEntry listed_at(std::string path, std::string port) {
    HidDeviceEntry entry;
    entry.path = std::move(path);
    entry.port = std::move(port);
    return entry;
}

TEST(DeviceSpotTest, APortWhereKnownElseThePath) {
    struct Case {
        const char* name;
        DeviceSpot spot;
        HidDeviceEntry entry;
        bool holds;
    };
    const Case cases[]{
        {"same port, new path", {"/dev/hidraw1", "1-2"}, listed_at("/dev/hidraw4", "1-2"), true},
        {"same path, another port", {"/dev/hidraw1", "1-2"}, listed_at("/dev/hidraw1", "1-3"), false},
        {"same path, no port told now", {"/dev/hidraw1", "1-2"}, listed_at("/dev/hidraw1", ""), false},
        {"no port known, same path", {"/dev/hidraw1", ""}, listed_at("/dev/hidraw1", "1-2"), true},
        {"no port known, another path", {"/dev/hidraw1", ""}, listed_at("/dev/hidraw2", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.spot.holds(c.entry), c.holds);
    }
    EXPECT_EQ(DeviceSpot::of(listed_at("/dev/hidraw1", "1-2")), (DeviceSpot{"/dev/hidraw1", "1-2"}));
}

}  // namespace
