// Creating the updater and finding the microphone or its bootloader.
#include "engine_fixture.h"

#include <optional>

namespace {

using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::Personality;

using Discovery = EngineTest;

// Creating the updater needs no device: create succeeds on an empty bus, and the absence shows
// only when a search is made, with a different error for each personality.
TEST_F(Discovery, EmptyBusFindsNeitherPersonalityAndOpensNothing) {
    auto updater = FirmwareUpdater::create(sink, clock);
    ASSERT_TRUE(updater.has_value());
    EXPECT_EQ(updater->find_mic_device().error(), UpdaterError{E::NoMicDevice{}});
    EXPECT_EQ(updater->find_isp_device().error(), UpdaterError{E::NoIspDevice{}});
    EXPECT_EQ(hidsim::open_handle_count(), 0);
}

// Plugging in a device and creating the updater does not open anything; that waits for a find
// call. The version checked here is 0x0107 although the device reports 0x0104, so it is the
// updater's own value and not one read from the bus.
TEST_F(Discovery, NewUpdaterStartsWithItsFieldsAtTheirInitialValues) {
    auto updater = make_updater(microphone_at(0x0104));
    EXPECT_FALSE(updater.has_mic_device());
    EXPECT_FALSE(updater.has_isp_device());
    EXPECT_EQ(updater.packet_number(), 1u);
    EXPECT_EQ(updater.firmware_version(), FirmwareVersion{0x0107});
    EXPECT_TRUE(hidsim::library_initialised());
}

// The mouse is on the bus to show that the search goes by identity: the version found must be the
// microphone's, and one open handle means the mouse was not left open.
TEST_F(Discovery, FindsTheMicrophoneWithItsReleaseNumberAndKeepsItOpen) {
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    auto updater = make_updater(microphone_at(0x0104));
    auto found = updater.find_mic_device();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, FirmwareVersion{0x0104});
    EXPECT_TRUE(updater.has_mic_device());
    EXPECT_FALSE(updater.has_isp_device());
    EXPECT_EQ(hidsim::open_handle_count(), 1);
    // No other personality is looked for, and the cached list is used.
    EXPECT_EQ(updater.find_isp_device().error(), UpdaterError{E::NoIspDevice{}});
    // One enumeration covers creation and both searches. A search that listed the bus again would
    // raise this count.
    EXPECT_EQ(hidsim::enumeration_count(), 1);
}

// The second search opens the device anew and puts that handle in the slot. A count of 2 here
// would mean that the replaced handle had leaked.
TEST_F(Discovery, FindingTwiceClosesTheFirstHandle) {
    auto updater = make_updater(microphone_at(0x0104));
    ASSERT_TRUE(updater.find_mic_device().has_value());
    auto again = updater.find_mic_device();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->version, FirmwareVersion{0x0104});
    EXPECT_EQ(hidsim::open_handle_count(), 1);
}

TEST_F(Discovery, OnlyTheFirstOfTwoMatchingEntriesIsTried) {
    auto config = microphone_at(0x0104);
    // Two interfaces make one microphone appear as two entries in the listing, both matching the
    // search.
    config.mic_interface_count = 2;
    auto updater = make_updater(config);
    // The first entry cannot be opened; the second could be, but is not tried.
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Microphone, .at = 0});
    EXPECT_EQ(updater.find_mic_device().error(),
              UpdaterError{E::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)}});
    EXPECT_FALSE(updater.has_mic_device());
    EXPECT_EQ(hidsim::open_handle_count(), 0);
}

// The new handle must be open before the old one is given up; otherwise a failed open would leave
// the updater with no microphone.
TEST_F(Discovery, OpenFailureKeepsTheSlotAsItWas) {
    auto updater = make_updater(microphone_at(0x0104));
    ASSERT_TRUE(updater.find_mic_device().has_value());
    // Opens are counted from 0, so at = 1 lets the search above succeed and fails the next one.
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Microphone, .at = 1});
    EXPECT_EQ(updater.find_mic_device().error(),
              UpdaterError{E::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)}});
    EXPECT_TRUE(updater.has_mic_device());
    EXPECT_EQ(hidsim::open_handle_count(), 1);
}

// The two slots are filled independently. Finding the bootloader does not move the packet counter
// either, since no answered command has been exchanged yet.
TEST_F(Discovery, FindsTheBootloaderWithoutTouchingTheMicrophoneSlot) {
    auto updater = make_updater(bootloader_only());
    EXPECT_EQ(updater.find_mic_device().error(), UpdaterError{E::NoMicDevice{}});
    ASSERT_TRUE(updater.find_isp_device().has_value());
    EXPECT_TRUE(updater.has_isp_device());
    EXPECT_FALSE(updater.has_mic_device());
    EXPECT_EQ(updater.packet_number(), 1u);
}

