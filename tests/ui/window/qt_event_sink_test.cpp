/*
 * Checks the path of a message from a sink, through the Qt event loop, to the handler of the
 * AppMessageReceiver that made the sink. Submitting only queues a message; the tests run the loop
 * or call processEvents to have it delivered. They cover order across threads, replay to a late
 * handler, and failure once the receiver is destroyed.
 */
#include "ui/window/qt_event_sink.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "recording_sink.h"

namespace {

constexpr int SAFETY_TIMEOUT_MS = 10'000;

// Returns count + 1 messages, the version first and then progress 0 to count - 1. The values
// differ, so comparing whole vectors exposes a lost, repeated or reordered message.
std::vector<AppMessage> numbered_progress(std::uint32_t count) {
    std::vector<AppMessage> messages;
    messages.push_back({std::string(message_names::FIRMWARE_UPDATER_VERSION), FirmwareVersion{263}});
    for (std::uint32_t i = 0; i < count; ++i) {
        messages.push_back({std::string(message_names::FIRMWARE_UPDATE_PROGRESS), ProgressPercentage{i}});
    }
    return messages;
}

// Runs the event loop until `expected` messages arrived (or the safety bound passed).
void run_event_loop_until(const std::vector<AppMessage>& delivered, std::size_t expected) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (delivered.size() >= expected) QCoreApplication::quit();
    });
    poll.start(1);
    QTimer::singleShot(SAFETY_TIMEOUT_MS, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}

TEST(QtEventSink, MessagesSubmittedFromAnotherThreadBeforeTheLoopRunsArriveInOrder) {
    std::vector<AppMessage> delivered;
    std::thread::id delivering_thread;
    AppMessageReceiver receiver([&](const AppMessage& message) {
        delivered.push_back(message);
        delivering_thread = std::this_thread::get_id();
    });
    const auto sent = numbered_progress(500);

    std::thread worker([sink = receiver.make_sink(), &sent]() mutable {
        for (const AppMessage& message : sent) {
            EXPECT_TRUE(sink->submit(message).has_value());
        }
    });
    // Joining first means all 501 messages are queued before the loop starts, and the worker is
    // gone before delivered is read.
    worker.join();
    EXPECT_TRUE(delivered.empty()) << "nothing is delivered before the loop runs";

    run_event_loop_until(delivered, sent.size());

    EXPECT_EQ(delivered, sent);
    EXPECT_EQ(delivering_thread, std::this_thread::get_id());
}

TEST(QtEventSink, MessagesDeliveredBeforeAHandlerIsSetAreReplayedToIt) {
    AppMessageReceiver receiver;
    const auto sent = numbered_progress(3);
    auto sink = receiver.make_sink();
    for (const AppMessage& message : sent) {
        ASSERT_TRUE(sink->submit(message).has_value());
    }
    // The loop hands the four messages over while no handler is set, so the receiver has to keep
    // them.
    QCoreApplication::processEvents();

    std::vector<AppMessage> delivered;
    receiver.set_handler([&](const AppMessage& message) { delivered.push_back(message); });
    // No events are processed after set_handler, so the replay must happen inside that call.
    EXPECT_EQ(delivered, sent);

    ASSERT_TRUE(sink->submit(sent.front()).has_value());
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.size(), sent.size() + 1);
}

TEST(QtEventSink, SubmittingFailsOnceTheReceiverIsGone) {
    // Declared outside the block so that the sink outlives its receiver.
    std::unique_ptr<EventSink> sink;
    {
        AppMessageReceiver receiver([](const AppMessage&) {});
        sink = receiver.make_sink();
        // Pending when the receiver goes: must be dropped with it, not delivered to freed memory.
        ASSERT_TRUE(sink->submit({std::string(message_names::MIC_DEVICE_STATE), MicDeviceState{}}).has_value());
    }
    QCoreApplication::processEvents();
    const auto result = sink->submit({std::string(message_names::MIC_DEVICE_STATE), MicDeviceState{}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fmt::format("{}", result.error()), "SinkError(\"the message receiver is gone\")");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The application object must exist before the tests run, since they use its event loop on
    // this thread.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
