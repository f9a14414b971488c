// Every microphone and bootloader on the bus, one per device: what the
// command line names when more than one is connected.
#include "firmware_updater/listed_devices.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

// Failures show the record's debug text rather than its bytes.
void PrintTo(const ListedDevice& device, std::ostream* out) { *out << fmt::format("{}", device); }

namespace {

// The microphone's IDs are handed to matching_devices by the caller. The bootloader's are not, so
// the ones in bootloader() below have to match what the function looks for by itself.
constexpr std::uint16_t MIC_VID = 0x1209;
constexpr std::uint16_t MIC_PID = 0x0001;

HidDeviceEntry mic(std::string path, std::string port, std::uint16_t release = 0x0104, std::wstring serial = {}) {
    HidDeviceEntry entry;
    entry.path = std::move(path);
    entry.vendor_id = MIC_VID;
    entry.product_id = MIC_PID;
    entry.release_number = release;
    entry.serial_number = std::move(serial);
    entry.port = std::move(port);
    return entry;
}

// Takes the entry by value and returns the changed copy, so that it can wrap mic() inside a table
// row.
HidDeviceEntry on_interface(HidDeviceEntry entry, int interface_number) {
    entry.interface_number = interface_number;
    return entry;
}

// Starts from a microphone entry and replaces the IDs, which alone make it a bootloader. The
// release 0x0100 has to agree with the version in listed_bootloader().
HidDeviceEntry bootloader(std::string path, std::string port) {
    HidDeviceEntry entry = mic(std::move(path), std::move(port), 0x0100);
    entry.vendor_id = 0x0416;
    entry.product_id = 0x3F00;
    return entry;
}

// A device with foreign IDs, which must not appear in a result even when it stands between two
// microphones.
HidDeviceEntry mouse(std::string path, std::string port) {
    HidDeviceEntry entry = mic(std::move(path), std::move(port));
    entry.vendor_id = 0x046D;
    entry.product_id = 0xC077;
    return entry;
}

// The default release is the same as in mic(), so a row names it only when the version matters to
// the case.
ListedDevice listed_mic(std::string path, std::string port, std::uint16_t release = 0x0104) {
    return {ListedDevice::Kind::Microphone, std::move(path), std::move(port), FirmwareVersion{release}};
}

ListedDevice listed_bootloader(std::string path, std::string port) {
    return {ListedDevice::Kind::Bootloader, std::move(path), std::move(port), FirmwareVersion{0x0100}};
}

struct ListingCase {
    const char* description;
    std::vector<HidDeviceEntry> entries;
    std::vector<ListedDevice> expected;
};

TEST(MatchingDevices, OneRecordPerDeviceMicrophonesFirstInListingOrder) {
    // The rows fix what makes two entries one device. Where ports are told, an equal port is
    // enough. Without one, the same path is enough, and so are equal release and serial on
    // different interfaces: S1 on interfaces 0 and 1 is one device, but S1 twice on interface 0 is
    // two. The Windows row has paths that differ in the collection and in the last digits before
    // the hash sign. In merged rows the record keeps the path of the entry listed first.
    const std::vector<ListingCase> cases = {
        {"nothing of ours", {mouse("m", "1-9")}, {}},
        {"two microphones on two ports",
         {mic("a", "1-2"), mouse("m", "1-9"), mic("b", "1-3", 0x0106)},
         {listed_mic("a", "1-2"), listed_mic("b", "1-3", 0x0106)}},
        {"one microphone's two interfaces on one port", {mic("a0", "1-2"), mic("a1", "1-2")}, {listed_mic("a0", "1-2")}},
        {"one path listed twice (two collections)", {mic("a", ""), mic("a", "")}, {listed_mic("a", "")}},
        {"no port told: one device's two interfaces (same release and serial) are one device",
         {on_interface(mic("a0", "", 0x0104, L"S1"), 0), on_interface(mic("a1", "", 0x0104, L"S1"), 1)},
         {listed_mic("a0", "")}},
        {"no port told: two alike on the same interface are two devices",
         {on_interface(mic("a", "", 0x0104, L"S1"), 0), on_interface(mic("b", "", 0x0104, L"S1"), 0)},
         {listed_mic("a", ""), listed_mic("b", "")}},
        {"Windows collections of one interface are one device",
         {mic(R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b&0&0000#{4d1e55b2})", ""),
          mic(R"(\\?\hid#vid_1209&pid_0001&col02#7&1a2b&0&0001#{4d1e55b2})", "")},
         {listed_mic(R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b&0&0000#{4d1e55b2})", "")}},
        {"no port told: another serial is another device",
         {mic("a", "", 0x0104, L"S1"), mic("b", "", 0x0104, L"S2")},
         {listed_mic("a", ""), listed_mic("b", "")}},
        {"a port told for one only: two devices", {mic("a", "1-2"), mic("b", "")}, {listed_mic("a", "1-2"), listed_mic("b", "")}},
        {"bootloaders after microphones, whatever the listing order",
         {bootloader("i", "1-4"), mic("a", "1-2"), bootloader("j", "1-5")},
         {listed_mic("a", "1-2"), listed_bootloader("i", "1-4"), listed_bootloader("j", "1-5")}},
        {"a microphone and a bootloader on one port are two kinds, both listed",
         {mic("a", "1-2"), bootloader("i", "1-2")},
         {listed_mic("a", "1-2"), listed_bootloader("i", "1-2")}},
    };
    for (const ListingCase& row : cases) {
        SCOPED_TRACE(row.description);
        // Compares whole vectors, so order, kind, path, port and version all count.
        EXPECT_EQ(matching_devices(row.entries, MIC_VID, MIC_PID), row.expected);
    }
}

using ListedDevices = EngineTest;

// The device the search opened comes first, wherever the system lists it.
TEST_F(ListedDevices, TheOneTheSearchOpenedComesFirstAndTheOthersFollow) {
    auto first = microphone_at(0x0104);
    first.port = "1-2";
    hidsim::plug_in(first);
    auto second = microphone_at(0x0106);
    second.port = "1-3";
    // Puts the later microphone at the head of the listing, so the order of plugging in and the
    // order of listing disagree.
    hidsim::plug_in_another(second, hidsim::ListedPosition::First);
    auto bootloader_config = microphone_at(0x0100);
    bootloader_config.starts_as = hidsim::Personality::Bootloader;
    bootloader_config.port = "1-4";
    hidsim::plug_in_another(bootloader_config);
    // Calls create directly because the bus is already set up; make_updater would plug in a device
    // of its own.
    auto created = FirmwareUpdater::create(sink, clock);
    ASSERT_TRUE(created.has_value());
    FirmwareUpdater& updater = *created;

    // The search has to run first, since the order checked below depends on which device it
    // opened.
    ASSERT_TRUE(updater.find_mic_device().has_value());
    const std::vector<ListedDevice> devices = updater.listed_devices();
    ASSERT_EQ(devices.size(), 3u);
    // The search takes the first microphone listed: the one plugged in listed first.
    EXPECT_EQ(devices[0].port, "1-3");
    EXPECT_EQ(devices[0].version, FirmwareVersion{0x0106});
    // The microphone that was not opened follows, and the bootloader comes last, as in the table
    // above.
    EXPECT_EQ(devices[1].port, "1-2");
    EXPECT_EQ(devices[2].kind, ListedDevice::Kind::Bootloader);
    EXPECT_EQ(devices[2].port, "1-4");
}

}  // namespace
