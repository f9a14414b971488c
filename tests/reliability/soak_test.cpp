// The soak: many consecutive updates in one process, through the worker and
// the window's state, on the simulated bus in virtual time. Nothing may build
// up: every update sends the bootloader the same reports (the packet counter
// starts each conversation afresh), the same handles stay open, and the
// resident memory stays flat. Leaks are the AddressSanitizer build's job
// (scripts/sanitizers runs this test there too).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidsim.h"
#include "log_capture.h"
#include "sim_microphone.h"
#include "worker_session.h"

namespace {

constexpr int UPDATES = 200;
// Allocator pools settle during the first updates; growth is measured after.
constexpr int WARM_UP = 20;
// An update moves about 60 KB of reports and 500 messages; keeping even one
// 28 KB image copy per update would add about 5 MB over the measured updates.
constexpr long RSS_GROWTH_BOUND_KB = 1024;
// Sanitizer runtimes keep freed memory in quarantine and grow shadow memory
// and history buffers as they go, so resident memory says nothing there;
// ASan's leak check takes its place in that build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RSS_IS_MEANINGFUL = false;
#else
constexpr bool RSS_IS_MEANINGFUL = true;
#endif

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Soak, TwoHundredUpdatesInOneProcessLeaveNothingBehind) {
    hidsim::reset();
    hidsim::use_virtual_time();
    hidsim::plug_in(microphone_at(0x0104));
    LogCapture log;  // the handler's records, in memory and then dropped
    VirtualClock clock;
    WorkerSession session(true, clock);
    session.forget_history();
    ASSERT_TRUE(session.handle_start_up());
    const int handles_at_start = hidsim::open_handle_count();

    std::vector<std::vector<std::uint8_t>> first_conversation;
    long rss_after_warm_up = 0;
    int completed = 0;
    int differing_conversations = 0;
    int handle_changes = 0;
    for (int i = 0; i < UPDATES; ++i) {
        ASSERT_TRUE(session.update()) << "update " << i << " has no outcome";
        if (session.state().firmware_update_state == FirmwareUpdateState{FirmwareUpdateState::Complete{
                                                         FirmwareVersion{0x0107}}}) {
            ++completed;
        }
        auto conversation = hidsim::writes_to(hidsim::Personality::Bootloader);
        if (i == 0) {
            first_conversation = std::move(conversation);
        } else if (conversation != first_conversation) {
            ++differing_conversations;
        }
        if (hidsim::open_handle_count() != handles_at_start) ++handle_changes;
        hidsim::clear_observations();
        clock.sleeps.clear();
        if (i + 1 == WARM_UP) rss_after_warm_up = resident_kb();
    }
    const long rss_at_end = resident_kb();
    session.close_and_join();

    std::printf("%s", fmt::format("Soak: {} updates, {} complete; bootloader conversations differing from the first: {};\n"
                                  "open handles {} at start, changed after {} updates, {} after the worker ended;\n"
                                  "resident memory {} KB after {} updates, {} KB after {} ({:+} KB)\n",
                                  UPDATES, completed, differing_conversations, handles_at_start, handle_changes,
                                  hidsim::open_handle_count(), rss_after_warm_up, WARM_UP, rss_at_end, UPDATES,
                                  rss_at_end - rss_after_warm_up)
                              .c_str());
    EXPECT_EQ(completed, UPDATES);
    EXPECT_EQ(first_conversation.size(), 2u + 503u);  // connect, sync, every piece
    EXPECT_EQ(differing_conversations, 0);
    EXPECT_EQ(handle_changes, 0);
    EXPECT_EQ(hidsim::open_handle_count(), 0);
    if (RSS_IS_MEANINGFUL) EXPECT_LT(rss_at_end - rss_after_warm_up, RSS_GROWTH_BOUND_KB);
    hidsim::reset();
}

}  // namespace
