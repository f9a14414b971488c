#include "ui/app_core/updater_worker.h"

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bus_waits/bus_waits.h"
#include "firmware_updater/firmware_updater.h"
#include "ui/app_core/app_messages.h"
#include "standard_error.h"

namespace {

// The microphone is looked for at start; absence is a state, not an error.
// Returns what was reported: none when it was an error (the device found
// could not be opened).
std::optional<MicDeviceState> report_start_up_search(FirmwareUpdater& updater, EventSink& sink) {
    auto mic = updater.find_mic_device();
    if (mic) {
        const MicDeviceState found = MicDeviceState::Connected{*mic};
        submit_message(sink, message_names::MIC_DEVICE_STATE, found);
        return found;
    }
    if (!mic.error().is<UpdaterError::NoMicDevice>()) {
        updater.log_refused_access();
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, mic.error());
        return std::nullopt;
    }
    auto bootloader = updater.find_isp_device();
    if (!bootloader && bootloader.error().is<UpdaterError::HidApi>()) updater.log_refused_access();
    const MicDeviceState found =
        bootloader ? MicDeviceState{MicDeviceState::ConnectedIsp{}} : MicDeviceState{MicDeviceState::NotConnected{}};
    submit_message(sink, message_names::MIC_DEVICE_STATE, found);
    return found;
}

// What arrived, reported as the start-up search reports what it found.
void report_arrival(FirmwareUpdater& updater, BusWaits& waits, EventSink& sink, BusWaitStop& never_stopped) {
    for (;;) {
        waits.wait_for_arrival(never_stopped);
        auto found = waits.open_arrived_device();
        if (!found) {
            updater.log_refused_access();
            submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, found.error());
            return;
        }
        // Gone again before it could be opened: a loose plug, or a device
        // passing through a reset. Not worth a report; wait on.
        if (found->is<MicDeviceState::NotConnected>()) continue;
        submit_message(sink, message_names::MIC_DEVICE_STATE, *found);
        return;
    }
}

void report_departure(BusWaits& waits, EventSink& sink, BusWaitStop& never_stopped) {
    waits.wait_for_departure(never_stopped);
    submit_message(sink, message_names::MIC_DEVICE_STATE, MicDeviceState{MicDeviceState::NotConnected{}});
}

// The machine-wide update lock, taken before the first write of each update.
class UpdateLockTaker {
public:
    explicit UpdateLockTaker(UpdateLock& lock) : lock_(lock) {}

    // The hold (none where the system has no lock to give), or why nothing
    // may be written. Each refusal logs the lock's path or name, so an
    // administrator can find its holder or remove what is in the way. Where
    // the system has no lock to give at all, the update goes on: refusing
    // would make the updater useless on such a system for the sake of a rare
    // second program. The log says why, once.
    std::expected<std::unique_ptr<UpdateLockHold>, UpdaterError> take() {
        auto taken = lock_.try_acquire();
        if (auto* held = std::get_if<UpdateLockResult::Held>(&taken.value)) return std::move(held->hold);
        if (auto* elsewhere = std::get_if<UpdateLockResult::HeldElsewhere>(&taken.value)) {
            spdlog::warn("Update lock held by another program: {}", elsewhere->lock);
            return std::unexpected(UpdaterError::AnotherUpdateRunning{});
        }
        if (auto* refused = std::get_if<UpdateLockResult::Refused>(&taken.value)) {
            spdlog::warn("Update lock unusable, nothing written: {}", refused->reason);
            return std::unexpected(UpdaterError::UpdateLockRefused{refused->reason});
        }
        if (!said_unavailable_) {
            said_unavailable_ = true;
            spdlog::warn("No update lock, another program could update at the same time ({})",
                         std::get<UpdateLockResult::Unavailable>(taken.value).reason);
        }
        return std::unique_ptr<UpdateLockHold>{};
    }

private:
    UpdateLock& lock_;
    bool said_unavailable_ = false;
};

