// The worker keeps the machine awake for exactly the update: the lock is held
// while the bootloader is written and released on every way out.

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hidsim.h"
#include "log_capture.h"
#include "recording_sink.h"
#include "sim_microphone.h"
#include "worker_harness.h"
#include "ui/app_core/updater_worker.h"

namespace {

using hidsim::FaultKind;
using hidsim::Personality;

// Counts locks taken and released, and whether one is held right now.
class RecordingSleepInhibitor final : public SleepInhibitor {
public:
    // The lock refers back to this object and records its release in its destructor, so giving up
    // the pointer, by a normal return or by unwinding, is what counts as a release. The inhibitor
    // must outlive the locks it hands out.
    std::unique_ptr<SleepLock> keep_awake() override {
        ++taken;
        held = true;
        return std::make_unique<Lock>(*this);
    }
    std::atomic<int> taken{0};
    std::atomic<int> released{0};
    // A flag and not a count, so it is right for one lock at a time: with two overlapping, the
    // release of the first would clear it.
    std::atomic<bool> held{false};

private:
    struct Lock final : SleepLock {
        explicit Lock(RecordingSleepInhibitor& owner) : owner(owner) {}
        ~Lock() override {
            owner.held = false;
            ++owner.released;
        }
        RecordingSleepInhibitor& owner;
    };
};

class UpdaterWorkerSleepLock : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the plug-in, so that each test begins with just this microphone
        // at v1.04.
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::plug_in(microphone_at(0x0104));
        // Whether the lock was held at the moments that matter.
        hidsim::on_image_written([this](std::span<const std::uint8_t>) { held_while_writing = inhibitor.held.load(); });
        record->after_each = [this](const AppMessage& message) {
            if (message.name == message_names::FIRMWARE_UPDATE_PROGRESS) {
                // Once set it stays set, so a single progress message seen without the lock is
                // enough to fail the test.
                progress_seen_unlocked = progress_seen_unlocked || !inhibitor.held;
            } else if (message.name == message_names::FIRMWARE_UPDATE_COMPLETE ||
                       message.name == message_names::UPDATER_ERROR_RESPONSE) {
                // Overwritten by each outcome, so after two updates it tells about the second.
                held_at_outcome = inhibitor.held.load();
            }
        };
    }
    void TearDown() override { hidsim::reset(); }

    // Serves `requests` queued update requests, then ends on the closed channel.
    void run_worker(int requests) { serve_queued_updates(record, requests, {clock, inhibitor}); }

    // Leaves out progress messages, whose number depends on how far an update got, so that tests
    // can compare the short sequence of the others.
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& m : record->snapshot()) {
            if (m.name != message_names::FIRMWARE_UPDATE_PROGRESS) result.push_back(m.name);
        }
        return result;
    }

    LogCapture log;
    VirtualClock clock;
    RecordingSleepInhibitor inhibitor;
    std::shared_ptr<MessageRecord> record = std::make_shared<MessageRecord>();
    // This starts false and held_at_outcome starts true, each the value that fails the success
    // test, so hooks that never ran cannot pass for a good result.
    bool held_while_writing = false;
    bool progress_seen_unlocked = false;
    bool held_at_outcome = true;
};

TEST_F(UpdaterWorkerSleepLock, IsHeldWhileTheImageIsWrittenAndReleasedAfterSuccess) {
    run_worker(1);
    EXPECT_EQ(names().back(), "firmware_update_complete");
    EXPECT_TRUE(held_while_writing);
    EXPECT_FALSE(progress_seen_unlocked);
    EXPECT_FALSE(held_at_outcome);
    EXPECT_EQ(inhibitor.taken, 1);
    EXPECT_EQ(inhibitor.released, 1);
}

TEST_F(UpdaterWorkerSleepLock, IsReleasedAfterAFailedUpdateAndTakenAgainForTheNext) {
    // The fault strikes during the first update only; the second runs through, which gives one
    // error and one completion below.
    hidsim::inject({.kind = FaultKind::WriteError, .target = Personality::Bootloader, .at = 100});
    run_worker(2);
    EXPECT_EQ(names(), (std::vector<std::string>{"firmware_updater_version", "mic_device_state",
                                                 "updater_error_response", "firmware_update_complete"}));
    EXPECT_FALSE(held_at_outcome);
    // Two locks for two requests: the second update takes its own instead of going on under the
    // first.
    EXPECT_EQ(inhibitor.taken, 2);
    EXPECT_EQ(inhibitor.released, 2);
}

TEST_F(UpdaterWorkerSleepLock, IsNotTakenWhenThereIsNothingToUpdate) {
    // With the HID library failing to start, the worker ends before it serves the queued request,
    // so no lock may be taken.
    hidsim::inject({.kind = FaultKind::InitFailure});
    run_worker(1);
    EXPECT_EQ(inhibitor.taken, 0);
}

TEST_F(UpdaterWorkerSleepLock, IsReleasedWhenTheWorkerMeetsAnError) {
    // A sink that fails hard mid-transfer: the exception leaves the update by
    // unwinding; the worker reports it and ends without throwing.
    int progress_messages = 0;
    // Replaces the hook set in SetUp, so held_at_outcome now records the lock at the fiftieth
    // progress message and not at the outcome.
    record->after_each = [&](const AppMessage& message) {
        // The count rises on progress messages only and matches 50 once, so the error message sent
        // after the throw is delivered normally.
        if (message.name == message_names::FIRMWARE_UPDATE_PROGRESS && ++progress_messages == 50) {
            held_at_outcome = inhibitor.held.load();
            throw std::runtime_error("sink broke");
        }
    };
    run_worker(1);
    EXPECT_EQ(names().back(), "updater_error_response");
    EXPECT_TRUE(held_at_outcome) << "the lock was not held mid-transfer";
    EXPECT_FALSE(inhibitor.held);
    EXPECT_EQ(inhibitor.taken, 1);
    EXPECT_EQ(inhibitor.released, 1);
}

}  // namespace
