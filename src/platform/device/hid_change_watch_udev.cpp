// Linux: a udev monitor on the hidraw subsystem. udev's own events (not the
// kernel's) are taken: they come once the rules have run, so the node is
// ready to open when the notice arrives. Where udevd does not run (a
// container), libudev gives a monitor that never reports; the timed listing
// then does the work.

#include <cerrno>
#include <cstring>
#include <memory>

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/device/hid_change_watch.h"

namespace {

class UdevHidChangeWatch final : public HidChangeWatch {
public:
    UdevHidChangeWatch() {
        udev_.reset(udev_new());
        if (!udev_) {
            spdlog::info("HID device notices: none (udev_new failed); the bus is listed on a timer");
            return;
        }
        monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
        if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_.get()) < 0) {
            spdlog::info("HID device notices: none (no udev monitor: {}); the bus is listed on a timer",
                         std::strerror(errno));
            monitor_.reset();
            return;
        }
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        spdlog::info("HID device notices: udev monitor on hidraw, and the bus listed on a timer");
    }
    ~UdevHidChangeWatch() override {
        if (wake_fd_ >= 0) close(wake_fd_);
    }
    UdevHidChangeWatch(const UdevHidChangeWatch&) = delete;
    UdevHidChangeWatch& operator=(const UdevHidChangeWatch&) = delete;

    bool wait(std::chrono::milliseconds at_most) override {
        if (!monitor_) return false;
        // The wake-up counter is watched beside the monitor; -1 (none) is skipped by poll.
        pollfd watched[2]{{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(watched, 2, static_cast<int>(at_most.count()));
        if (ready < 0 && errno != EINTR) {
            // A socket that fails would wake the caller at once, for ever.
            spdlog::warn("HID device notices stopped: {}; the bus is listed on a timer", std::strerror(errno));
            monitor_.reset();
            return false;
        }
        if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
            // Every pending notice means the same: list the bus again.
            while (udev_device* device = udev_monitor_receive_device(monitor_.get())) udev_device_unref(device);
        }
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            eventfd_t woken = 0;
            eventfd_read(wake_fd_, &woken);
        }
        return true;
    }

    void wake() override {
        if (wake_fd_ >= 0) eventfd_write(wake_fd_, 1);
    }

private:
    struct UdevUnref {
        void operator()(udev* u) const { udev_unref(u); }
        void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    };
    std::unique_ptr<udev, UdevUnref> udev_;
    std::unique_ptr<udev_monitor, UdevUnref> monitor_;
    int wake_fd_ = -1;
};

}  // namespace

HidChangeWatch& platform::system_hid_change_watch() {
    static UdevHidChangeWatch watch;
    return watch;
}
