/*
 * Checks how worker messages and update requests change an AppState, and what that state then
 * allows. A test takes a state from the fixture, sets the fields its case depends on, and then
 * passes messages through AppMessageHandler::handle_message or calls request_update. It compares
 * the resulting fields, the log records and the answers of can_update and is_updating. The larger
 * tests are tables, and each row works on its own state, so rows can be added or reordered freely.
 * Where log records are compared, the LogCapture has to exist before the call that writes them.
 */
#include "ui/app_core/app_state.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ui/app_core/status_text.h"

namespace {

using Phase = FirmwareUpdateState;
using E = UpdaterError;

// The same number shows up in three forms below: 0x0107 here, 263 in the log records, and v1.07 in
// the status text, where the high byte is the part before the point and the low byte the part
// after it.
constexpr FirmwareVersion IMAGE_VERSION{0x0107};

// Pairs any name with any payload without checking that they belong together; the test of
// unhandled messages relies on this to build a mismatched pair.
AppMessage message(std::string_view name, AppMessagePayload payload) {
    return AppMessage{std::string(name), std::move(payload)};
}

// An update's failure as the worker sends it, with the step it stopped at.
AppMessage stopped_at(UpdaterError error, UpdateStep step) {
    // message() sets only the name and the payload, so an error built without this helper reaches
    // the handler with no step.
    AppMessage failure = message(message_names::UPDATER_ERROR_RESPONSE, std::move(error));
    failure.stopped_at = step;
    return failure;
}

// The innermost braces turn the raw number into a FirmwareVersion, so the tables can give versions
// as plain hexadecimal.
MicDeviceState connected(std::uint16_t version) { return MicDeviceState::Connected{MicDeviceInfo{{version}}}; }

// Compares representations, not values: 0.0 and -0.0 are equal under == but differ here, while a
// NaN, which never equals itself under ==, matches when its bits are the same.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// GoogleTest builds a new fixture for each test, so a request left unread in the channel by one
// test cannot reach another. States made within a single test do share that test's channel.
class AppStateTest : public ::testing::Test {
protected:
    // The fixture keeps its own sender as well, so destroying the state alone does not close the
    // channel; a test that wants it closed must also give up channel.first.
    AppState fresh_state(bool allow_downgrade = false) { return AppState::initial(channel.first, allow_downgrade); }

