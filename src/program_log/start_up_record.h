#pragma once
// The first record of a run once the log is installed: what ran, where, with
// which HID library, so a user's log file tells support what they had.

#include <string>
#include <string_view>

// "Started pelk-mic-updater 1.0.0 on <operating system>, hidapi <version>"
std::string start_up_record_message(std::string_view operating_system, std::string_view hid_library_version);

// Writes that record at Info for this process. Front ends call it right
// after installing the log file.
void log_start_up_record();