std::expected<MicDeviceInfo, UpdaterError> run_one_update(FirmwareUpdater& updater, EventSink& sink,
                                                          UpdateLockTaker& update_lock,
                                                          SleepInhibitor& sleep_inhibitor) {
    // Where the engine stopped; none when the lock refused the update.
    std::optional<UpdateStep> stopped_at;
    auto updated = [&]() -> std::expected<MicDeviceInfo, UpdaterError> {
        // Both are released on every way out of the update, an exception included.
        auto alone = update_lock.take();
        if (!alone) return std::unexpected(alone.error());
        const std::unique_ptr<SleepLock> awake = sleep_inhibitor.keep_awake();
        auto outcome = updater.update_firmware();
        if (!outcome) stopped_at = updater.update_step();
        return outcome;
    }();
    if (updated) {
        submit_message(sink, message_names::FIRMWARE_UPDATE_COMPLETE, updated->version);
    } else {
        submit_update_failure(sink, updated.error(), stopped_at);
    }
    return updated;
}

// The window's view of the bus, kept by the worker once asked to follow it
// (FollowBusRequest): between requests it watches the device the window
// shows until it leaves, or, with none shown, waits for one to arrive, and
// reports either as the start-up search reports what it finds. One device
// at a time: while one is shown, another arriving is not looked at.
class BusFollower {
public:
    BusFollower(FirmwareUpdater& updater, BusWaits& waits, EventSink& sink, HidChangeWatch& notices,
                UpdateRequestReceiver& receiver)
        : updater_(updater), waits_(waits), sink_(sink), stop_(std::make_shared<BusWaitStop>(notices)),
          receiver_(receiver) {
        // A request (an Update press, the window closing) ends the wait at once.
        receiver_.wake_on_request([stop = stop_] { stop->stop(); });
    }
    ~BusFollower() { receiver_.wake_on_request(nullptr); }
    BusFollower(const BusFollower&) = delete;
    BusFollower& operator=(const BusFollower&) = delete;

    // What the window shows now: `reported` is the state last reported, none
    // after an error (a device that could not be opened, or an update that
    // failed); either way the device the engine dealt with last is watched.
    void showing(const std::optional<MicDeviceState>& reported) {
        if (reported && reported->is<MicDeviceState::NotConnected>()) {
            spot_.reset();
            return;
        }
        spot_ = waits_.handled_device();
        shown_ = reported.value_or(MicDeviceState{MicDeviceState::Unknown{}});
    }

    // Follows the bus until a request is waiting (or the channel has closed).
    void follow_until_request() {
        for (;;) {
            stop_->rearm();
            if (receiver_.ready()) return;
            if (spot_ ? !await_departure() : !await_arrival()) return;
        }
    }

    // An Update press. The device shown was closed by the wait for its
    // departure: it is opened again, and only when it is still what the
    // window shows is it updated. Otherwise nothing is written and the window
    // is told what is there now, the update never having begun.
    void update(UpdateLockTaker& update_lock, SleepInhibitor& sleep_inhibitor) {
        if (!spot_) {
            report(MicDeviceState::NotConnected{});
            return;
        }
        auto found = waits_.reopen_device(*spot_);
        if (!found) {
            updater_.log_refused_access();
            submit_message(sink_, message_names::UPDATER_ERROR_RESPONSE, found.error());
            showing(std::nullopt);
            return;
        }
        if (*found != shown_) {
            spdlog::warn("The device shown is no longer what is plugged in there: {} (was {}); nothing written",
                         *found, shown_);
            report(*found);
            return;
        }
        const auto updated = run_one_update(updater_, sink_, update_lock, sleep_inhibitor);
        if (updated) {
            showing(MicDeviceState{MicDeviceState::Connected{*updated}});
            outcome_shown_ = true;
        } else if (!updated.error().is<UpdaterError::AnotherUpdateRunning>()) {
            // Nothing offered until this device leaves and the next is shown.
            showing(std::nullopt);
            outcome_shown_ = true;
        }
    }

private:
    void report(const MicDeviceState& state) {
        submit_message(sink_, message_names::MIC_DEVICE_STATE, state);
        showing(state);
    }

    // False when stopped by a request.
    bool await_departure() {
        if (std::exchange(outcome_shown_, false)) {
            // Unplugged during the update, or never back from it: the device
            // has left already. The outcome stays on screen, and the next
            // device plugged in (the same one again, too) replaces it.
            const auto there = waits_.reopen_device(*spot_);
            if (there && there->is<MicDeviceState::NotConnected>()) {
                spot_.reset();
                return true;
            }
        } else if (waits_.handled_device() != spot_) {
            // A stopped wait forgot the device it watched.
            (void)waits_.reopen_device(*spot_);
        }
        if (waits_.wait_for_departure(*stop_) == BusWaitEnd::Stopped) return false;
        report(MicDeviceState::NotConnected{});
        return true;
    }

