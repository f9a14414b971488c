// The USB port of a hidraw node, read from a sysfs tree the test makes the
// way the kernel lays it out: /sys/class/hidraw/hidrawN/device links to the
// HID device, whose uevent carries HID_PHYS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/device/usb_port.h"

namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> count{0};
        root_ = fs::temp_directory_path() / ("usb_port_sysfs_test_" + std::to_string(getpid()) + "_" +
                                             std::to_string(count++));
        fs::create_directories(root_ / "class/hidraw");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A HID device under a USB interface, and hidraw's node linking to it.
    // `uevent_phys`: the HID_PHYS line's value, or none for a uevent without one.
    void add_node(const std::string& node, const std::string& hid_device, std::optional<std::string> uevent_phys) {
        const fs::path device = root_ / "devices/pci0000:00/0000:00:14.0/usb1" / hid_device;
        fs::create_directories(device);
        std::ofstream uevent(device / "uevent");
        uevent << "DRIVER=hid-generic\nHID_ID=0003:00001209:00000001\nHID_NAME=Simulated\n";
        if (uevent_phys) uevent << "HID_PHYS=" << *uevent_phys << "\n";
        uevent << "HID_UNIQ=\nMODALIAS=hid:b0003g0001v00001209p00000001\n";
        fs::create_directories(root_ / "class/hidraw" / node);
        fs::create_directory_symlink(device, root_ / "class/hidraw" / node / "device");
    }
    std::optional<std::string> port_of(const std::string& hid_path) const {
        return platform::usb_port_of(hid_path, root_.string());
    }

    fs::path root_;
};

TEST_F(FakeSysfs, TheMicrophoneAndItsBootloaderOnOnePortShareIt) {
    // The microphone's two interfaces, then (after its reset) its bootloader
    // as a new HID device on the same port.
    add_node("hidraw0", "1-2:1.0/0003:1209:0001.0001", "usb-0000:00:14.0-2/input0");
    add_node("hidraw1", "1-2:1.1/0003:1209:0001.0002", "usb-0000:00:14.0-2/input1");
    add_node("hidraw2", "1-2:1.0/0003:0416:3F00.0003", "usb-0000:00:14.0-2/input0");
    EXPECT_EQ(port_of("/dev/hidraw0"), "usb-0000:00:14.0-2");
    EXPECT_EQ(port_of("/dev/hidraw1"), "usb-0000:00:14.0-2");
    EXPECT_EQ(port_of("/dev/hidraw2"), "usb-0000:00:14.0-2");
}

TEST_F(FakeSysfs, DevicesOnTwoPortsAndBehindAHubDiffer) {
    struct Case {
        const char* node;
        const char* hid_device;
        const char* phys;
        const char* port;
    };
    const Case cases[]{
        // Two microphones on two ports of the root hub.
        {"hidraw0", "1-2:1.0/0003:1209:0001.0001", "usb-0000:00:14.0-2/input0", "usb-0000:00:14.0-2"},
        {"hidraw1", "1-3:1.0/0003:1209:0001.0002", "usb-0000:00:14.0-3/input0", "usb-0000:00:14.0-3"},
        // Two more behind a hub on port 4: the hub's port chain tells them apart.
        {"hidraw2", "1-4.1:1.0/0003:1209:0001.0003", "usb-0000:00:14.0-4.1/input0", "usb-0000:00:14.0-4.1"},
        {"hidraw3", "1-4.2:1.2/0003:1209:0001.0004", "usb-0000:00:14.0-4.2/input2", "usb-0000:00:14.0-4.2"},
        // A chain of hubs; and a device whose driver leaves out the interface.
        {"hidraw4", "1-4.3.1:1.0/0003:1209:0001.0005", "usb-0000:00:14.0-4.3.1/input0", "usb-0000:00:14.0-4.3.1"},
        {"hidraw5", "1-5:1.0/0003:1209:0001.0006", "usb-0000:00:14.0-5", "usb-0000:00:14.0-5"},
    };
    for (const auto& c : cases) add_node(c.node, c.hid_device, c.phys);
    for (const auto& c : cases) EXPECT_EQ(port_of(std::string("/dev/") + c.node), c.port) << c.node;
}

TEST_F(FakeSysfs, NoPortWhereTheSystemTellsNone) {
    add_node("hidraw0", "1-2:1.0/0003:1209:0001.0001", std::nullopt);
    add_node("hidraw1", "1-3:1.0/0003:1209:0001.0002", "");
    add_node("hidraw2", "1-4:1.0/0003:1209:0001.0003", "usb-0000:00:14.0-4/input0");
    for (const char* path : {"/dev/hidraw0",  // no HID_PHYS
                             "/dev/hidraw1",  // an empty one
                             "/dev/hidraw9",  // gone
                             // Only hidraw's own node names are looked up.
                             "hidraw2", "/dev/hidraw", "/dev/hidraw2x", "/dev/hidraw2/../hidraw2",
                             "/dev/../dev/hidraw2", "/dev/input/hidraw2", "", "sim:mic:0"}) {
        EXPECT_EQ(port_of(path), std::nullopt) << path;
    }
    EXPECT_EQ(port_of("/dev/hidraw2"), "usb-0000:00:14.0-4");
}

}  // namespace
