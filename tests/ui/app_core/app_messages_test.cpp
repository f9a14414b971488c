/*
 * Checks that submit_message passes a message on to its sink, and logs a failure when the sink
 * refuses it. Each test keeps its own pointer to the MessageRecord behind a RecordingSink, so it
 * can still read the record after the calls, and creates a LogCapture before submitting.
 */
#include "ui/app_core/app_messages.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "recording_sink.h"

namespace {

TEST(SubmitMessage, HandsNameAndPayloadToTheSink) {
    auto record = std::make_shared<MessageRecord>();
    RecordingSink sink(record);
    LogCapture log;

    submit_message(sink, message_names::MIC_DEVICE_STATE, MicDeviceState{MicDeviceState::ConnectedIsp{}});
    submit_message(sink, message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{42});

    // The names are written out as text here, so a changed constant in message_names fails this
    // comparison.
    EXPECT_EQ(record->snapshot(),
              (std::vector<AppMessage>{{"mic_device_state", MicDeviceState::ConnectedIsp{}},
                                       {"firmware_update_progress", ProgressPercentage{42}}}));
    EXPECT_TRUE(log.records().empty());
}

TEST(SubmitMessage, ARefusedMessageIsLoggedAtErrorWithItsNameTypeAndTheFailure) {
    auto record = std::make_shared<MessageRecord>();
    // submit() tests this flag before it stores anything, which is why the snapshot below is
    // empty.
    record->refuse = true;
    RecordingSink sink(record);
    LogCapture log;

    submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, UpdaterError::NoMicDevice{});
    submit_message(sink, message_names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{263});

    EXPECT_TRUE(record->snapshot().empty());
    // The record names the payload's type but not its value: 263 does not appear.
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{
                  {spdlog::level::err, "Failed to submit command AppMessageId { name: \"updater_error_response\", "
                                       "payload: UpdaterError }: SinkError(\"refused by the test\")"},
                  {spdlog::level::err, "Failed to submit command AppMessageId { name: \"firmware_updater_version\", "
                                       "payload: FirmwareVersion }: SinkError(\"refused by the test\")"},
              }));
}

}  // namespace
