// The command line's message queue: a wake ends a wait that is blocked, a
// wake that comes before the wait is not lost, and a wake ends one wait only.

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
    // Woken only once the pop is blocked: a wake before it is another case.
    const auto given_up = std::chrono::steady_clock::now() + BOUND;
    while (queue.waiting() == 0 && std::chrono::steady_clock::now() < given_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.waiting(), 1) << "the pop never began to wait";
    queue.wake();
    const bool woken = popped.wait_for(BOUND) == std::future_status::ready;
    // A missed wake leaves the pop waiting: a message frees it, so the test ends.
    if (!woken) queue.push({std::string(message_names::FIRMWARE_UPDATER_VERSION), FirmwareVersion{0}});
    ASSERT_TRUE(woken) << "the wake was missed";
    EXPECT_FALSE(popped.get().has_value());
}

TEST(AppMessageQueueTest, AWakeBeforeTheWaitEndsItAndIsThenSpent) {
    AppMessageQueue queue;
    queue.wake();
    auto first = std::async(std::launch::async, [&queue] { return queue.pop_for(FOR_EVER); });
    const bool woken = first.wait_for(BOUND) == std::future_status::ready;
    if (!woken) queue.push({std::string(message_names::FIRMWARE_UPDATER_VERSION), FirmwareVersion{0}});
    ASSERT_TRUE(woken) << "a wake before the wait was lost";
    EXPECT_FALSE(first.get().has_value());
    // Spent: the next pop waits its whole time. pop_for measures that time on
    // the steady clock, so the bound holds however busy the machine is.
    constexpr auto WAIT = 50ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_for(WAIT).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, WAIT) << "the spent wake ended the next wait too";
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
