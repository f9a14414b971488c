#include "ui/app_core/updater_worker.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_updater.h"
#include "ui/app_core/app_messages.h"

namespace {

// The microphone is looked for once, at start; absence is a state, not an error.
void report_start_up_search(FirmwareUpdater& updater, EventSink& sink) {
    auto mic = updater.find_mic_device();
    if (mic) {
        submit_message(sink, message_names::MIC_DEVICE_STATE, MicDeviceState{MicDeviceState::Connected{*mic}});
        return;
    }
    if (!mic.error().is<UpdaterError::NoMicDevice>()) {
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, mic.error());
        return;
    }
    const bool in_bootloader = updater.find_isp_device().has_value();
    submit_message(sink, message_names::MIC_DEVICE_STATE,
                   in_bootloader ? MicDeviceState{MicDeviceState::ConnectedIsp{}}
                                 : MicDeviceState{MicDeviceState::NotConnected{}});
}

void run_one_update(FirmwareUpdater& updater, EventSink& sink, SleepInhibitor& sleep_inhibitor) {
    auto updated = [&] {
        // Released on every way out of the update, an exception included.
        const std::unique_ptr<SleepLock> awake = sleep_inhibitor.keep_awake();
        return updater.update_firmware();
    }();
    if (updated) {
        submit_message(sink, message_names::FIRMWARE_UPDATE_COMPLETE, updated->version);
    } else {
        submit_message(sink, message_names::UPDATER_ERROR_RESPONSE, updated.error());
    }
}

}  // namespace

void run_updater_worker(std::unique_ptr<EventSink> sink, UpdateRequestReceiver receiver, Clock& clock,
                        SleepInhibitor& sleep_inhibitor) {
    // The updater borrows the sink for its progress messages: sink outlives it.
    auto updater = FirmwareUpdater::create(*sink, clock);
    if (!updater) {
        fmt::print(stderr, "Fatal error: the firmware updater cannot be created: {}\n", updater.error());
        // Without this the window would wait for ever with nothing to show.
        submit_message(*sink, message_names::UPDATER_ERROR_RESPONSE, updater.error());
        return;
    }

    submit_message(*sink, message_names::FIRMWARE_UPDATER_VERSION, updater->firmware_version());
    report_start_up_search(*updater, *sink);

    for (;;) {
        auto request = receiver.receive();
        if (!request) {
            // Only at shutdown: every sender is gone and none will come back.
            spdlog::warn("Channel receiver error: {}", request.error());
            return;
        }
        run_one_update(*updater, *sink, sleep_inhibitor);
    }
}
