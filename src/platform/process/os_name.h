#pragma once
// The operating system as support needs to read it in a log file.

#include <string>

namespace platform {

// For example "Windows 10.0.22631" or
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64".
std::string operating_system_name();

}  // namespace platform
