// The update writes only to the microphone it reset and reads its outcome
// only from that microphone, whatever else is on the bus: a second
// microphone, or another product's stock bootloader (same 0x0416:0x3F00).
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "firmware_updater/firmware_image.h"

namespace {

using namespace std::chrono_literals;
using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::ListedPosition;
using hidsim::Personality;

constexpr int OURS = 0;  // the microphone the fixture plugs in first

// Another product built on the same chip, sitting in its stock bootloader.
hidsim::DeviceConfig foreign_bootloader() {
    hidsim::DeviceConfig config;
    config.vendor_id = 0x1234;
    config.product_id = 0x5678;
    config.starts_as = Personality::Bootloader;
    return config;
}

bool untouched(int device) {
    const auto flash = hidsim::flash(device);
    return hidsim::writes_to(Personality::Bootloader, device).empty() &&
           hidsim::writes_to(Personality::Microphone, device).empty() &&
           std::ranges::all_of(flash, [](std::uint8_t b) { return b == 0xFF; });
}

bool holds_the_image(int device) {
    const auto flash = hidsim::flash(device);
    return std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

class ResetDeviceOnly : public EngineTest {
protected:
    FirmwareUpdater updater_with_microphone() {
        auto updater = make_updater(microphone_at(0x0104));
        EXPECT_TRUE(updater.find_mic_device().has_value());
        return updater;
    }
};

TEST_F(ResetDeviceOnly, ABootloaderListedBeforeTheJumpIsNeverWritten) {
    auto updater = updater_with_microphone();
    // Plugged in after start-up and listed first: only a listing just before
    // the jump knows it was there all along.
    const int foreign = hidsim::plug_in_another(foreign_bootloader(), ListedPosition::First);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(holds_the_image(OURS));
    EXPECT_TRUE(untouched(foreign));
}

TEST_F(ResetDeviceOnly, OursNeverAppearingIsNoIspDeviceThoughAnotherBootloaderIsListed) {
    auto updater = updater_with_microphone();
    const int foreign = hidsim::plug_in_another(foreign_bootloader());
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader, .device = OURS});

    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{E::NoIspDevice{}});
    EXPECT_TRUE(untouched(foreign));
    EXPECT_FALSE(updater.has_isp_device());
}

TEST_F(ResetDeviceOnly, TheOutcomeIsReadFromTheMicrophoneThatWasReset) {
    auto updater = updater_with_microphone();
    const int other = hidsim::plug_in_another(microphone_at(0x0104));
    // Ours is still re-enumerating at the first look after the pause; the
    // other one is listed. Ours comes back at the path it had before the
    // jump, as a device on the same USB port may on Windows.
    hidsim::set_reenumeration_delay(1500ms, OURS);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(holds_the_image(OURS));

    // The handle kept for the next update is ours: its jump goes to ours.
    ASSERT_TRUE(updater.update_firmware().has_value());
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone, OURS).size(), 2u);
    EXPECT_TRUE(untouched(other));
}

TEST_F(ResetDeviceOnly, OursNotReturningIsNoMicDeviceThoughAnotherMicrophoneIsListed) {
    auto updater = updater_with_microphone();
    const int other = hidsim::plug_in_another(microphone_at(0x0107));
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Microphone, .device = OURS});

    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{E::NoMicDevice{}});
    EXPECT_TRUE(holds_the_image(OURS));
    EXPECT_TRUE(untouched(other));
    EXPECT_FALSE(updater.has_mic_device());
}

TEST_F(ResetDeviceOnly, FromTheBootloaderAMicrophoneAlreadyListedIsNotTheOutcome) {
    auto updater = make_updater(bootloader_only());
    ASSERT_TRUE(updater.find_isp_device().has_value());
    // Plugged in while the window waited: not in the list of start-up.
    const int other = hidsim::plug_in_another(microphone_at(0x0104), ListedPosition::First);
    hidsim::set_reenumeration_delay(1500ms, OURS);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(untouched(other));
}

}  // namespace
