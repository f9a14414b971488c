#include "ui/app_core/updater_worker.h"

#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_updater.h"
#include "ui/app_core/app_messages.h"
#include "standard_error.h"

namespace {

// The microphone is looked for once, at start; absence is a state, not an error.
void report_start_up_search(FirmwareUpdater& updater, EventSink& sink) {
    auto mic = updater.find_mic_device();
    if (mic) {
        submit_message(sink, message_names::MIC_DEVICE_STATE, MicDeviceState{MicDeviceState::Connected{*mic}});
        return;
    }
    if (!mic.error().is<UpdaterError::NoMicDevice>()) {
        updater.log_refused_access();
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, mic.error());
        return;
    }
    auto bootloader = updater.find_isp_device();
    if (!bootloader && bootloader.error().is<UpdaterError::HidApi>()) updater.log_refused_access();
    submit_message(sink, message_names::MIC_DEVICE_STATE,
                   bootloader ? MicDeviceState{MicDeviceState::ConnectedIsp{}}
                              : MicDeviceState{MicDeviceState::NotConnected{}});
}

// What arrived, reported as the start-up search reports what it found.
void report_arrival(FirmwareUpdater& updater, EventSink& sink, HidChangeWatch& changes) {
    for (;;) {
        updater.wait_for_arrival(changes);
        auto found = updater.open_arrived_device();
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

void report_departure(FirmwareUpdater& updater, EventSink& sink, HidChangeWatch& changes) {
    updater.wait_for_departure(changes);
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

void run_one_update(FirmwareUpdater& updater, EventSink& sink, UpdateLockTaker& update_lock,
                    SleepInhibitor& sleep_inhibitor) {
    auto updated = [&]() -> std::expected<MicDeviceInfo, UpdaterError> {
        // Both are released on every way out of the update, an exception included.
        auto alone = update_lock.take();
        if (!alone) return std::unexpected(alone.error());
        const std::unique_ptr<SleepLock> awake = sleep_inhibitor.keep_awake();
        return updater.update_firmware();
    }();
    if (updated) {
        submit_message(sink, message_names::FIRMWARE_UPDATE_COMPLETE, updated->version);
    } else {
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, updated.error());
    }
}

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
    report_start_up_search(*updater, sink);

    UpdateLockTaker update_lock(system.update_lock);
    for (;;) {
        auto request = receiver.receive();
        if (!request) {
            // Only at shutdown: every sender is gone and none will come back.
            spdlog::warn("Channel receiver error: {}", request.error());
            return;
        }
        if (std::holds_alternative<AwaitArrivalRequest>(*request)) {
            report_arrival(*updater, sink, system.hid_changes());
        } else if (std::holds_alternative<AwaitDepartureRequest>(*request)) {
            report_departure(*updater, sink, system.hid_changes());
        } else if (auto* listing = std::get_if<ListDevicesRequest>(&*request)) {
            listing->answer->set_value(updater->listed_devices());
        } else {
            run_one_update(*updater, sink, update_lock, system.sleep_inhibitor);
        }
    }
}

// An exception leaving the worker's thread would end the whole program. The
// window is told instead, as when the updater cannot start, and the worker
// ends: the user sees the critical-error line and can still close the window.
void report_escaped_exception(EventSink& sink, std::string_view what) noexcept {
    try {
        spdlog::error("Updater worker error: {}", what);
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE,
                       UpdaterError{UpdaterError::MicNotInitialized{}});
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