// A device that is listed but cannot be opened gives HidApi with OpenDevice, not NoIspDevice,
// which stands for a search that matched nothing.
TEST_F(Discovery, BootloaderOpenFailureIsAHidError) {
    auto updater = make_updater(bootloader_only());
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Bootloader, .at = 0});
    EXPECT_EQ(updater.find_isp_device().error(),
              UpdaterError{E::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)}});
    EXPECT_FALSE(updater.has_isp_device());
}

// Only one updater at a time may hold hidapi in a process. The first must stay alive through this
// test, because its destruction would let the second creation succeed.
TEST_F(Discovery, SecondUpdaterInTheProcessFailsWithInitialization) {
    auto first = make_updater(microphone_at(0x0104));
    auto second = FirmwareUpdater::create(sink, clock);
    ASSERT_FALSE(second.has_value());
    const auto* hid = second.error().get_if<E::HidApi>();
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->error.kind, HidAccessError::Kind::Initialization);
    EXPECT_EQ(hid->error.display_text(), "Failed to initialize hidapi (maybe initialized before?)");
    // The first one is unharmed.
    EXPECT_TRUE(first.find_mic_device().has_value());
}

TEST_F(Discovery, HidInitFailureLeavesNothingInitialised) {
    hidsim::plug_in(microphone_at(0x0104));
    // The fault has to be in place before create, which is where hidapi is initialised.
    hidsim::inject({.kind = FaultKind::InitFailure});
    auto failed = FirmwareUpdater::create(sink, clock);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), UpdaterError{E::HidApi{HidAccessError::of(HidAccessError::Kind::Initialization)}});
    EXPECT_FALSE(hidsim::library_initialised());
    // The process-wide flag was cleared: a later attempt may initialise.
    EXPECT_TRUE(FirmwareUpdater::create(sink, clock).has_value());
}

// The inner block ends the updater's life before the checks. The last line proves that the
// process-wide claim was given back too, as a new updater can be created.
TEST_F(Discovery, DestroyingTheUpdaterClosesHandlesAndShutsHidapiDown) {
    {
        auto updater = make_updater(microphone_at(0x0104));
        ASSERT_TRUE(updater.find_mic_device().has_value());
        EXPECT_EQ(hidsim::open_handle_count(), 1);
    }
    EXPECT_EQ(hidsim::open_handle_count(), 0);
    EXPECT_FALSE(hidsim::library_initialised());
    EXPECT_TRUE(FirmwareUpdater::create(sink, clock).has_value());
}

TEST_F(Discovery, MovedUpdaterKeepsHidapiInitialisedUntilTheLastOwnerGoes) {
    // An optional lets the new owner outlive the block below and be destroyed at a chosen point by
    // reset().
    std::optional<FirmwareUpdater> moved;
    {
        auto original = make_updater(microphone_at(0x0104));
        ASSERT_TRUE(original.find_mic_device().has_value());
        moved.emplace(std::move(original));
        // The moved-from owner is destroyed here, while the new one lives.
    }
    // If the moved-from updater still released hidapi in its destructor, the library would already
    // be shut down here and the handle count would be 0.
    EXPECT_TRUE(hidsim::library_initialised());
    EXPECT_EQ(hidsim::open_handle_count(), 1);
    ASSERT_TRUE(moved->has_mic_device());
    // The microphone handle still works: an update through it runs to the end.
    const auto updated = moved->update_firmware();
    ASSERT_TRUE(updated.has_value()) << fmt::format("{}", updated.error());
    EXPECT_EQ(updated->version, FirmwareVersion{0x0107});

    // Destroys the last owner, and only now may the handle close and the library shut down.
    moved.reset();
    EXPECT_EQ(hidsim::open_handle_count(), 0);
    EXPECT_FALSE(hidsim::library_initialised());
}

}  // namespace

namespace {

// The HID layer lists each device with the port the bus tells for it, so the
// update can follow its device by where it is plugged in.
TEST_F(Discovery, ListedDevicesCarryTheirPorts) {
    hidsim::plug_in({.release_number = 0x0104, .mic_interface_count = 2, .port = "usb-0000:00:14.0-2"});
    // The returned number is part of the second device's path, so the expected path below is built
    // from it. Its empty port must come through as empty.
    const int bystander = hidsim::plug_in_another({.starts_as = Personality::Bootloader, .port = ""});
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse", "usb-0000:00:14.0-4");
    auto context = HidContext::create();
    ASSERT_TRUE(context.has_value());
    std::vector<std::pair<std::string, std::string>> listed;
    // Both interfaces of the microphone must carry the same port, for that is what shows them to
    // be one device. The comparison also fixes the order, which is the order of plugging in.
    for (const auto& entry : context->devices()) listed.emplace_back(entry.path, entry.port);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"sim:mic:0", "usb-0000:00:14.0-2"},
                          {"sim:mic:1", "usb-0000:00:14.0-2"},
                          {"sim:isp" + std::to_string(bystander), ""},
                          {"sim:mouse", "usb-0000:00:14.0-4"},
                      }));
}

}  // namespace
