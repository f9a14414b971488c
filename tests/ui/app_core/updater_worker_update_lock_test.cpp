// One update at a time on a machine: the worker holds the machine-wide lock
// from before its first write until the outcome, writes nothing when another
// program holds it, and goes on (saying so) where the system has no lock.

#include <atomic>
#include <optional>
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

using hidsim::Personality;

// Answers as told, and records whether a hold is alive right now.
class ScriptedUpdateLock final : public UpdateLock {
public:
    enum class Answer { Free, HeldElsewhere, Refused, Unavailable };

    UpdateLockResult try_acquire() override {
        ++asked;
        switch (answer) {
        case Answer::Free:
            held = true;
            return {UpdateLockResult::Held{std::make_unique<Hold>(*this)}};
        case Answer::HeldElsewhere: return {UpdateLockResult::HeldElsewhere{"/run/lock/x"}};
        case Answer::Refused: return {UpdateLockResult::Refused{"/run/lock/x is a FIFO"}};
        case Answer::Unavailable: return {UpdateLockResult::Unavailable{"no lock folder"}};
        }
        return {UpdateLockResult::HeldElsewhere{"/run/lock/x"}};
    }

    Answer answer = Answer::Free;
    std::atomic<int> asked{0};
    std::atomic<bool> held{false};

private:
    struct Hold final : UpdateLockHold {
        explicit Hold(ScriptedUpdateLock& owner) : owner(owner) {}
        ~Hold() override { owner.held = false; }
        ScriptedUpdateLock& owner;
    };
};

class UpdaterWorkerUpdateLock : public ::testing::Test {
protected:
    void SetUp() override {
        hidsim::reset();
        hidsim::use_virtual_time();
        record->after_each = [this](const AppMessage& message) {
            if (message.name == message_names::FIRMWARE_UPDATE_COMPLETE ||
                message.name == message_names::UPDATER_ERROR_RESPONSE) {
                held_at_outcome = held_at_outcome || lock.held;
            }
        };
    }
    void TearDown() override { hidsim::reset(); }

    void run_worker(int requests) {
        // Whether the lock was held when the first report reached the device.
        hidsim::on_trace([this](std::string_view line) {
            if (line.starts_with("write to the") && !first_write_seen) {
                first_write_seen = true;
                held_at_first_write = lock.held;
            }
        });
        serve_queued_updates(record, requests, {clock, no_sleep_inhibitor(), lock});
    }

    std::vector<std::string> outcomes() {
        std::vector<std::string> result;
        for (const auto& m : record->snapshot()) {
            if (m.name == message_names::FIRMWARE_UPDATE_COMPLETE) result.push_back("complete");
            if (m.name == message_names::UPDATER_ERROR_RESPONSE) {
                result.push_back(fmt::format("{}", std::get<UpdaterError>(m.payload)));
            }
        }
        return result;
    }

    LogCapture log;
    VirtualClock clock;
    ScriptedUpdateLock lock;
    std::shared_ptr<MessageRecord> record = std::make_shared<MessageRecord>();
    bool first_write_seen = false;
    bool held_at_first_write = false;
    bool held_at_outcome = false;
};

// The first write of an update is the jump report from the microphone, or
// the connect command from the bootloader.
TEST_F(UpdaterWorkerUpdateLock, IsHeldFromTheFirstWriteAndReleasedBeforeTheOutcomeIsReported) {
    for (const auto starts_as : {Personality::Microphone, Personality::Bootloader}) {
        SCOPED_TRACE(starts_as == Personality::Microphone ? "microphone" : "bootloader");
        hidsim::reset();
        hidsim::use_virtual_time();
        auto config = microphone_at(0x0104);
        config.starts_as = starts_as;
        hidsim::plug_in(config);
        record = std::make_shared<MessageRecord>();
        record->after_each = [this](const AppMessage& message) {
            if (message.name == message_names::FIRMWARE_UPDATE_COMPLETE) held_at_outcome = lock.held;
        };
        first_write_seen = false;
        held_at_outcome = true;

        run_worker(1);
        EXPECT_EQ(outcomes(), std::vector<std::string>{"complete"});
        EXPECT_TRUE(first_write_seen);
        EXPECT_TRUE(held_at_first_write);
        EXPECT_FALSE(held_at_outcome);
    }
}

