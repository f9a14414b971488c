// What the station says about each microphone: the record the session keeps
// of it (what came, the version before, whether an update ran, its outcome),
// the result line and JSON object made from that record, and the tally's
// exit status.

#include "cli/station_report.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/app_core/app_state.h"

namespace {

// Plays the worker's messages for one device through AppMessageHandler into an AppState, and
// checks what the station reports from it. record_of takes the steps in order: the carried
// version, the device found, then the update if the row runs one. The DeviceRecord it returns goes
// into a DeviceOutcome, from which result_line and result_json make their texts. The tally and the
// form of the local time are tested apart from this.
constexpr FirmwareVersion V104{0x0104};
// The version the updater carries in these tests; V104 is older and V108 newer. The high byte
// comes before the point and the low byte after it, so 0x0107 is shown as v1.07.
constexpr FirmwareVersion V107{0x0107};
constexpr FirmwareVersion V108{0x0108};

AppMessage message(std::string_view name, AppMessagePayload payload) { return {std::string(name), std::move(payload)}; }

AppMessage found(MicDeviceState device) { return message(message_names::MIC_DEVICE_STATE, std::move(device)); }
AppMessage error(UpdaterError error) { return message(message_names::UPDATER_ERROR_RESPONSE, std::move(error)); }
// An update's failure as the worker sends it: with the step it stopped at.
AppMessage error_at(UpdaterError error, UpdateStep step) {
    AppMessage failure = message(message_names::UPDATER_ERROR_RESPONSE, std::move(error));
    // The plain error helper leaves this unset, and the JSON then has "failed_at":null. With a
    // step it has an object instead, whose piece numbers are null unless the step is a piece.
    failure.stopped_at = step;
    return failure;
}
AppMessage complete(FirmwareVersion version) { return message(message_names::FIRMWARE_UPDATE_COMPLETE, version); }

// One device from its arrival to its report. The row itself states whether an update runs;
// record_of does not work it out from the versions.
struct Case {
    const char* description;
    AppMessage search;  // what the worker said when the device came
    bool updates;       // whether the station ran an update on it
    // Handled in this order once the update has been requested; not looked at when updates is
    // false.
    std::vector<AppMessage> update;
    std::string line;  // after the time
    std::string json;  // after the time
};

// The station's steps for one device, by the worker's messages: the record
// as found, and the update's outcome when one runs.
DeviceRecord record_of(const Case& c) {
    // No worker stands behind this channel: nothing reads the receiver, and the row's messages
    // take the place of a worker's answers.
    auto [sender, receiver] = make_request_channel();
    AppState state = AppState::initial(sender, false);
    // The carried version goes in before the device, because the statuses for a current or newer
    // microphone are worded by comparison with it.
    AppMessageHandler::handle_message(message(message_names::FIRMWARE_UPDATER_VERSION, V107), state);
    AppMessageHandler::handle_message(c.search, state);
    // Taken before any message of the update is handled, so that it holds the device as it came:
    // after complete(V107) the record of a V104 device still gives v1.04 as the version before.
    DeviceRecord record = found_record(state);
    if (c.updates) {
        // Comes before the outcome is handled, as in a real run, where the worker answers a
        // request.
        request_update(state);
        for (const auto& m : c.update) AppMessageHandler::handle_message(m, state);
        // Needs the state after the last message, since both the exit status and the final status
        // text are read from it. Without an update the record stays as found_record made it.
        record_update(record, update_exit_status(state), state);
    }
    return record;
}

TEST(StationReportTest, EachOutcomeHasItsResultLineAndObject) {
    const std::string checksum_failure = "Error: Failed to update firmware. Failed to communicate with the device.";
    // A completed update counts as updated only if the version that came back is the carried one:
    // complete(V104) gives "failed", yet version_after is still filled in. A newer microphone has
    // the JSON result "already_current", and only its line and status tell it from an equal one. A
    // device in its bootloader has no version to report, so version_before is null and the line
    // names the bootloader instead.
    const Case cases[]{
        {"updated", found(MicDeviceState::Connected{{V104}}), true, {complete(V107)},
         "#1 v1.04 -> v1.07 updated",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":"v1.07","result":"updated","status":"Success: Microphone firmware updated to version v1.07","failed_at":null})"},
        {"updated from the bootloader", found(MicDeviceState::ConnectedIsp{}), true, {complete(V107)},
         "#1 bootloader -> v1.07 updated",
         R"("device":1,"found":"bootloader","version_before":null,"version_after":"v1.07","result":"updated","status":"Success: Microphone firmware updated to version v1.07","failed_at":null})"},
        {"already current", found(MicDeviceState::Connected{{V107}}), false, {},
         "#1 v1.07 already current, not written",
         R"("device":1,"found":"microphone","version_before":"v1.07","version_after":null,"result":"already_current","status":"Error: Microphone firmware matches updater version.","failed_at":null})"},
        {"newer", found(MicDeviceState::Connected{{V108}}), false, {},
         "#1 v1.08 newer than v1.07, not written",
         R"("device":1,"found":"microphone","version_before":"v1.08","version_after":null,"result":"already_current","status":"Error: Microphone firmware is newer than updater version, v1.08","failed_at":null})"},
        {"failed mid-write", found(MicDeviceState::Connected{{V104}}), true,
         {error(UpdaterError::IncorrectCommandResponseChecksum{})}, "#1 v1.04 failed: " + checksum_failure,
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":")" +
             checksum_failure + R"(","failed_at":null})"},
        {"failed at a piece", found(MicDeviceState::Connected{{V104}}), true,
         {error_at(UpdaterError::IncorrectCommandResponseChecksum{}, UpdateStep::piece_of(400, 503))},
         "#1 v1.04 failed: " + checksum_failure,
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":")" +
             checksum_failure +
             R"(","failed_at":{"step":"piece","piece":400,"pieces":503,"text":"piece 400 of 503"}})"},
        {"failed at the connect command", found(MicDeviceState::ConnectedIsp{}), true,
         {error_at(UpdaterError::IncorrectCommandPacketNumber{}, UpdateStep::of(UpdateStep::Kind::Connect))},
         "#1 bootloader failed: " + checksum_failure,
         R"("device":1,"found":"bootloader","version_before":null,"version_after":null,"result":"failed","status":")" +
             checksum_failure +
             R"(","failed_at":{"step":"connect","piece":null,"pieces":null,"text":"the connect command"}})"},
        {"never came back", found(MicDeviceState::Connected{{V104}}), true,
         {error_at(UpdaterError::NoMicDevice{}, UpdateStep::of(UpdateStep::Kind::MicrophoneWait))},
         "#1 v1.04 failed: Error: Firmware update failed. Failed to start device.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Error: Firmware update failed. Failed to start device.","failed_at":{"step":"microphone_wait","piece":null,"pieces":null,"text":"the wait for the microphone to come back"}})"},
        // An exception ended the worker mid-update: an internal failure, exit status 5.
        {"the worker failed", found(MicDeviceState::Connected{{V104}}), true,
         {error(UpdaterError::WorkerFailed{"the sink broke"})},
         "#1 v1.04 failed: Failed to update due to a critical error.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Failed to update due to a critical error.","failed_at":null})"},
        {"came back with another version", found(MicDeviceState::Connected{{V104}}), true, {complete(V104)},
         "#1 v1.04 -> v1.04 failed: Error: Unable to update firmware.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":"v1.04","result":"failed","status":"Error: Unable to update firmware.","failed_at":null})"},
        {"another program was updating", found(MicDeviceState::Connected{{V104}}), true,
         {error(UpdaterError::AnotherUpdateRunning{})},
         "#1 v1.04 failed: Error: Another firmware update is running. Try again when it has finished.",
         R"("device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Error: Another firmware update is running. Try again when it has finished.","failed_at":null})"},
        // What the worker sends when the device that came cannot be opened.
        {"could not be opened", error(UpdaterError::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)}),
         false, {}, "#1 unknown device failed: Failed to update due to a critical error.",
         R"("device":1,"found":"error","version_before":null,"version_after":null,"result":"failed","status":"Failed to update due to a critical error.","failed_at":null})"},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message, as the rows share one test.
        SCOPED_TRACE(c.description);
        // The number and time are fixed so that the whole text can be compared. V107 is given
        // again here because the line for a newer microphone names the carried version.
        const DeviceOutcome outcome{1, "2026-12-16 09:30:12", V107, record_of(c)};
        EXPECT_EQ(result_line(outcome), "2026-12-16 09:30:12 " + c.line);
        // The object is opened here with its time, so each row's json begins at "device" and
        // brings the closing brace.
        EXPECT_EQ(result_json(outcome), R"({"time":"2026-12-16 09:30:12",)" + c.json);
    }
}

