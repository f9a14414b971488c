#pragma once
// The program's log file: pelk_usb_mic_firmware.log in the user's own log
// folder (see platform::log_directory), appended across runs, installed as spdlog's process-wide default
// logger. Lines read "2021-09-30 14:05:09 UTC - INFO message" and end in CR LF.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process/log_file.h"

inline constexpr const char* LOG_FILE_NAME = "pelk_usb_mic_firmware.log";
inline constexpr const char* LOGGER_NAME = "logger";
inline constexpr int START_UP_FAILURE_EXIT_STATUS = 101;

// Installs the log file in the user's log folder, creating it owner-only
// when missing. On failure a line naming
// the failed step goes to standard error and the exit status is returned.
std::optional<int> install_log_file();
// The same in the given directory (created when missing).
std::optional<int> install_log_file(const std::filesystem::path& directory);

// What is wrong with the log file at `path`, in words that follow its path:
// "is a symbolic link", "has 2 hard links", "belongs to another user".
std::string log_file_problem(const std::filesystem::path& path, const LogFileError& error);
