#pragma once
// What the command line prints about the application state, in the window's
// words, and the exit status that goes with it.

#include <string>
#include <vector>

struct AppState;

enum class FoundDevice { Microphone, Bootloader, None, Error };

inline constexpr int SUCCESS_EXIT_STATUS = 0;
inline constexpr int NOTHING_CONNECTED_EXIT_STATUS = 3;
inline constexpr int NOTHING_TO_UPDATE_EXIT_STATUS = 4;
inline constexpr int FAILED_EXIT_STATUS = 5;
inline constexpr int ANOTHER_UPDATE_RUNNING_EXIT_STATUS = 6;

// What the start-up search found. Error: the device could not be opened.
FoundDevice found_device(const AppState& state);
// As the JSON output names it: "microphone", "bootloader", "none", "error".
const char* found_device_name(FoundDevice device);

// "Firmware carried: v1.07"
std::string carried_line(const AppState& state);
// The window's status line, then the support page's address where the
// window shows its support sentence.
std::vector<std::string> status_lines(const AppState& state);
// {"firmware_carried", "device", "installed_version", "can_update", "status"} on one line.
std::string status_json(const AppState& state);

// The status command's exit status for what was found.
int status_exit_status(const AppState& state);
// The update command's exit status once the update has ended.
int update_exit_status(const AppState& state);
