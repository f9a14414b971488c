// Device notices for the program on the preloaded bus (Linux). The program
// hears of HID devices coming and going from a udev monitor; the simulated
// bus has no kernel behind it, so HIDSIM_NOTICES stands in for the system:
//   unset        the system's own udev monitor, as before (it never hears of
//                the simulated devices: the program finds them by listing
//                the bus every second)
//   none         a system without notices: no monitor can be made, and the
//                program says so and lists the bus on its timer alone
//   DIR          a notice whenever a file is created or removed in folder
//                DIR: a test that plugs and unplugs devices with
//                arrive_file/leave_file there is a system that tells at once
// Only the monitor functions the program calls are answered here; everything
// else goes to libudev.

#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

struct udev;
struct udev_monitor;
struct udev_device;

namespace {

struct StandInMonitor {
    int fd = -1;
};
StandInMonitor stand_in;

udev_monitor* as_monitor(StandInMonitor* m) { return reinterpret_cast<udev_monitor*>(m); }
bool is_stand_in(udev_monitor* m) { return m == as_monitor(&stand_in); }

const char* notices_setting() {
    const char* value = std::getenv("HIDSIM_NOTICES");
    return value != nullptr && *value != '\0' ? value : nullptr;
}

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

udev_monitor* udev_monitor_new_from_netlink(udev* context, const char* name) {
    const char* setting = notices_setting();
    if (setting == nullptr) {
        return real<udev_monitor* (*)(udev*, const char*)>("udev_monitor_new_from_netlink")(context, name);
    }
    if (std::string(setting) == "none") {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    if (stand_in.fd < 0) {
        stand_in.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (stand_in.fd < 0 || inotify_add_watch(stand_in.fd, setting, IN_CREATE | IN_DELETE | IN_MOVED_TO) < 0) {
            std::fprintf(stderr, "hidsim: HIDSIM_NOTICES: cannot watch %s\n", setting);
            return nullptr;
        }
    }
    return as_monitor(&stand_in);
}

int udev_monitor_filter_add_match_subsystem_devtype(udev_monitor* monitor, const char* subsystem,
                                                    const char* devtype) {
    if (is_stand_in(monitor)) return 0;
    return real<int (*)(udev_monitor*, const char*, const char*)>("udev_monitor_filter_add_match_subsystem_devtype")(
        monitor, subsystem, devtype);
}

int udev_monitor_enable_receiving(udev_monitor* monitor) {
    if (is_stand_in(monitor)) return 0;
    return real<int (*)(udev_monitor*)>("udev_monitor_enable_receiving")(monitor);
}

int udev_monitor_get_fd(udev_monitor* monitor) {
    if (is_stand_in(monitor)) return stand_in.fd;
    return real<int (*)(udev_monitor*)>("udev_monitor_get_fd")(monitor);
}

// The program drains the notices and takes each as a reason to list the
// bus: the events themselves are read and dropped.
udev_device* udev_monitor_receive_device(udev_monitor* monitor) {
    if (!is_stand_in(monitor)) return real<udev_device* (*)(udev_monitor*)>("udev_monitor_receive_device")(monitor);
    char events[4096];
    while (read(stand_in.fd, events, sizeof events) > 0) {
    }
    return nullptr;
}

udev_monitor* udev_monitor_unref(udev_monitor* monitor) {
    if (is_stand_in(monitor)) return nullptr;
    return real<udev_monitor* (*)(udev_monitor*)>("udev_monitor_unref")(monitor);
}

}  // extern "C"
