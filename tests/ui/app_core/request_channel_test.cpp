/*
 * Exercises a request channel: senders and one receiver joined by a queue that keeps the order of
 * sending. The channel stays open while a sender that was not moved from exists; requests already
 * queued are still delivered after the last one goes, and only then does receive fail. The tests
 * drop an end at a chosen moment by moving it into a local of an inner block. A second thread is
 * used only where a receive has to block.
 */
#include "ui/app_core/request_channel.h"

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// How long a receive that must block is watched before it counts as blocked.
constexpr auto BLOCKED_FOR = 50ms;

// A failed receive, for the right reason. A result holding a request fails
// the check instead of having .error() read from it.
template <class T>
::testing::AssertionResult disconnected(const std::expected<T, ChannelError>& result) {
    if (result.has_value()) {
        return ::testing::AssertionFailure() << "succeeded where it had to fail";
    }
    if (result.error() != ChannelError::Disconnected) {
        return ::testing::AssertionFailure() << "failed with another error";
    }
    return ::testing::AssertionSuccess();
}

TEST(RequestChannel, RequestsOfEachKindArriveInTheOrderSent) {
    auto [sender, receiver] = make_request_channel();
    const std::vector<WorkerRequest> sent{AwaitArrivalRequest{}, UpdateRequest{}, AwaitDepartureRequest{},
                                          AwaitArrivalRequest{}};
    // An ASSERT, because a request that was not queued would leave the loop below waiting for ever
    // while the sender is alive.
    for (const auto& request : sent) ASSERT_TRUE(sender.send(request).has_value());
    for (const auto& request : sent) {
        const auto received = receiver.receive();
        ASSERT_TRUE(received.has_value());
        // Compares the kind of request only, not its content.
        EXPECT_EQ(received->index(), request.index());
    }
}

TEST(RequestChannel, EveryRequestSentIsReceivedOnceThenReceiveFailsWhenSendersAreGone) {
    auto [sender, receiver] = make_request_channel();
    ASSERT_TRUE(sender.send(UpdateRequest{}).has_value());
    ASSERT_TRUE(sender.send(UpdateRequest{}).has_value());
    { [[maybe_unused]] UpdateRequestSender gone = std::move(sender); }

    EXPECT_TRUE(receiver.receive().has_value());
    EXPECT_TRUE(receiver.receive().has_value());
    EXPECT_TRUE(disconnected(receiver.receive()));
    // The end is lasting: a further receive on the drained, closed channel fails again instead of
    // blocking.
    EXPECT_TRUE(disconnected(receiver.receive()));
}

TEST(RequestChannel, ReceiveWaitsForASendFromAnotherThread) {
    auto [sender, receiver] = make_request_channel();
    // The async policy forces a real thread; a deferred task would not start before get(), and
    // wait_for would report it as deferred.
    auto received = std::async(std::launch::async, [&receiver] { return receiver.receive(); });

    // A thread that starts late also reads as a timeout, so a slow machine cannot make this check
    // fail.
    EXPECT_EQ(received.wait_for(BLOCKED_FOR), std::future_status::timeout);
    ASSERT_TRUE(sender.send(UpdateRequest{}).has_value());
    EXPECT_TRUE(received.get().has_value());
}

TEST(RequestChannel, AWaitingReceiveFailsWhenTheLastSenderGoes) {
    auto [sender, receiver] = make_request_channel();
    // An optional, so that reset() can destroy the copy while the other thread is still waiting.
    std::optional<UpdateRequestSender> copy(sender);
    auto received = std::async(std::launch::async, [&receiver] { return receiver.receive(); });

    { [[maybe_unused]] UpdateRequestSender gone = std::move(sender); }
    EXPECT_EQ(received.wait_for(BLOCKED_FOR), std::future_status::timeout) << "a copy still holds the channel open";
    copy.reset();
    EXPECT_TRUE(disconnected(received.get()));
}

TEST(RequestChannel, CopiesAndAssignmentsFeedTheSameQueueAndKeepItOpen) {
    auto [sender, receiver] = make_request_channel();
    UpdateRequestSender copy(sender);
    // Being attached elsewhere first, it has an old channel to let go of when it is assigned,
    // besides the new one to join.
    UpdateRequestSender assigned = make_request_channel().first;  // another channel's sender
    assigned = sender;
    assigned = assigned;  // onto itself: the count must not drop
    { [[maybe_unused]] UpdateRequestSender gone = std::move(sender); }

    ASSERT_TRUE(copy.send(UpdateRequest{}).has_value());
    ASSERT_TRUE(assigned.send(UpdateRequest{}).has_value());
    EXPECT_TRUE(receiver.receive().has_value());
    EXPECT_TRUE(receiver.receive().has_value());

    { [[maybe_unused]] UpdateRequestSender gone = std::move(copy); }
    { [[maybe_unused]] UpdateRequestSender gone = std::move(assigned); }
    // A sender counted once too often by the copy or the assignments would leave this receive
    // blocked.
    EXPECT_TRUE(disconnected(receiver.receive()));
}

TEST(RequestChannel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_request_channel();
    { [[maybe_unused]] UpdateRequestReceiver gone = std::move(receiver); }
    EXPECT_TRUE(disconnected(sender.send(UpdateRequest{})));
}

TEST(RequestChannel, AMovedFromSenderNeitherSendsNorHoldsTheChannelOpen) {
    auto [sender, receiver] = make_request_channel();
    UpdateRequestSender moved = std::move(sender);
    // The channel itself is still open through `moved`; it is this sender that has lost its
    // connection.
    EXPECT_TRUE(disconnected(sender.send(UpdateRequest{})));  // NOLINT(bugprone-use-after-move)
    { [[maybe_unused]] UpdateRequestSender gone = std::move(moved); }
    // `sender` is still in scope here but, moved from, no longer counts, so the receive fails
    // instead of blocking.
    EXPECT_TRUE(disconnected(receiver.receive()));
}

// A receiver that waits on something else besides (the window's worker on
// the bus) is woken by every send and by the last sender going, and can ask
// whether a receive would return at once.
TEST(RequestChannel, AWaitingReceiverIsWokenBySendsAndByTheChannelClosing) {
    auto [sender, receiver] = make_request_channel();
    int wakes = 0;
    // The count is checked straight after each send or drop, so the callback has to have run by
    // the time that operation returns.
    receiver.wake_on_request([&wakes] { ++wakes; });
    EXPECT_FALSE(receiver.ready());

    ASSERT_TRUE(sender.send(UpdateRequest{}).has_value());
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(receiver.ready());
    ASSERT_TRUE(receiver.receive().has_value());
    EXPECT_FALSE(receiver.ready());

    UpdateRequestSender copy = sender;
    { [[maybe_unused]] UpdateRequestSender gone = std::move(sender); }
    EXPECT_EQ(wakes, 1) << "a sender is left";
    EXPECT_FALSE(receiver.ready());
    { [[maybe_unused]] UpdateRequestSender gone = std::move(copy); }
    EXPECT_EQ(wakes, 2) << "the last sender went";
    // Ready means that a receive would not block, not that a request is there: a closed, empty
    // channel is ready too, and its receive fails.
    EXPECT_TRUE(receiver.ready());
    EXPECT_TRUE(disconnected(receiver.receive()));
}

}  // namespace