    // Holding the receiver here keeps sends working although no worker runs; a test makes sending
    // fail by destroying channel.second.
    std::pair<UpdateRequestSender, UpdateRequestReceiver> channel = make_request_channel();
};

TEST_F(AppStateTest, StartsWithEveryFieldAtItsInitialValue) {
    const AppState state = fresh_state(true);
    EXPECT_EQ(state.firmware_update_state, Phase::Idle{});
    EXPECT_EQ(state.mic_device_state, MicDeviceState::Unknown{});
    EXPECT_EQ(state.firmware_updater_version, FirmwareVersion{0});
    // Compared by bits, so a bar starting at -0.0 would fail; is_same_as would count that as a
    // change.
    EXPECT_TRUE(same_bits(state.firmware_update_progress, 0.0));
    EXPECT_FALSE(state.status_error.has_value());
    // Stops the test here on a null pointer, since the next line dereferences it.
    ASSERT_NE(state.cs_text, nullptr);
    EXPECT_EQ(state.cs_text->plain_text(), "For assistance, please visit the PELK Support Center.");
    EXPECT_TRUE(state.allow_downgrade);
    // Builds a second state with the opposite argument, which shows that the flag follows the
    // argument and is not simply on.
    EXPECT_FALSE(fresh_state(false).allow_downgrade);
}

TEST(SupportText, HasAPlainRunTheUnderlinedPurpleLinkAndAFullStop) {
    const auto text = make_support_text();
    // Must be an ASSERT: with fewer than three runs, the indexing below would read past the end.
    ASSERT_EQ(text->runs.size(), 3u);
    // The space before the link belongs to this run, which is not underlined, so the underline
    // starts at the link's first letter. The three texts joined give the plain_text() checked in
    // the test above.
    EXPECT_EQ(text->runs[0].text, "For assistance, please visit the ");
    EXPECT_FALSE(text->runs[0].underline);
    EXPECT_FALSE(text->runs[0].colour.has_value());
    EXPECT_EQ(text->runs[1].text, "PELK Support Center");
    EXPECT_TRUE(text->runs[1].underline);
    EXPECT_EQ(text->runs[1].colour, (Rgba{0x8A, 0x00, 0xFC, 0xFF}));
    EXPECT_EQ(text->runs[2].text, ".");
    EXPECT_FALSE(text->runs[2].underline);
    EXPECT_FALSE(text->runs[2].colour.has_value());
}

// One row of the phase transitions the worker's messages cause. Every row
// starts from the image version reported, a connected older microphone and
// the bar at 30 %.
struct TransitionCase {
    // Goes into SCOPED_TRACE, so a failed check names its row.
    const char* description;
    Phase phase_before;
    // An empty optional means no error is set. Rows that preset one show whether the message
    // replaces it or leaves it alone.
    std::optional<StatusError> status_before;
    AppMessage message;
    Phase phase_after;
    std::optional<StatusError> status_after;
    // Compared bit for bit. 0.30 is the preset value, so a row with 0.30 says that the message
    // left the bar alone.
    double progress_after;
    // The complete list of expected records in order; an empty list demands that nothing is
    // logged.
    std::vector<LogRecord> log;
    // The device as the worker last reported it (every row starts with v1.04 connected).
    MicDeviceState device_after = connected(0x0104);
};

// Covers the phase, the status, the bar, the device and the log together, so a message that
// changes one field too many fails its row as well.
TEST_F(AppStateTest, MessagesMoveThePhaseAndStatusAsTheTransitionTableSays) {
    using L = spdlog::level::level_enum;
    namespace names = message_names;
    // The two checksums differ so that the expected log text would show it if the input and
    // response values were swapped.
    const auto checksum_error = E::IncorrectCommandResponseChecksum{ChecksumMatch{{10}, {11}}};
    const auto open_error = E::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)};
    // Progress of 0 or 5 is ignored; 6 sets Updating and the bar to 6 / 100 = 0.06, even from
    // Idle, and 100 does so even after a failure. Completion stores the version it carries as the
    // device's: 0x0107 equals the image and adds no error, 0x0103 gives UnableToUpdate.
    // NoMicDevice means DeviceStartFailed only while Updating, and CriticalError from Idle or
    // Complete. The two errors about the update lock return to Idle; the other errors end in
    // Failed. No error moves the bar.
    const std::vector<TransitionCase> cases = {
        {"image version, status not re-evaluated", Phase::Updating{}, StatusError::VersionMatches{},
         message(names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{0x0108}), Phase::Updating{},
         StatusError::VersionMatches{}, 0.30, {{L::info, "FIRMWARE_UPDATER_VERSION: FirmwareVersion(264)"}}},
        {"progress 0 changes nothing", Phase::Idle{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{0}), Phase::Idle{}, std::nullopt, 0.30, {}},
        {"progress 5 changes nothing", Phase::Idle{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{5}), Phase::Idle{}, std::nullopt, 0.30, {}},
        {"progress 6 while idle starts the phase", Phase::Idle{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{6}), Phase::Updating{}, std::nullopt, 0.06, {}},
        {"progress 100 after a failure", Phase::Failed{}, StatusError::CriticalError{},
         message(names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{100}), Phase::Updating{},
         StatusError::CriticalError{}, 1.0, {}},
        {"complete with the image version", Phase::Updating{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_COMPLETE, IMAGE_VERSION), Phase::Complete{IMAGE_VERSION}, std::nullopt, 0.30,
         {{L::info, "FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"}}, connected(0x0107)},
        {"complete with the image version keeps an earlier error", Phase::Updating{},
         StatusError::CommunicationFailed{}, message(names::FIRMWARE_UPDATE_COMPLETE, IMAGE_VERSION),
         Phase::Complete{IMAGE_VERSION}, StatusError::CommunicationFailed{}, 0.30,
         {{L::info, "FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"}}, connected(0x0107)},
        {"complete with another version", Phase::Updating{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0103}), Phase::Complete{{0x0103}},
         StatusError::UnableToUpdate{}, 0.30, {{L::info, "FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(259)"}},
         connected(0x0103)},
        {"complete while idle", Phase::Idle{}, std::nullopt,
         message(names::FIRMWARE_UPDATE_COMPLETE, IMAGE_VERSION), Phase::Complete{IMAGE_VERSION}, std::nullopt, 0.30,
         {{L::info, "FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"}}, connected(0x0107)},
        {"no microphone while updating", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::NoMicDevice{}), Phase::Failed{}, StatusError::DeviceStartFailed{},
         0.30, {{L::err, "UPDATER_ERROR_RESPONSE: NoMicDevice"}}},
        {"no microphone while idle", Phase::Idle{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::NoMicDevice{}), Phase::Failed{}, StatusError::CriticalError{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: NoMicDevice"}}},
        {"no microphone after completion", Phase::Complete{IMAGE_VERSION}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::NoMicDevice{}), Phase::Failed{}, StatusError::CriticalError{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: NoMicDevice"}}},
        {"command data size", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::CommandDataSize{}), Phase::Failed{},
         StatusError::CommunicationFailed{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: CommandDataSize"}}},
        {"write size", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::IncorrectCommandWriteSize{}), Phase::Failed{},
         StatusError::CommunicationFailed{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: IncorrectCommandWriteSize"}}},
        {"checksum", Phase::Updating{}, std::nullopt, message(names::UPDATER_ERROR_RESPONSE, checksum_error),
         Phase::Failed{}, StatusError::CommunicationFailed{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum(ChecksumMatch { input_checksum: "
                   "Checksum(10), response_checksum: Checksum(11) })"}}},
        {"packet number, while idle", Phase::Idle{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::IncorrectCommandPacketNumber{}), Phase::Failed{},
         StatusError::CommunicationFailed{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: IncorrectCommandPacketNumber"}}},
        {"HID error at start", Phase::Idle{}, std::nullopt, message(names::UPDATER_ERROR_RESPONSE, open_error),
         Phase::Failed{}, StatusError::CriticalError{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: HidApi(OpenDevice)"}}},
        {"jump report refused", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE,
                 E::JumpToBootloader{HidAccessError::from_message("device disconnected")}),
         Phase::Failed{}, StatusError::CriticalError{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: JumpToBootloader(Message(\"device disconnected\"))"}}},
        {"no bootloader", Phase::Updating{}, std::nullopt, message(names::UPDATER_ERROR_RESPONSE, E::NoIspDevice{}),
         Phase::Failed{}, StatusError::CriticalError{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: NoIspDevice"}}},
        {"microphone not open", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::MicNotInitialized{}), Phase::Failed{},
         StatusError::CriticalError{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: MicNotInitialized"}}},
        {"bootloader not open", Phase::Updating{}, StatusError::VersionMatches{},
         message(names::UPDATER_ERROR_RESPONSE, E::IspNotInitialized{}), Phase::Failed{},
         StatusError::CriticalError{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: IspNotInitialized"}}},
        // Nothing was written: back to Idle, so Update can be pressed again.
        {"another update running", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::AnotherUpdateRunning{}), Phase::Idle{},
         StatusError::AnotherUpdateRunning{}, 0.30, {{L::err, "UPDATER_ERROR_RESPONSE: AnotherUpdateRunning"}}},
        // Where the update stopped follows the error's record, which stays as it was.
        {"stopped at a piece", Phase::Updating{}, std::nullopt,
         stopped_at(E::IncorrectCommandPacketNumber{}, UpdateStep::piece_of(400, 503)), Phase::Failed{},
         StatusError::CommunicationFailed{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: IncorrectCommandPacketNumber"},
          {L::info, "Update stopped at piece 400 of 503."}}},
        {"stopped waiting for the microphone", Phase::Updating{}, std::nullopt,
         stopped_at(E::NoMicDevice{}, UpdateStep::of(UpdateStep::Kind::MicrophoneWait)), Phase::Failed{},
         StatusError::DeviceStartFailed{}, 0.30,
         {{L::err, "UPDATER_ERROR_RESPONSE: NoMicDevice"},
          {L::info, "Update stopped at the wait for the microphone to come back."}}},
        // An exception ended the worker: an internal failure, with its text.
        {"worker failed", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::WorkerFailed{"the sink broke"}), Phase::Failed{},
         StatusError::CriticalError{}, 0.30, {{L::err, R"(UPDATER_ERROR_RESPONSE: WorkerFailed("the sink broke"))"}}},
        {"update lock refused", Phase::Updating{}, std::nullopt,
         message(names::UPDATER_ERROR_RESPONSE, E::UpdateLockRefused{"/tmp/x.lock is a FIFO"}), Phase::Idle{},
         StatusError::UpdateLockRefused{"/tmp/x.lock is a FIFO"}, 0.30,
         {{L::err, R"(UPDATER_ERROR_RESPONSE: UpdateLockRefused("/tmp/x.lock is a FIFO"))"}}},
    };

    for (const TransitionCase& row : cases) {
        SCOPED_TRACE(row.description);
        // Created anew for each row, so the comparison at the end sees only this row's records.
        LogCapture log;
        AppState state = fresh_state();
        // Completion is judged against this version. Left at its initial 0, the rows that complete
        // with 0x0107 would not match the image.
        state.firmware_updater_version = IMAGE_VERSION;
        state.mic_device_state = connected(0x0104);
        // Differs from the values the progress rows produce, 0.06 and 1.0, so an untouched bar can
        // be told from one that was set.
        state.firmware_update_progress = 0.30;
        // Set directly instead of through earlier messages, which allows combinations a normal run
        // might not reach, such as a completion while Idle, and keeps the log free of other
        // records.
        state.firmware_update_state = row.phase_before;
        state.status_error = row.status_before;

        // The result says that the message was recognised, not that it changed anything: it is
        // also true for progress 0 and 5.
        EXPECT_TRUE(AppMessageHandler::handle_message(row.message, state));

        EXPECT_EQ(state.firmware_update_state, row.phase_after);
        EXPECT_EQ(state.status_error, row.status_after);
        // same_bits yields only a bool, so the actual value is streamed to make a failure
        // readable.
        EXPECT_TRUE(same_bits(state.firmware_update_progress, row.progress_after))
            << state.firmware_update_progress;
        // Only the completion rows expect a device other than the preset v1.04; errors and
        // progress leave the last reported device in place.
        EXPECT_EQ(state.mic_device_state, row.device_after);
        // Order counts: a row with a step expects the error record first and the "Update stopped
        // at" record second.
        EXPECT_EQ(log.records(), row.log);
    }
}

// Where an update stopped is kept for the command line's report until the
// next update begins or the device is forgotten; errors outside an update carry none.
TEST_F(AppStateTest, WhereTheLastUpdateStoppedLastsUntilTheNextUpdateOrDevice) {
    AppState state = fresh_state();
    state.firmware_updater_version = IMAGE_VERSION;
    state.mic_device_state = connected(0x0104);
    EXPECT_FALSE(state.update_stopped_at.has_value());

    // Nothing reads the channel in this test; the request just waits there while the test plays
    // the worker's part by building the answers itself.
    request_update(state);
    AppMessageHandler::handle_message(stopped_at(E::NoIspDevice{}, UpdateStep::of(UpdateStep::Kind::BootloaderWait)),
                                      state);
    EXPECT_EQ(state.update_stopped_at, UpdateStep::of(UpdateStep::Kind::BootloaderWait));
    // The phase is Failed at this point, where can_update is false, yet request_update still
    // clears the old step. Offering the update only when it is allowed is up to the caller.
    request_update(state);
    EXPECT_FALSE(state.update_stopped_at.has_value()) << "the next update has not stopped anywhere yet";

    // Stores a step again, so that the check after forget_device has something to find cleared.
    AppMessageHandler::handle_message(stopped_at(E::NoIspDevice{}, UpdateStep::of(UpdateStep::Kind::Sync)), state);
    forget_device(state);
    EXPECT_FALSE(state.update_stopped_at.has_value());

    // Sets a step once more so that the following error, which has none, must overwrite it. If the
    // handler only stored steps that are present, the old one would survive and the last check
    // would fail.
    AppMessageHandler::handle_message(stopped_at(E::NoIspDevice{}, UpdateStep::of(UpdateStep::Kind::Sync)), state);
    AppMessageHandler::handle_message(message(message_names::UPDATER_ERROR_RESPONSE, E::NoMicDevice{}), state);
    EXPECT_FALSE(state.update_stopped_at.has_value()) << "a later error without a step is not that update's";
}

TEST_F(AppStateTest, AnUpdateFromTheBootloaderEndsWithTheMicrophoneConnected) {
    AppState state = fresh_state();
    state.firmware_updater_version = IMAGE_VERSION;
    // This alternative carries no version, so the version expected at the end can only come from
    // the completion message.
    state.mic_device_state = MicDeviceState::ConnectedIsp{};
    // Enters the phase directly, without request_update, so the test depends on the completion
    // message alone.
    state.firmware_update_state = Phase::Updating{};

    AppMessageHandler::handle_message(message(message_names::FIRMWARE_UPDATE_COMPLETE, IMAGE_VERSION), state);

    EXPECT_EQ(state.mic_device_state, connected(0x0107));
    EXPECT_EQ(state.firmware_update_state, Phase::Complete{IMAGE_VERSION});
    EXPECT_FALSE(state.status_error.has_value());
}

// "mic_device_state" and the version checks against the image's version.
struct DeviceStateCase {
    const char* description;
    bool allow_downgrade;
    // 0 is the value a state starts with, so a row with 0x0000 stands for a device report that
    // arrives before the image version.
    std::uint16_t updater_version;
    MicDeviceState device;
    std::optional<StatusError> status_before;
    // Equal to status_before where the report must leave the status alone, which includes keeping
    // an earlier error that has nothing to do with versions.
    std::optional<StatusError> status_after;
    // Follows from the phase, the device, the versions and the flag, not from the status: the
    // older microphone with an earlier CriticalError can still be updated.
    bool can_update_after;
    // Versions are printed in decimal here: 0x0104 is 260, 0x0107 is 263 and 0x0108 is 264.
    const char* log_text;
};

TEST_F(AppStateTest, DeviceStateSetsTheVersionErrorsUnlessDowngradesAreAllowed) {
    // Without the flag, a version equal to the image's sets VersionMatches, and a higher one sets
    // MicVersionNewer carrying the device's version. With the flag, neither is set and the update
    // is offered. While the image version is still 0, even 0x0104 counts as newer, so the image
    // version has to be handled before the device state for the verdict to be right. The
    // bootloader has no version to compare and can be updated in both of its rows.
    const std::vector<DeviceStateCase> cases = {
        {"older microphone", false, 0x0107, connected(0x0104), std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })"},
        {"older microphone, flag", true, 0x0107, connected(0x0104), std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })"},
        {"same version", false, 0x0107, connected(0x0107), std::nullopt, StatusError::VersionMatches{}, false,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(263) })"},
        {"same version, flag", true, 0x0107, connected(0x0107), std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(263) })"},
        {"newer microphone", false, 0x0107, connected(0x0108), std::nullopt, StatusError::MicVersionNewer{{0x0108}},
         false, "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(264) })"},
        {"newer microphone, flag", true, 0x0107, connected(0x0108), std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(264) })"},
        {"before the image version arrived", false, 0x0000, connected(0x0104), std::nullopt,
         StatusError::MicVersionNewer{{0x0104}}, false,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })"},
        {"older microphone keeps an earlier error", false, 0x0107, connected(0x0104), StatusError::CriticalError{},
         StatusError::CriticalError{}, true,
         "MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })"},
        {"bootloader", false, 0x0107, MicDeviceState::ConnectedIsp{}, std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: ConnectedIsp"},
        {"bootloader, any versions", false, 0x0000, MicDeviceState::ConnectedIsp{}, std::nullopt, std::nullopt, true,
         "MIC_DEVICE_STATE: ConnectedIsp"},
        {"not connected", false, 0x0107, MicDeviceState::NotConnected{}, std::nullopt, std::nullopt, false,
         "MIC_DEVICE_STATE: NotConnected"},
        {"not connected keeps an earlier error", true, 0x0107, MicDeviceState::NotConnected{},
         StatusError::CriticalError{}, StatusError::CriticalError{}, false, "MIC_DEVICE_STATE: NotConnected"},
        {"unknown", false, 0x0107, MicDeviceState::Unknown{}, std::nullopt, std::nullopt, false,
         "MIC_DEVICE_STATE: Unknown"},
    };

    for (const DeviceStateCase& row : cases) {
        SCOPED_TRACE(row.description);
        LogCapture log;
        // The flag is fixed when the state is made, so each row needs a state of its own.
        AppState state = fresh_state(row.allow_downgrade);
        state.firmware_updater_version = FirmwareVersion{row.updater_version};
        state.status_error = row.status_before;

        EXPECT_TRUE(AppMessageHandler::handle_message(message(message_names::MIC_DEVICE_STATE, row.device), state));

        EXPECT_EQ(state.mic_device_state, row.device);
        EXPECT_EQ(state.status_error, row.status_after);
        EXPECT_EQ(can_update(state), row.can_update_after);
        // A device report does not move the phase, even when it sets a version error; only the
        // status and can_update show that there is nothing to do.
        EXPECT_EQ(state.firmware_update_state, Phase::Idle{});
        EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::info, row.log_text}}));
    }
}

// An update started from the bootloader: the bootloader line stays while it
// runs, and the outcome is told about the microphone it has become.
TEST_F(AppStateTest, AnUpdateFromTheBootloaderEndsWithTheMicrophonesOutcome) {
    // read_back is the version the completion message carries, and status_after is the full text
    // the user then sees.
    struct Case {
        FirmwareVersion read_back;
        const char* status_after;
    };
    // 0x0107 equals the image version and reads as success; 0x0104 differs, so the same message
    // reads as a failed update although the phase is Complete in both cases.
    const std::vector<Case> cases = {
        {IMAGE_VERSION, "Success: Microphone firmware updated to version v1.07"},
        {FirmwareVersion{0x0104}, "Error: Unable to update firmware."},
    };
    for (const Case& row : cases) {
        // The expected text doubles as the row's label, since the two rows differ in it.
        SCOPED_TRACE(row.status_after);
        AppState state = fresh_state();
        namespace names = message_names;
        // Builds the state through messages in the order the worker sends them, image version
        // first and device second, instead of setting fields, so the whole course of an update is
        // covered.
        ASSERT_TRUE(AppMessageHandler::handle_message(message(names::FIRMWARE_UPDATER_VERSION, IMAGE_VERSION), state));
        ASSERT_TRUE(AppMessageHandler::handle_message(message(names::MIC_DEVICE_STATE, MicDeviceState::ConnectedIsp{}),
                                                      state));
        // An ASSERT, because the following steps mean nothing if the update could not have been
        // started from here.
        ASSERT_TRUE(can_update(state));
        request_update(state);
        ASSERT_TRUE(AppMessageHandler::handle_message(message(names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{50}),
                                                      state));
        // Checked in the middle of the update: neither request_update nor progress changes the
        // device, so the text still speaks of the bootloader.
        EXPECT_EQ(status_text(state), "Connected to bootloader.");

        ASSERT_TRUE(AppMessageHandler::handle_message(message(names::FIRMWARE_UPDATE_COMPLETE, row.read_back), state));

        EXPECT_EQ(state.mic_device_state, (MicDeviceState::Connected{MicDeviceInfo{row.read_back}}));
        EXPECT_EQ(status_text(state), row.status_after);
        // False for the failed outcome too: the phase is Complete, and an update is offered only
        // from Idle.
        EXPECT_FALSE(can_update(state));
    }
}

TEST_F(AppStateTest, EachRecordIsWrittenBeforeTheStateChanges) {
    namespace names = message_names;
    // Progress is left out because it writes no record. Each message here is chosen to change the
    // state: 0x0108 differs from the preset image version, for example, and 0x0109 replaces an
    // unknown device. A message that changed nothing would fail the last check of the loop.
    const std::vector<AppMessage> logged_messages = {
        message(names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{0x0108}),
        message(names::MIC_DEVICE_STATE, connected(0x0109)),
        message(names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0104}),
        message(names::UPDATER_ERROR_RESPONSE, E::NoIspDevice{}),
    };
    for (const AppMessage& incoming : logged_messages) {
        SCOPED_TRACE(incoming.name);
        LogCapture log;
        AppState state = fresh_state();
        state.firmware_updater_version = IMAGE_VERSION;
        state.firmware_update_state = Phase::Updating{};
        // A copy, not a second fresh state: is_same_as compares the support text by object, and a
        // copy shares it.
        const AppState before = state;
        // A list instead of a single flag, so that no record at all, or more than one, also fails
        // the comparison with {true}.
        std::vector<bool> unchanged_at_record;
        // Runs while a record is being written, which lets it see the state at exactly that
        // moment. If the handler changed the state first, false would be stored.
        log.on_record([&](const LogRecord&) { unchanged_at_record.push_back(is_same_as(state, before)); });

        AppMessageHandler::handle_message(incoming, state);

        EXPECT_EQ(unchanged_at_record, std::vector<bool>{true});
        EXPECT_FALSE(is_same_as(state, before));
    }
}

TEST_F(AppStateTest, OtherMessagesPassThroughUnhandledAndChangeNothing) {
    // Names must match exactly: another word, other capitals, a trailing space and an empty name
    // are all refused.
    const std::vector<AppMessage> others = {
        message("firmware_update_started", ProgressPercentage{50}),
        message("Mic_Device_State", MicDeviceState::NotConnected{}),
        message("mic_device_state ", MicDeviceState::NotConnected{}),
        message("", FirmwareVersion{1}),
        // A known name with another name's payload is a sender's bug: not misread.
        message(message_names::MIC_DEVICE_STATE, FirmwareVersion{0x0104}),
    };
    for (const AppMessage& other : others) {
        SCOPED_TRACE(other.name);
        LogCapture log;
        AppState state = fresh_state();
        state.firmware_updater_version = IMAGE_VERSION;
        // Connected on purpose: the near-miss names carry NotConnected, so wrongly accepting one
        // would visibly replace this device.
        state.mic_device_state = connected(0x0104);
        const AppState before = state;

        // False tells the caller that the message was not for this handler.
        EXPECT_FALSE(AppMessageHandler::handle_message(other, state));

        EXPECT_TRUE(is_same_as(state, before));
        // Checks the device directly as well, so this does not rest on is_same_as alone.
        EXPECT_EQ(state.mic_device_state, connected(0x0104));
        EXPECT_TRUE(log.records().empty());
    }
}

TEST_F(AppStateTest, UpdateRequestMarksTheUpdateRunningAndSendsOneRequest) {
    AppState state = fresh_state();
    state.firmware_updater_version = IMAGE_VERSION;
    state.mic_device_state = connected(0x0104);
    // A leftover status, set so that the check below can show the request clearing it.
    state.status_error = StatusError::VersionMatches{};

    request_update(state);

    // The phase changes within request_update itself, before any worker answers, so can_update is
    // false at once and a second press is not offered.
    EXPECT_EQ(state.firmware_update_state, Phase::Updating{});
    EXPECT_FALSE(state.status_error.has_value());
    // The bar starts at 5 %, which fits the handler ignoring progress of 0 and 5: such reports
    // cannot pull it back.
    EXPECT_TRUE(same_bits(state.firmware_update_progress, 0.05));
    EXPECT_TRUE(is_updating(state));
    EXPECT_FALSE(can_update(state));

    // Close the channel: what was sent is still received, and nothing more.
    { [[maybe_unused]] AppState gone = std::move(state); }
    { [[maybe_unused]] UpdateRequestSender gone = std::move(channel.first); }
    // The queued request outlives its senders. The next receive() reports Disconnected because
    // both the state's sender and the fixture's are gone, which proves that exactly one request
    // was sent.
    EXPECT_TRUE(channel.second.receive().has_value());
    EXPECT_EQ(channel.second.receive().error(), ChannelError::Disconnected);
}

TEST_F(AppStateTest, UpdateRequestThatCannotBeSentEndsAsACriticalFailure) {
    LogCapture log;
    AppState state = fresh_state();
    state.firmware_updater_version = IMAGE_VERSION;
    state.mic_device_state = connected(0x0104);
    { [[maybe_unused]] UpdateRequestReceiver gone = std::move(channel.second); }

    request_update(state);

    // A failed send must not leave the phase at Updating: no worker would ever answer, and the
    // state would stay there.
    EXPECT_EQ(state.firmware_update_state, Phase::Failed{});
    EXPECT_EQ(state.status_error, StatusError{StatusError::CriticalError{}});
    EXPECT_FALSE(is_updating(state));
    // This record comes from request_update itself, so it lacks the UPDATER_ERROR_RESPONSE prefix
    // of errors reported by the worker.
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{{spdlog::level::err, "Failed to send the update request: Disconnected"}}));
}

