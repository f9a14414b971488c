// The window follows the bus while idle: the worker, asked to, reports a
// device arriving and the device shown leaving as the start-up search
// reports what it finds, and the session shows each as it would have shown
// that bus at start-up.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hidsim.h"
#include "log_capture.h"
#include "sim_microphone.h"
#include "ui/app_core/status_text.h"
#include "worker_harness.h"

namespace {

using hidsim::FaultKind;
using hidsim::Personality;
using namespace std::chrono_literals;

// Device notices as a test gives them. The test posts each change of the
// bus; the worker makes it on its own thread as its current wait ends, then
// lists the bus, as after a notice. A wait with nothing posted lasts until
// something is, or until woken: the bus is never listed on a timer here, so
// the worker sees exactly the changes posted, in order.
class PostedChanges final : public HidChangeWatch {
public:
    bool wait(std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !steps_.empty() || woken_; });
        waiting_ = false;
        woken_ = false;
        auto steps = std::exchange(steps_, {});
        taken_at_entry_ = entered_;
        lock.unlock();
        for (auto& step : steps) step();
        return true;
    }

    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }

    void post(std::function<void()> step) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(std::move(step));
        }
        changed_.notify_all();
    }

    // Waits until the worker has taken every change posted, looked at the
    // bus after them and waits again: whatever it reports of them has been
    // submitted. False when that does not happen within the bound.
    bool until_waiting_again() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, WorkerSession::BOUND,
                                 [&] { return steps_.empty() && waiting_ && entered_ > taken_at_entry_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> steps_;
    bool woken_ = false;
    bool waiting_ = false;
    int entered_ = 0;
    int taken_at_entry_ = 0;
};

// What the window shows of a state, without its channel: a copy that keeps
// no sender, so holding it never keeps a worker alive.
struct Look {
    AppState state;
    std::optional<std::string> status;
    bool update_offered;

    explicit Look(const AppState& live)
        : state(live), status(status_text(live)), update_offered(can_update(live)) {
        state.update_request_sender = UpdateRequestSender(nullptr);
    }
};

void expect_looks_alike(const Look& shown, const Look& reference) {
    EXPECT_EQ(shown.status.value_or("(none)"), reference.status.value_or("(none)"));
    EXPECT_EQ(shown.update_offered, reference.update_offered);
    // Each run makes its own support sentence: compared by content here.
    AppState alike = reference.state;
    ASSERT_EQ(alike.cs_text->plain_text(), shown.state.cs_text->plain_text());
    alike.cs_text = shown.state.cs_text;
    EXPECT_TRUE(is_same_as(shown.state, alike)) << "another field differs from the start-up state";
}

std::vector<std::string> device_state_records(const LogCapture& log) {
    std::vector<std::string> found;
    for (const auto& record : log.records()) {
        if (record.message.starts_with("MIC_DEVICE_STATE: ") || record.message.starts_with("UPDATER_ERROR_RESPONSE: ")) {
            found.push_back(record.message);
        }
    }
    return found;
}

class BusFollowTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidsim::reset();
        hidsim::use_virtual_time();
    }
    void TearDown() override { hidsim::reset(); }

    WorkerSystem system() {
        WorkerSystem system{clock};
        system.hid_changes = [this]() -> HidChangeWatch& { return changes; };
        return system;
    }

    // The window's session: start-up handled, then following the bus.
    std::unique_ptr<WorkerSession> start_window() {
        auto window = std::make_unique<WorkerSession>(system());
        EXPECT_TRUE(window->handle_start_up());
        window->session().follow_bus(window->state());
        EXPECT_TRUE(changes.until_waiting_again());
        window->handle_submitted();
        return window;
    }

    // Makes the change on the bus and shows the window whatever the worker
    // reported of it.
    void change_bus(WorkerSession& window, std::function<void()> step) {
        changes.post(std::move(step));
        ASSERT_TRUE(changes.until_waiting_again());
        window.handle_submitted();
    }

    // What a window started with `set_up` done to an empty bus shows, and
    // the record it logs of the device.
    std::pair<Look, std::string> start_up_look(const std::function<void()>& set_up) {
        hidsim::reset();
        hidsim::use_virtual_time();
        set_up();
        LogCapture log;
        WorkerSession window(WorkerSystem{clock});
        EXPECT_TRUE(window.handle_start_up());
        Look look(window.state());
        window.close_and_join();
        hidsim::reset();
        hidsim::use_virtual_time();
        const auto records = device_state_records(log);
        return {look, records.empty() ? std::string() : records.back()};
    }

    VirtualClock clock;
    PostedChanges changes;
};

