// The command line's message queue: a wake ends a long wait at once, and a
// wake that comes before the wait is not lost.

#include "cli/app_message_queue.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Far longer than any test may take: a pop that waits this long has missed its wake.
constexpr auto FOR_EVER = std::chrono::milliseconds(std::chrono::hours(1));
constexpr auto BOUND = 30s;

TEST(AppMessageQueueTest, AWakeEndsAWaitThatHasNoMessage) {
    AppMessageQueue queue;
    auto popped = std::async(std::launch::async, [&queue] { return queue.pop_for(FOR_EVER); });
    std::this_thread::sleep_for(20ms);
    queue.wake();
    ASSERT_EQ(popped.wait_for(BOUND), std::future_status::ready) << "the wake was missed";
    EXPECT_FALSE(popped.get().has_value());
}

TEST(AppMessageQueueTest, AWakeBeforeTheWaitEndsItAndIsThenSpent) {
    AppMessageQueue queue;
    queue.wake();
    auto first = std::async(std::launch::async, [&queue] { return queue.pop_for(FOR_EVER); });
    ASSERT_EQ(first.wait_for(BOUND), std::future_status::ready) << "a wake before the wait was lost";
    EXPECT_FALSE(first.get().has_value());
    EXPECT_FALSE(queue.pop_for(10ms).has_value()) << "spent: the next pop waits again";
}

TEST(AppMessageQueueTest, MessagesComeFirstAndInOrder) {
    AppMessageQueue queue;
    queue.push({std::string(message_names::FIRMWARE_UPDATER_VERSION), FirmwareVersion{0x0107}});
    queue.push({std::string(message_names::MIC_DEVICE_STATE), MicDeviceState{MicDeviceState::NotConnected{}}});
    queue.wake();
    const auto first = queue.pop_for(FOR_EVER);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, message_names::FIRMWARE_UPDATER_VERSION);
    const auto second = queue.pop_for(FOR_EVER);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, message_names::MIC_DEVICE_STATE);
}

}  // namespace