    bool await_arrival() {
        if (waits_.wait_for_arrival(*stop_) == BusWaitEnd::Stopped) return false;
        auto found = waits_.open_arrived_device();
        if (!found) {
            updater_.log_refused_access();
            submit_message(sink_, message_names::UPDATER_ERROR_RESPONSE, found.error());
            showing(std::nullopt);
            return true;
        }
        // Gone again before it could be opened: wait on.
        if (!found->is<MicDeviceState::NotConnected>()) report(*found);
        return true;
    }

    FirmwareUpdater& updater_;
    BusWaits& waits_;
    EventSink& sink_;
    std::shared_ptr<BusWaitStop> stop_;
    UpdateRequestReceiver& receiver_;
    // Where the device shown is; none when nothing is shown.
    std::optional<DeviceSpot> spot_;
    MicDeviceState shown_;
    // An update's outcome is shown and its device not yet watched.
    bool outcome_shown_ = false;
};

// The worker's whole life: start the updater, report, serve requests.
void serve_requests(EventSink& sink, UpdateRequestReceiver& receiver, const WorkerSystem& system) {
    // The updater borrows the sink for its progress messages: sink outlives it.
    auto updater = FirmwareUpdater::create(sink, system.clock);
    if (!updater) {
        print_to_standard_error("Fatal error: the firmware updater cannot be created: {}\n", updater.error());
        // Without this the window would wait for ever with nothing to show.
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, updater.error());
        return;
    }

    submit_message(sink, message_names::FIRMWARE_UPDATER_VERSION, updater->firmware_version());
    const std::optional<MicDeviceState> found = report_start_up_search(*updater, sink);

    UpdateLockTaker update_lock(system.update_lock);
    // The waits between devices, beside the engine. The station's waits end
    // only when the device comes or goes; the window's follower stops its
    // own on a request.
    BusWaits waits(*updater);
    // The first wait for a microphone starts from what the search saw.
    if (found && found->is<MicDeviceState::NotConnected>()) waits.pass_over_listed();
    std::optional<BusWaitStop> never_stopped;
    const auto station_stop = [&]() -> BusWaitStop& {
        if (!never_stopped) never_stopped.emplace(system.hid_changes(), system.clock);
        return *never_stopped;
    };
    std::optional<BusFollower> follower;
    for (;;) {
        if (follower) follower->follow_until_request();
        auto request = receiver.receive();
        if (!request) {
            // Only at shutdown: every sender is gone and none will come back.
            spdlog::warn("Channel receiver error: {}", request.error());
            return;
        }
        if (std::holds_alternative<AwaitArrivalRequest>(*request)) {
            report_arrival(*updater, waits, sink, station_stop());
        } else if (std::holds_alternative<AwaitDepartureRequest>(*request)) {
            report_departure(waits, sink, station_stop());
        } else if (auto* listing = std::get_if<ListDevicesRequest>(&*request)) {
            listing->answer->set_value(updater->listed_devices());
        } else if (std::holds_alternative<FollowBusRequest>(*request)) {
            if (!follower) {
                follower.emplace(*updater, waits, sink, system.hid_changes(), receiver);
                follower->showing(found);
            }
        } else if (follower) {
            follower->update(update_lock, system.sleep_inhibitor);
        } else {
            run_one_update(*updater, sink, update_lock, system.sleep_inhibitor);
        }
    }
}

// An exception leaving the worker's thread would end the whole program. The
// window is told instead, as when the updater cannot start, and the worker
// ends: the user sees the critical-error line and can still close the window.
// The error names what happened, with the exception's text, so the log does
// not blame a device that was never missing.
void report_escaped_exception(EventSink& sink, std::string_view what) noexcept {
    try {
        spdlog::error("Updater worker error: {}", what);
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE,
                       UpdaterError{UpdaterError::WorkerFailed{std::string(what)}});
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

}  // namespace

void run_updater_worker(std::unique_ptr<EventSink> sink, UpdateRequestReceiver receiver, const WorkerSystem& system) {
    try {
        serve_requests(*sink, receiver, system);
    } catch (const std::exception& error) {
        report_escaped_exception(*sink, error.what());
    } catch (...) {
        report_escaped_exception(*sink, "unknown exception");
    }
}
