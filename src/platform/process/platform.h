#pragma once
// What the program needs from the operating system. One implementation file
// per OS: platform_windows.cpp, platform_posix.cpp.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The current user's temporary directory, or none when the system cannot say.
std::optional<std::filesystem::path> temp_directory();

// The folder for the program's log file. On Linux and other POSIX systems it
// is per user: $XDG_STATE_HOME/pelk-mic-updater, with XDG_STATE_HOME
// defaulting to ~/.local/state (a shared /tmp would let one user's file lock
// every other user out). Run as root, a HOME or XDG_STATE_HOME that leads into
// another user's folder is passed over for root's own home from the user
// database. On Windows it is the temporary directory.
std::optional<std::filesystem::path> log_directory();

// Creates the folder and any missing parents, each new one owner-only on
// POSIX; folders already there are left as they are.
std::error_code create_private_directories(const std::filesystem::path& directory);

// All command-line arguments, the program path first, as UTF-8. On Windows
// they come from the process's command line (split by the usual rules) and
// argc/argv are ignored.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Opens a web address in the user's browser without waiting for the browser.
// When the system refuses, on_refused runs: at once, or later on another thread.
void open_url(const std::string& url, std::function<void()> on_refused);

}  // namespace platform
