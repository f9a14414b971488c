// The system's device notices: a wait on them ends when another thread wakes
// it, so the window's worker hears an Update press or the window closing at
// once while it watches the bus.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/device/hid_change_watch.h"

namespace {

TEST(SystemHidChangeWatch, AWakeEndsTheWaitUnderWayOrTheNextOne) {
    HidChangeWatch& watch = platform::system_hid_change_watch();
    // Where the system gives no notices a wait returns at once: nothing to wake.
    if (!watch.wait(std::chrono::milliseconds(0))) GTEST_SKIP() << "no device notices on this system";
    for (const bool woken_first : {true, false}) {
        SCOPED_TRACE(woken_first ? "woken before the wait" : "woken while it may be waiting");
        if (woken_first) watch.wake();
        auto waited = std::async(std::launch::async, [&] { return watch.wait(std::chrono::hours(24)); });
        if (!woken_first) watch.wake();
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wake was lost";
        EXPECT_TRUE(waited.get());
    }
}

}  // namespace
