/*
 * Fills a device's record in two steps: found_record before anything is done, record_update after
 * an update ran. The second keeps found and before, replaces the status text, and sets after only
 * if the update completed.
 */
#include "cli/device_record.h"

#include "ui/app_core/app_state.h"
#include "ui/app_core/status_text.h"

DeviceRecord found_record(const AppState& state) {
    DeviceRecord record;
    record.found = found_device(state);
    if (const auto* mic = state.mic_device_state.get_if<MicDeviceState::Connected>()) record.before = mic->info.version;
    record.status = status_text(state);
    return record;
}

void record_update(DeviceRecord& record, int update_status, const AppState& state) {
    record.update_status = update_status;
    if (const auto* complete = state.firmware_update_state.get_if<FirmwareUpdateState::Complete>()) {
        record.after = complete->version;
    }
    record.status = status_text(state);
    record.failed_at = state.update_stopped_at;
}