// Follows one tally as results are added, checking the counts and the exit status along the way.
TEST(StationReportTest, TheTallySaysWhetherAnyFailed) {
    StationTally tally;
    EXPECT_EQ(summary_line(tally), "Microphones: 0 updated, 0 already current, 0 failed.");
    EXPECT_EQ(station_exit_status(tally), SUCCESS_EXIT_STATUS) << "a station that saw none failed none";
    tally.add(StationResult::Updated);
    tally.add(StationResult::AlreadyCurrent);
    tally.add(StationResult::Updated);
    EXPECT_EQ(summary_line(tally), "Microphones: 2 updated, 1 already current, 0 failed.");
    EXPECT_EQ(station_exit_status(tally), SUCCESS_EXIT_STATUS);
    // One failure is enough to change the exit status, whatever the number of updates that went
    // well: here 2 updated and 1 failed end as failed.
    tally.add(StationResult::Failed);
    EXPECT_EQ(summary_line(tally), "Microphones: 2 updated, 1 already current, 1 failed.");
    EXPECT_EQ(station_exit_status(tally), FAILED_EXIT_STATUS);
}

TEST(StationReportTest, LocalTimeHasTheResultLinesForm) {
    const std::string now = local_time_now();
    // regex_match must match the whole string, so text before or after the time fails too. Only
    // the form is checked, as the time differs on each run.
    EXPECT_TRUE(std::regex_match(now, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << now;
}

}  // namespace
