/*
 * Joins the distribution's name from /etc/os-release with the kernel's from uname; when either
 * source fails, the text is still built from the other or a fixed fallback.
 */
#include "platform/process/os_name.h"

#include <sys/utsname.h>

#include <fstream>

namespace platform {

namespace {

// The distribution's own name, when it says (systemd's os-release).
std::string distribution_name() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string value = line.substr(12);
        // The size check keeps a lone quote from matching itself as its own closing one; "Debian"
        // in quotes is 8 characters and becomes substr(1, 6).
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

std::string operating_system_name() {
    std::string kernel = "unknown POSIX system";
    if (utsname name{}; uname(&name) == 0) {
        kernel = std::string(name.sysname) + " " + name.release + " " + name.machine;
    }
    const std::string distribution = distribution_name();
    return distribution.empty() ? kernel : distribution + ", " + kernel;
}

}  // namespace platform