struct CanUpdateCase {
    const char* description;
    Phase phase;
    MicDeviceState device;
    bool allow_downgrade;
    // Set to show that it has no say: the older microphone gives true both with and without an
    // error.
    std::optional<StatusError> status;
    bool can_update;
    bool updating;  // progress bar shown, close refused
};

TEST_F(AppStateTest, UpdateButtonShowsOnlyWhenIdleWithAnUpdatableMicrophone) {
    // An update is offered only from Idle, and then for a bootloader or for a connected microphone
    // that is older than the image or covered by the flag. The flag does not help when no device
    // is connected or known. Versions compare as whole numbers: 0x0200 is newer than 0x0107
    // although its low byte is smaller.
    const std::vector<CanUpdateCase> cases = {
        {"idle, older", Phase::Idle{}, connected(0x0104), false, std::nullopt, true, false},
        {"idle, older, error set", Phase::Idle{}, connected(0x0104), false, StatusError::CriticalError{}, true, false},
        {"idle, same", Phase::Idle{}, connected(0x0107), false, std::nullopt, false, false},
        {"idle, same, flag", Phase::Idle{}, connected(0x0107), true, std::nullopt, true, false},
        {"idle, newer", Phase::Idle{}, connected(0x0200), false, std::nullopt, false, false},
        {"idle, newer, flag", Phase::Idle{}, connected(0x0200), true, std::nullopt, true, false},
        {"idle, bootloader", Phase::Idle{}, MicDeviceState::ConnectedIsp{}, false, std::nullopt, true, false},
        {"idle, not connected", Phase::Idle{}, MicDeviceState::NotConnected{}, true, std::nullopt, false, false},
        {"idle, unknown", Phase::Idle{}, MicDeviceState::Unknown{}, true, std::nullopt, false, false},
        {"updating, older", Phase::Updating{}, connected(0x0104), true, std::nullopt, false, true},
        {"updating, bootloader", Phase::Updating{}, MicDeviceState::ConnectedIsp{}, false, std::nullopt, false, true},
        {"complete, older", Phase::Complete{{0x0104}}, connected(0x0104), true, std::nullopt, false, false},
        {"complete, bootloader", Phase::Complete{IMAGE_VERSION}, MicDeviceState::ConnectedIsp{}, false,
         std::nullopt, false, false},
        {"failed, older", Phase::Failed{}, connected(0x0104), true, std::nullopt, false, false},
        {"failed, bootloader", Phase::Failed{}, MicDeviceState::ConnectedIsp{}, false, std::nullopt, false, false},
    };
    for (const CanUpdateCase& row : cases) {
        SCOPED_TRACE(row.description);
        AppState state = fresh_state(row.allow_downgrade);
        state.firmware_updater_version = IMAGE_VERSION;
        state.firmware_update_state = row.phase;
        state.mic_device_state = row.device;
        state.status_error = row.status;
        EXPECT_EQ(can_update(state), row.can_update);
        // True for the Updating rows only; Complete and Failed both count as finished.
        EXPECT_EQ(is_updating(state), row.updating);
    }
}

