/*
 * Builds the line that identifies a run and logs it, keeping the wording apart from the lookups.
 */
#include "program_log/start_up_record.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "build_config.h"
#include "firmware_updater/hid_access.h"
#include "platform/process/os_name.h"

std::string start_up_record_message(std::string_view operating_system, std::string_view hid_library_version) {
    return fmt::format("Started pelk-mic-updater {} on {}, hidapi {}", build_config::PROGRAM_VERSION,
                       operating_system, hid_library_version);
}

void log_start_up_record() {
    // The message is passed as an argument, so braces in a system name are not read as
    // placeholders.
    spdlog::info("{}", start_up_record_message(platform::operating_system_name(), hid_library_version()));
}
