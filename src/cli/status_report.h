#pragma once
// What the command line prints about the application state, in the window's
// words, and the exit status that goes with it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_updater/listed_devices.h"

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
// {"firmware_carried", "device", "installed_version", "can_update", "status",
// "port", "path", "others"} on one line. `devices` is every microphone and
// bootloader connected, the one the state speaks of first: "port" and "path"
// are its own, "others" lists the rest ({"device", "installed_version",
// "port", "path"} each).
std::string status_json(const AppState& state, const std::vector<ListedDevice>& devices = {});

// "the microphone on port 1-2", "the bootloader at /dev/hidraw3": by its USB
// port, or by its path where the system tells no port.
std::string device_name(const ListedDevice& device);
// With more than one device connected, what `status` adds: a line saying how
// many, then one line per device, the one the state speaks of first
// ("Microphone v1.04 on port 1-2"). Nothing for one device or none.
std::vector<std::string> connected_lines(const std::vector<ListedDevice>& devices);
// With more than one device connected, what `update` says before it starts:
// the one it updates, and that the others are left alone.
std::optional<std::string> update_target_line(const std::vector<ListedDevice>& devices);

// Writes each line, then flushes: what is printed shows at once.
void print_lines(std::ostream& stream, const std::vector<std::string>& lines);

// The status command's exit status for what was found.
int status_exit_status(const AppState& state);
// The update command's exit status once the update has ended.
int update_exit_status(const AppState& state);