// A device plugged in while nothing is connected is shown exactly as if it
// had been plugged in when the window started: the same state, status line,
// Update button and log record.
TEST_F(BusFollowTest, ADevicePluggedInIsShownAsAtStartUp) {
    struct Case {
        const char* description;
        std::function<void()> plug_in;
    };
    const Case cases[]{
        {"a microphone at v1.04", [] { hidsim::plug_in(microphone_at(0x0104)); }},
        {"a microphone at v1.07", [] { hidsim::plug_in(microphone_at(0x0107)); }},
        {"a microphone at v1.08", [] { hidsim::plug_in(microphone_at(0x0108)); }},
        {"the microphone in its bootloader", [] { hidsim::plug_in(bootloader_only()); }},
        {"a microphone that cannot be opened",
         [] {
             hidsim::plug_in(microphone_at(0x0104));
             hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Microphone, .times = 100'000});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto [reference, reference_record] = start_up_look(c.plug_in);

        LogCapture log;
        auto window = start_window();
        EXPECT_EQ(status_text(window->state()), "Error: Microphone not connected.");
        change_bus(*window, c.plug_in);

        expect_looks_alike(Look(window->state()), reference);
        ASSERT_FALSE(device_state_records(log).empty());
        EXPECT_EQ(device_state_records(log).back(), reference_record);
        window->close_and_join();
        hidsim::reset();
        hidsim::use_virtual_time();
    }
}

// The device shown leaving takes the window back to "not connected" with no
// Update button, whatever was shown with it; the next one plugged in is
// shown as at start-up.
TEST_F(BusFollowTest, TheDeviceShownLeavingShowsNotConnectedAndTheNextIsShown) {
    const auto [nothing, nothing_record] = start_up_look([] {});
    const auto [newer, newer_record] = start_up_look([] { hidsim::plug_in(microphone_at(0x0108)); });
    struct Case {
        const char* description;
        std::function<void(WorkerSession&)> before;  // what the window shows before the unplug
    };
    const Case cases[]{
        {"Installed version", [](WorkerSession&) {}},
        {"a success line", [](WorkerSession& window) { ASSERT_TRUE(window.update()); }},
        {"a failure line",
         [](WorkerSession& window) {
             hidsim::inject({.kind = FaultKind::WrongChecksum, .target = Personality::Bootloader, .at = 20});
             ASSERT_TRUE(window.update());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        hidsim::plug_in(microphone_at(0x0104));
        auto window = start_window();
        c.before(*window);
        const auto outcome = status_text(window->state());

        // Another device coming leaves the line as it is...
        change_bus(*window, [] { hidsim::plug_in_another(other_products_bootloader()); });
        EXPECT_EQ(status_text(window->state()), outcome);
        // ...its own leaving ends it.
        change_bus(*window, [] { hidsim::unplug(0); });
        expect_looks_alike(Look(window->state()), nothing);

        change_bus(*window, [] {
            auto config = microphone_at(0x0108);
            hidsim::plug_in_another(config);
        });
        expect_looks_alike(Look(window->state()), newer);
        window->close_and_join();
        hidsim::reset();
        hidsim::use_virtual_time();
    }
}

// Plugged in after the start, updated from the window, unplugged, plugged
// in again: the microphone that came back is what the window watches, and
// the next update after a replug runs again.
TEST_F(BusFollowTest, AMicrophonePluggedInLaterIsUpdatedAndFollowedAfterwards) {
    auto window = start_window();
    change_bus(*window, [] { hidsim::plug_in(microphone_at(0x0104)); });
    ASSERT_TRUE(can_update(window->state()));

    ASSERT_TRUE(window->update());
    EXPECT_EQ(status_text(window->state()), "Success: Microphone firmware updated to version v1.07");
    EXPECT_EQ(hidsim::current_release_number(0), 0x0107);

    change_bus(*window, [] { hidsim::unplug(0); });
    EXPECT_EQ(status_text(window->state()), "Error: Microphone not connected.");
    change_bus(*window, [] { hidsim::replug(0); });
    EXPECT_EQ(status_text(window->state()), "Error: Microphone firmware matches updater version.");
    EXPECT_FALSE(can_update(window->state()));
    window->close_and_join();
}

// While a microphone is shown, others arriving (another product's
// bootloader, a second microphone, on a port of their own or on none) are
// not looked at: the window keeps showing ours, and Update writes ours only.
TEST_F(BusFollowTest, ABystanderArrivingDoesNotReplaceTheMicrophoneShown) {
    hidsim::plug_in(microphone_at(0x0104));
    auto window = start_window();
    const Look before(window->state());
    int bootloader = -1;
    int second = -1;
    int portless = -1;
    change_bus(*window, [&] { bootloader = hidsim::plug_in_another(other_products_bootloader()); });
    change_bus(*window, [&] { second = hidsim::plug_in_another(microphone_at(0x0105)); });
    change_bus(*window, [&] {
        auto config = microphone_at(0x0103);
        config.port = "";
        portless = hidsim::plug_in_another(config, hidsim::ListedPosition::First);
    });
    EXPECT_EQ(window->handled().size(), 2u) << "nothing reported since start-up";
    expect_looks_alike(Look(window->state()), before);

    ASSERT_TRUE(window->update());
    EXPECT_EQ(status_text(window->state()), "Success: Microphone firmware updated to version v1.07");
    EXPECT_EQ(hidsim::current_release_number(0), 0x0107);
    for (const int other : {bootloader, second, portless}) {
        EXPECT_TRUE(hidsim::writes_to(Personality::Microphone, other).empty()) << "device " << other;
        EXPECT_TRUE(hidsim::writes_to(Personality::Bootloader, other).empty()) << "device " << other;
    }
    window->close_and_join();
}

// Update pressed when the device shown has just gone, or has just been
// swapped on its port for another, before the worker saw it: nothing is
// written, and the window shows what is there, as at start-up.
TEST_F(BusFollowTest, UpdateForADeviceNoLongerThereWritesNothingAndShowsTheBus) {
    struct Case {
        const char* description;
        std::function<void()> swap;
        std::string shown;
    };
    const Case cases[]{
        {"unplugged", [] { hidsim::unplug(0); }, "Error: Microphone not connected."},
        {"another microphone on its port",
         [] {
             hidsim::unplug(0);
             auto config = microphone_at(0x0108);
             config.port = hidsim::default_port(0);
             hidsim::plug_in_another(config);
         },
         "Error: Microphone firmware is newer than updater version, v1.08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        hidsim::plug_in(microphone_at(0x0104));
        auto window = start_window();
        ASSERT_TRUE(can_update(window->state()));
        // The worker waits, having listed the bus; it is changed behind its back.
        c.swap();
        ASSERT_TRUE(window->update());
        EXPECT_EQ(status_text(window->state()), c.shown);
        EXPECT_FALSE(is_updating(window->state()));
        EXPECT_TRUE(hidsim::writes_to(Personality::Microphone, 0).empty());
        EXPECT_TRUE(hidsim::writes_to(Personality::Microphone, 1).empty());
        window->close_and_join();
        hidsim::reset();
        hidsim::use_virtual_time();
    }
}

// Unplugged during the update: the update's own outcome, as without
// following. It stays on screen (the device has left already) until a
// device is plugged in: the same one again is shown as at start-up.
TEST_F(BusFollowTest, UnpluggedDuringAnUpdateTheOutcomeStaysUntilTheNextArrival) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::Unplug, .target = Personality::Bootloader, .at = 100});
    auto window = start_window();
    ASSERT_TRUE(window->update());
    EXPECT_TRUE(window->state().firmware_update_state.is<FirmwareUpdateState::Failed>());
    const auto outcome = status_text(window->state());
    ASSERT_TRUE(outcome.has_value());

    change_bus(*window, [] { hidsim::advance(2 * REENUMERATION_TIMEOUT); });
    EXPECT_EQ(status_text(window->state()), outcome) << "the outcome went with nothing plugged in";
    change_bus(*window, [] { hidsim::replug(0); });
    EXPECT_EQ(status_text(window->state()), "Connected to bootloader.");
    EXPECT_TRUE(can_update(window->state())) << "a microphone left in its bootloader is offered the update";
    ASSERT_TRUE(window->update());
    EXPECT_EQ(status_text(window->state()), "Success: Microphone firmware updated to version v1.07");
    window->close_and_join();
}

// Closing the window drops the channel's last sender: a worker waiting on
// the bus ends at once, whichever wait it is in (close_and_join counts a
// worker that does not end as a hang).
TEST_F(BusFollowTest, ClosingTheWindowEndsAWaitOnTheBus) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "waiting for the microphone shown to leave" : "waiting for one to arrive");
        hidsim::reset();
        hidsim::use_virtual_time();
        if (shown) hidsim::plug_in(microphone_at(0x0104));
        LogCapture log;
        auto window = start_window();
        window->close_and_join();
        EXPECT_EQ(log.records().back(), (LogRecord{spdlog::level::warn, "Channel receiver error: Disconnected"}));
    }
}

}  // namespace
