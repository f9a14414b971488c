// The soak: many consecutive updates in one process, through the worker and
// the window's state, on the simulated bus in virtual time. Nothing may build
// up: every update sends the bootloader the same reports (the packet counter
// starts each conversation afresh), the same handles stay open, and the
// heap's bytes in use stay flat. Leaks are the AddressSanitizer build's job
// (scripts/sanitizers runs this test there too).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidsim.h"
#include "log_capture.h"
#include "sim_microphone.h"
#include "worker_harness.h"

namespace {

constexpr int UPDATES = 200;
// Allocator pools settle during the first updates; growth is measured after.
constexpr int WARM_UP = 20;
// An update moves about 60 KB of reports and 500 messages; keeping even one
// 28 KB image copy per update would add about 5 MB over the measured updates.
constexpr long GROWTH_BOUND_KB = 1024;

// The heap's bytes in use (small blocks and mapped ones), or why it cannot
// be measured here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes replace the allocator and keep freed memory in
// quarantine; ASan's leak check takes the place of this figure there.
constexpr const char* UNMEASURED = "the sanitizer's allocator replaces malloc's";
#elif !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 33)
constexpr const char* UNMEASURED = "no mallinfo2 (glibc 2.33 or later) in this C library";
#else
constexpr const char* UNMEASURED = nullptr;
#endif

std::optional<long> heap_in_use_kb() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    if (UNMEASURED == nullptr) {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
    }
#endif
    return std::nullopt;
}

TEST(Soak, TwoHundredUpdatesInOneProcessLeaveNothingBehind) {
    hidsim::reset();
    hidsim::use_virtual_time();
    hidsim::plug_in(microphone_at(0x0104));
    LogCapture log;  // the handler's records, in memory and then dropped
    VirtualClock clock;
    WorkerSession session(WorkerSystem{clock}, true);
    session.forget_history();
    ASSERT_TRUE(session.handle_start_up());
    const int handles_at_start = hidsim::open_handle_count();

    std::vector<std::vector<std::uint8_t>> first_conversation;
    std::optional<long> heap_after_warm_up;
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
        if (i + 1 == WARM_UP) heap_after_warm_up = heap_in_use_kb();
    }
    const std::optional<long> heap_at_end = heap_in_use_kb();
    session.close_and_join();

    const std::string memory =
        heap_after_warm_up && heap_at_end
            ? fmt::format("heap in use {} KB after {} updates, {} KB after {} ({:+} KB)", *heap_after_warm_up,
                          WARM_UP, *heap_at_end, UPDATES, *heap_at_end - *heap_after_warm_up)
            : fmt::format("heap in use not measured: {}", UNMEASURED ? UNMEASURED : "mallinfo2 gave nothing");

    std::printf("%s", fmt::format("Soak: {} updates, {} complete; bootloader conversations differing from the first: {};\n"
                                  "open handles {} at start, changed after {} updates, {} after the worker ended;\n"
                                  "{}\n",
                                  UPDATES, completed, differing_conversations, handles_at_start, handle_changes,
                                  hidsim::open_handle_count(), memory)
                              .c_str());
    EXPECT_EQ(completed, UPDATES);
    EXPECT_EQ(first_conversation.size(), std::size_t{isp_reports::PER_UPDATE});
    EXPECT_EQ(differing_conversations, 0);
    EXPECT_EQ(handle_changes, 0);
    EXPECT_EQ(hidsim::open_handle_count(), 0);
    hidsim::reset();
    // Every other check has run; only the memory figure is missing.
    if (!heap_after_warm_up || !heap_at_end) GTEST_SKIP() << memory;
    EXPECT_LT(*heap_at_end - *heap_after_warm_up, GROWTH_BOUND_KB);
}

}  // namespace