// Held by another program, or its name taken by something that cannot be
// locked (whoever put it there may be updating): never an update without it.
// Each refusal names the lock in the log; one that waiting will not end says
// what is wrong instead of "another update is running".
TEST_F(UpdaterWorkerUpdateLock, HeldByAnotherProgramOrRefusedWritesNothingAndSaysSo) {
    struct Case {
        ScriptedUpdateLock::Answer answer;
        std::string outcome;
        std::string warning;
    };
    const std::vector<Case> cases{
        {ScriptedUpdateLock::Answer::HeldElsewhere, "AnotherUpdateRunning",
         "Update lock held by another program: /run/lock/x"},
        {ScriptedUpdateLock::Answer::Refused, R"(UpdateLockRefused("/run/lock/x is a FIFO"))",
         "Update lock unusable, nothing written: /run/lock/x is a FIFO"},
    };
    for (const auto& [answer, outcome, warning] : cases) {
        SCOPED_TRACE(outcome);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::plug_in(microphone_at(0x0104));
        record = std::make_shared<MessageRecord>();
        first_write_seen = false;
        lock.asked = 0;
        LogCapture this_case;
        lock.answer = answer;
        run_worker(2);
        // Each request is answered, and neither wrote a single report.
        EXPECT_EQ(outcomes(), (std::vector<std::string>{outcome, outcome}));
        EXPECT_EQ(lock.asked, 2);
        EXPECT_FALSE(first_write_seen);
        EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
        std::vector<std::string> warnings;
        for (const auto& r : this_case.records()) {
            if (r.level == spdlog::level::warn && r.message.starts_with("Update lock")) warnings.push_back(r.message);
        }
        EXPECT_EQ(warnings, (std::vector<std::string>{warning, warning}));
    }
}

TEST_F(UpdaterWorkerUpdateLock, FreeAgainTheNextRequestUpdates) {
    hidsim::plug_in(microphone_at(0x0104));
    lock.answer = ScriptedUpdateLock::Answer::HeldElsewhere;
    record->after_each = [this](const AppMessage& message) {
        if (message.name == message_names::UPDATER_ERROR_RESPONSE) lock.answer = ScriptedUpdateLock::Answer::Free;
    };
    run_worker(2);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"AnotherUpdateRunning", "complete"}));
    EXPECT_EQ(hidsim::current_release_number(), 0x0107);
}

// A refusal is no update: it says nowhere it stopped, not even where the
// update before it did.
TEST_F(UpdaterWorkerUpdateLock, ARefusalAfterAFailedUpdateSaysNoStep) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = hidsim::FaultKind::WrongChecksum, .target = Personality::Bootloader,
                    .at = isp_reports::CONNECT});
    record->after_each = [this](const AppMessage& message) {
        if (message.name == message_names::UPDATER_ERROR_RESPONSE) {
            lock.answer = ScriptedUpdateLock::Answer::HeldElsewhere;
        }
    };
    run_worker(2);
    std::vector<std::optional<UpdateStep>> steps;
    for (const auto& m : record->snapshot()) {
        if (m.name == message_names::UPDATER_ERROR_RESPONSE) steps.push_back(m.stopped_at);
    }
    EXPECT_EQ(outcomes().back(), "AnotherUpdateRunning");
    EXPECT_EQ(steps, (std::vector<std::optional<UpdateStep>>{UpdateStep::of(UpdateStep::Kind::Connect), std::nullopt}));
}

TEST_F(UpdaterWorkerUpdateLock, WithoutALockFromTheSystemTheUpdateGoesOnAndTheLogSaysWhyOnce) {
    hidsim::plug_in(microphone_at(0x0104));
    lock.answer = ScriptedUpdateLock::Answer::Unavailable;
    run_worker(2);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"complete", "complete"}));
    std::vector<LogRecord> warnings;
    for (const auto& r : log.records()) {
        if (r.message.starts_with("No update lock")) warnings.push_back(r);
    }
    EXPECT_EQ(
        warnings,
        (std::vector<LogRecord>{
            {spdlog::level::warn, "No update lock, another program could update at the same time (no lock folder)"}}));
}

}  // namespace
