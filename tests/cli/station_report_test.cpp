// What the station says about each microphone: its result from the state the
// update left, the line and the JSON object, and the tally's exit status.

#include "cli/station_report.h"

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ui/app_core/app_state.h"

namespace {

constexpr FirmwareVersion V104{0x0104};
constexpr FirmwareVersion V107{0x0107};
constexpr FirmwareVersion V108{0x0108};

struct States {
    AppState found;
    AppState ended;
};

// The state as the device was found (after MIC_DEVICE_STATE or the search's
// error), then as the station ended with it (`then` applies the update's messages).
States states(const MicDeviceState& device, const std::function<void(AppState&)>& then) {
    auto [sender, receiver] = make_request_channel();
    AppState state = AppState::initial(sender, false);
    AppMessageHandler::handle_message({std::string(message_names::FIRMWARE_UPDATER_VERSION), V107}, state);
    if (!device.is<MicDeviceState::Unknown>()) {
        AppMessageHandler::handle_message({std::string(message_names::MIC_DEVICE_STATE), device}, state);
    } else {
        AppMessageHandler::handle_message(
            {std::string(message_names::UPDATER_ERROR_RESPONSE), UpdaterError{UpdaterError::MicNotInitialized{}}},
            state);
    }
    AppState found = state;
    if (can_update(state)) request_update(state);
    then(state);
    return {std::move(found), std::move(state)};
}

void message(AppState& state, std::string_view name, AppMessagePayload payload) {
    AppMessageHandler::handle_message({std::string(name), std::move(payload)}, state);
}

struct Case {
    const char* description;
    MicDeviceState device;
    std::function<void(AppState&)> update;
    StationResult result;
    std::string line;  // after the time
    std::string json;  // after the time
};

TEST(StationReportTest, EachOutcomeHasItsResultLineAndObject) {
    const auto nothing = [](AppState&) {};
    const Case cases[]{
        {"updated", MicDeviceState::Connected{{V104}},
         [](AppState& s) { message(s, message_names::FIRMWARE_UPDATE_COMPLETE, V107); }, StationResult::Updated,
         "#1 v1.04 -> v1.07 updated",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":"v1.07","result":"updated","status":"Success: Microphone firmware updated to version v1.07"})"},
        {"updated from the bootloader", MicDeviceState::ConnectedIsp{},
         [](AppState& s) { message(s, message_names::FIRMWARE_UPDATE_COMPLETE, V107); }, StationResult::Updated,
         "#1 bootloader -> v1.07 updated",
         R"("device":1,"found":"bootloader","version_before":null,"version_after":"v1.07","result":"updated","status":"Success: Microphone firmware updated to version v1.07"})"},
        {"already current", MicDeviceState::Connected{{V107}}, nothing, StationResult::AlreadyCurrent,
         "#1 v1.07 already current, not written",
         R"("device":1,"found":"microphone","version_before":"v1.07","version_after":null,"result":"already_current","status":"Error: Microphone firmware matches updater version."})"},
        {"newer", MicDeviceState::Connected{{V108}}, nothing, StationResult::AlreadyCurrent,
         "#1 v1.08 newer than v1.07, not written",
         R"("device":1,"found":"microphone","version_before":"v1.08","version_after":null,"result":"already_current","status":"Error: Microphone firmware is newer than updater version, v1.08"})"},
        {"failed mid-write", MicDeviceState::Connected{{V104}},
         [](AppState& s) {
             message(s, message_names::UPDATER_ERROR_RESPONSE,
                     UpdaterError{UpdaterError::IncorrectCommandResponseChecksum{}});
         },
         StationResult::Failed, "#1 v1.04 failed: Error: Failed to update firmware. Failed to communicate with the device.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Error: Failed to update firmware. Failed to communicate with the device."})"},
        {"came back with another version", MicDeviceState::Connected{{V104}},
         [](AppState& s) { message(s, message_names::FIRMWARE_UPDATE_COMPLETE, V104); }, StationResult::Failed,
         "#1 v1.04 -> v1.04 failed: Error: Unable to update firmware.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":"v1.04","result":"failed","status":"Error: Unable to update firmware."})"},
        {"another program was updating", MicDeviceState::Connected{{V104}},
         [](AppState& s) {
             message(s, message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::AnotherUpdateRunning{}});
         },
         StationResult::Failed,
         "#1 v1.04 failed: Error: Another firmware update is running. Try again when it has finished.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Error: Another firmware update is running. Try again when it has finished."})"},
        {"could not be opened", MicDeviceState::Unknown{}, nothing, StationResult::Failed,
         "#1 unknown device failed: Failed to update due to a critical error.",
         R"("device":1,"found":"error","version_before":null,"version_after":null,"result":"failed","status":"Failed to update due to a critical error."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const States s = states(c.device, c.update);
        const DeviceOutcome outcome = device_outcome(1, "2026-12-16 09:30:12", s.found, s.ended);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(result_line(outcome), "2026-12-16 09:30:12 " + c.line);
        EXPECT_EQ(result_json(outcome), R"({"time":"2026-12-16 09:30:12",)" + c.json);
    }
}

TEST(StationReportTest, TheTallySaysWhetherAnyFailed) {
    StationTally tally;
    EXPECT_EQ(summary_line(tally), "Microphones: 0 updated, 0 already current, 0 failed.");
    EXPECT_EQ(station_exit_status(tally), SUCCESS_EXIT_STATUS) << "a station that saw none failed none";
    tally.add(StationResult::Updated);
    tally.add(StationResult::AlreadyCurrent);
    tally.add(StationResult::Updated);
    EXPECT_EQ(summary_line(tally), "Microphones: 2 updated, 1 already current, 0 failed.");
    EXPECT_EQ(station_exit_status(tally), SUCCESS_EXIT_STATUS);
    tally.add(StationResult::Failed);
    EXPECT_EQ(summary_line(tally), "Microphones: 2 updated, 1 already current, 1 failed.");
    EXPECT_EQ(station_exit_status(tally), FAILED_EXIT_STATUS);
}

TEST(StationReportTest, LocalTimeHasTheResultLinesForm) {
    const std::string now = local_time_now();
    EXPECT_TRUE(std::regex_match(now, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << now;
}

}  // namespace
