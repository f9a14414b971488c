// The machine-wide update lock on Windows: a named mutex in the Global
// namespace. One holder at a time, and a holder that ends without releasing
// it (killed, crashed) leaves it to the next program.

#include "platform/update_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

enum class Outcome { Held, HeldElsewhere, Unavailable };

Outcome outcome_of(const UpdateLockResult& result) {
    if (std::holds_alternative<UpdateLockResult::Held>(result.value)) return Outcome::Held;
    if (std::holds_alternative<UpdateLockResult::HeldElsewhere>(result.value)) return Outcome::HeldElsewhere;
    return Outcome::Unavailable;
}

// A mutex belongs to a thread, and the same thread may take it twice: each
// taker here is a thread of its own, as each program's worker is.
Outcome try_on_another_thread() {
    Outcome outcome = Outcome::Unavailable;
    std::thread([&] {
        auto result = platform::system_update_lock().try_acquire();
        outcome = outcome_of(result);
    }).join();  // a hold taken here is released before the thread ends
    return outcome;
}

TEST(UpdateLockWindows, OneHolderAtATimeAndFreeOnceReleased) {
    auto held = platform::system_update_lock().try_acquire();
    ASSERT_EQ(outcome_of(held), Outcome::Held);
    EXPECT_EQ(try_on_another_thread(), Outcome::HeldElsewhere);
    held = {};
    EXPECT_EQ(try_on_another_thread(), Outcome::Held);
}

TEST(UpdateLockWindows, AHolderThatEndsWithoutReleasingBlocksNobody) {
    // The holder's thread ends with the mutex still taken, as a killed
    // program's would: the system marks it abandoned.
    std::thread([] {
        auto result = platform::system_update_lock().try_acquire();
        ASSERT_EQ(outcome_of(result), Outcome::Held);
        auto& held = std::get<UpdateLockResult::Held>(result.value);
        (void)held.hold.release();  // never released, never closed
    }).join();
    EXPECT_EQ(try_on_another_thread(), Outcome::Held);
}

}  // namespace
