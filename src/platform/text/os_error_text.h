#pragma once
// The text of a Windows error code as it goes into the log.

#include <cstdint>
#include <string>

namespace platform {

// The system's message for `code` without its trailing line break, then
// " (os error N)"; e.g. "Access is denied. (os error 5)". When the system has
// no message for the code, says so in its place.
std::string os_error_text(std::uint32_t code);

}  // namespace platform
