// Stopping a wait on the bus from another thread.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "bus_waits/bus_wait_stop.h"

namespace {

// Long enough for a busy machine under ThreadSanitizer; a stop that works
// ends the pause at once.
constexpr std::chrono::seconds BOUND{120};

// A stop ends a wait on the bus at once, where the system gives notices and
// where it does not (the wait then keeps its own time), also a stop that
// came before the wait began.
TEST(BusWaitStopTest, AStopEndsTheWaitAtOnce) {
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stopped before the wait" : "stopped during the wait");
        BusWaitStop stop(no_hid_change_watch());
        if (stop_first) stop.stop();
        auto paused = std::async(std::launch::async, [&] { stop.pause(std::chrono::hours(24)); });
        if (!stop_first) stop.stop();
        EXPECT_EQ(paused.wait_for(BOUND), std::future_status::ready);
        EXPECT_TRUE(stop.stopped());
        stop.rearm();
        EXPECT_FALSE(stop.stopped());
    }
}

}  // namespace
