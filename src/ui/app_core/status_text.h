#pragma once
// The status line and version texts the window shows.

#include <optional>
#include <string>

#include "constants.h"

struct AppState;

// The status line for a state, or none when there is nothing to say yet.
std::optional<std::string> status_text(const AppState& state);
// Whether the support sentence is shown under the status line: with every error.
bool shows_support_sentence(const AppState& state);
// A release number for people: 0x0107 -> "v1.07".
std::string version_text(FirmwareVersion version);
