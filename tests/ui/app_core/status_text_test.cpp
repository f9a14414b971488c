/*
 * Checks the status line derived from the application's state. Each row gives an error, a device
 * state and an update phase; the fixture builds a state from them and compares the text. A status
 * error comes first, then the device state, and the phase counts only while the microphone is
 * connected. How a version number is written is checked separately at the end.
 */
#include "ui/app_core/status_text.h"

#include <gtest/gtest.h>

#include "ui/app_core/app_state.h"

namespace {

using Phase = FirmwareUpdateState;

// The number is read by its hex digits, so 0x0104 is the microphone that shows as v1.04.
MicDeviceState connected(std::uint16_t version) { return MicDeviceState::Connected{MicDeviceInfo{{version}}}; }

struct StatusCase {
    const char* description;
    // Empty when no error is set, which leaves the text to the device and the phase.
    std::optional<StatusError> status_error;
    MicDeviceState device;
    Phase phase;
    // Empty when there is no text to show at all, which is not the same as an empty string.
    std::optional<std::string> expected;
};

class StatusTextTest : public ::testing::Test {
protected:
    // Uses EXPECT inside the loop, so a failing row does not hide the ones after it; the trace
    // names the row.
    void expect_texts(const std::vector<StatusCase>& cases) {
        for (const StatusCase& row : cases) {
            SCOPED_TRACE(row.description);
            // Built anew for each row, so nothing set by one row reaches the next.
            AppState state = AppState::initial(channel.first, false);
            // No expected text in the tables contains v1.07, so a line that showed the updater's
            // version in place of the right one would fail.
            state.firmware_updater_version = FirmwareVersion{0x0107};
            state.status_error = row.status_error;
            state.mic_device_state = row.device;
            state.firmware_update_state = row.phase;
            EXPECT_EQ(status_text(state), row.expected);
        }
    }

    // Holding the pair in the fixture keeps both ends of the channel alive for the whole test.
    std::pair<UpdateRequestSender, UpdateRequestReceiver> channel = make_request_channel();
};

TEST_F(StatusTextTest, AStatusErrorWinsOverEveryDeviceAndPhase) {
    using S = StatusError;
    // Several rows pair the error with a state that would give another text by itself. Without its
    // error, the "unable" row would read as a success with v1.04, and the row that is not
    // connected as a missing microphone.
    expect_texts({
        {"communication", S::CommunicationFailed{}, connected(0x0104), Phase::Failed{},
         "Error: Failed to update firmware. Failed to communicate with the device."},
        {"critical, nothing reported yet", S::CriticalError{}, MicDeviceState::Unknown{}, Phase::Failed{},
         "Failed to update due to a critical error."},
        {"device start", S::DeviceStartFailed{}, MicDeviceState::ConnectedIsp{}, Phase::Failed{},
         "Error: Firmware update failed. Failed to start device."},
        {"unable", S::UnableToUpdate{}, connected(0x0104), Phase::Complete{{0x0104}},
         "Error: Unable to update firmware."},
        {"matches", S::VersionMatches{}, connected(0x0107), Phase::Idle{},
         "Error: Microphone firmware matches updater version."},
        {"newer", S::MicVersionNewer{{0x0108}}, connected(0x0108), Phase::Idle{},
         "Error: Microphone firmware is newer than updater version, v1.08"},
        {"newer, while updating and not connected", S::MicVersionNewer{{0x1234}}, MicDeviceState::NotConnected{},
         Phase::Updating{}, "Error: Microphone firmware is newer than updater version, v1.234"},
        {"another update", S::AnotherUpdateRunning{}, connected(0x0104), Phase::Idle{},
         "Error: Another firmware update is running. Try again when it has finished."},
        {"update lock refused", S::UpdateLockRefused{"/tmp/x.lock is a FIFO"}, connected(0x0104), Phase::Idle{},
         "Error: The update lock cannot be taken: /tmp/x.lock is a FIFO. Nothing was written. An administrator "
         "must remove it before an update can run."},
    });
}

TEST_F(StatusTextTest, WithoutAnErrorTheDeviceAndPhaseDecide) {
    // Covers the sixteen pairs of four device states and four phases, so a new state or phase
    // needs a row for each partner.
    expect_texts({
        {"unknown, idle", std::nullopt, MicDeviceState::Unknown{}, Phase::Idle{}, std::nullopt},
        {"unknown, updating", std::nullopt, MicDeviceState::Unknown{}, Phase::Updating{}, std::nullopt},
        {"unknown, complete", std::nullopt, MicDeviceState::Unknown{}, Phase::Complete{{0x0107}}, std::nullopt},
        {"unknown, failed", std::nullopt, MicDeviceState::Unknown{}, Phase::Failed{}, std::nullopt},
        {"connected, idle", std::nullopt, connected(0x0104), Phase::Idle{}, "Installed version: v1.04"},
        {"connected, updating", std::nullopt, connected(0x0104), Phase::Updating{}, "Updating..."},
        // The success line shows the version read back, not the installed one nor the image's.
        {"connected, complete", std::nullopt, connected(0x0104), Phase::Complete{{0x0210}},
         "Success: Microphone firmware updated to version v2.10"},
        {"connected, failed", std::nullopt, connected(0x0104), Phase::Failed{}, "Failed to update firmware."},
        {"bootloader, idle", std::nullopt, MicDeviceState::ConnectedIsp{}, Phase::Idle{}, "Connected to bootloader."},
        {"bootloader, updating", std::nullopt, MicDeviceState::ConnectedIsp{}, Phase::Updating{},
         "Connected to bootloader."},
        {"bootloader, complete", std::nullopt, MicDeviceState::ConnectedIsp{}, Phase::Complete{{0x0107}},
         "Connected to bootloader."},
        {"bootloader, failed", std::nullopt, MicDeviceState::ConnectedIsp{}, Phase::Failed{},
         "Connected to bootloader."},
        {"not connected, idle", std::nullopt, MicDeviceState::NotConnected{}, Phase::Idle{},
         "Error: Microphone not connected."},
        {"not connected, updating", std::nullopt, MicDeviceState::NotConnected{}, Phase::Updating{},
         "Error: Microphone not connected."},
        {"not connected, complete", std::nullopt, MicDeviceState::NotConnected{}, Phase::Complete{{0x0107}},
         "Error: Microphone not connected."},
        {"not connected, failed", std::nullopt, MicDeviceState::NotConnected{}, Phase::Failed{},
         "Error: Microphone not connected."},
    });
}

TEST(VersionText, WritesTheHexDigitsWithAStopAfterTheFirst) {
    // The stop follows the first significant hex digit, wherever that is: 0x0107 has the digits
    // 107 and gives v1.07, while 0x1234 gives v1.234. Leading zeros are dropped, so a value of one
    // digit leaves nothing after the stop, as in "va." for 0x000A, and zero keeps its single
    // digit.
    const std::vector<std::pair<std::uint16_t, std::string>> cases = {
        {0x0107, "v1.07"}, {0x0104, "v1.04"}, {0x0210, "v2.10"}, {0x1234, "v1.234"},
        {0x000A, "va."},   {0x0009, "v9."},   {0x0000, "v0."},   {0xABCD, "va.bcd"},
        {0x0010, "v1.0"},  {0xFFFF, "vf.fff"},
    };
    for (const auto& [value, text] : cases) {
        // The value is printed in decimal on failure: 0x0107 appears as 263.
        EXPECT_EQ(version_text(FirmwareVersion{value}), text) << "value " << value;
    }
}

}  // namespace