struct SameAsCase {
    const char* description;
    // change_a and change_b each work on their own copy of one base state, so a row describes just
    // the difference between the two sides.
    std::function<void(AppState&)> change_a;
    std::function<void(AppState&)> change_b;
    bool same;
};

TEST_F(AppStateTest, ChangeTestTellsApartExactlyTheShownFields) {
    // Leaves its copy as the base, for rows where changing one side is enough.
    const auto nothing = [](AppState&) {};
    // Declared before the table because a lambda in it captures this by reference and runs later,
    // in the loop.
    const auto other_channel = make_request_channel();
    // Phase, device, image version, progress, status and support text count, including the
    // versions carried inside them. The sender and the downgrade flag do not, so a change there
    // goes unnoticed. Progress is compared by bits: -0.0 differs from 0.0, while two identical
    // NaNs are the same. The support text is compared by object, so an equal text in a new object
    // counts as a change.
    const std::vector<SameAsCase> cases = {
        {"copies", nothing, nothing, true},
        {"phase", nothing, [](AppState& s) { s.firmware_update_state = Phase::Updating{}; }, false},
        {"completed version", [](AppState& s) { s.firmware_update_state = Phase::Complete{{0x0107}}; },
         [](AppState& s) { s.firmware_update_state = Phase::Complete{{0x0108}}; }, false},
        {"completed, same version", [](AppState& s) { s.firmware_update_state = Phase::Complete{{0x0107}}; },
         [](AppState& s) { s.firmware_update_state = Phase::Complete{{0x0107}}; }, true},
        {"device alternative", nothing, [](AppState& s) { s.mic_device_state = MicDeviceState::ConnectedIsp{}; },
         false},
        {"device version", nothing, [](AppState& s) { s.mic_device_state = connected(0x0105); }, false},
        {"image version", nothing, [](AppState& s) { s.firmware_updater_version = FirmwareVersion{0x0108}; }, false},
        {"progress", nothing, [](AppState& s) { s.firmware_update_progress = 0.31; }, false},
        {"progress 0.0 and -0.0", nothing, [](AppState& s) { s.firmware_update_progress = -0.0; }, false},
        {"progress, same NaN pattern",
         [](AppState& s) { s.firmware_update_progress = std::numeric_limits<double>::quiet_NaN(); },
         [](AppState& s) { s.firmware_update_progress = std::numeric_limits<double>::quiet_NaN(); }, true},
        {"status set", nothing, [](AppState& s) { s.status_error = StatusError::CriticalError{}; }, false},
        {"status alternative", [](AppState& s) { s.status_error = StatusError::CriticalError{}; },
         [](AppState& s) { s.status_error = StatusError::CommunicationFailed{}; }, false},
        {"newer version carried", [](AppState& s) { s.status_error = StatusError::MicVersionNewer{{0x0108}}; },
         [](AppState& s) { s.status_error = StatusError::MicVersionNewer{{0x0109}}; }, false},
        {"same newer version", [](AppState& s) { s.status_error = StatusError::MicVersionNewer{{0x0108}}; },
         [](AppState& s) { s.status_error = StatusError::MicVersionNewer{{0x0108}}; }, true},
        {"support text, equal content but another object", nothing,
         [](AppState& s) { s.cs_text = make_support_text(); }, false},
        {"request sender", nothing, [&](AppState& s) { s.update_request_sender = other_channel.first; }, true},
        {"downgrade flag", nothing, [](AppState& s) { s.allow_downgrade = true; }, true},
    };
    AppState base = fresh_state();
    base.firmware_updater_version = IMAGE_VERSION;
    base.mic_device_state = connected(0x0104);
    // The row with -0.0 depends on this being positive zero.
    base.firmware_update_progress = 0.0;
    for (const SameAsCase& row : cases) {
        SCOPED_TRACE(row.description);
        // Both sides are copied from one base because copies share the support text object. A
        // different object on either side would make the rows that expect true fail.
        AppState a = base;
        AppState b = base;
        row.change_a(a);
        row.change_b(b);
        EXPECT_EQ(is_same_as(a, b), row.same);
        // Asked the other way round too, since many rows change only one side and the answer must
        // not depend on the order.
        EXPECT_EQ(is_same_as(b, a), row.same);
    }
}

TEST_F(AppStateTest, CopiesShareOneSupportTextAndOneChannel) {
    const AppState state = fresh_state();
    const AppState copy = state;
    // Compares the pointers, not the texts: is_same_as depends on copies sharing this object.
    EXPECT_EQ(copy.cs_text.get(), state.cs_text.get());
    // Sends through the copy and receives at the fixture's end, which shows that a copied sender
    // still feeds the original channel.
    ASSERT_TRUE(copy.update_request_sender.send(UpdateRequest{}).has_value());
    EXPECT_TRUE(channel.second.receive().has_value());
}

}  // namespace
