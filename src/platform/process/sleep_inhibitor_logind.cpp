// Linux: a logind inhibitor lock. logind hands back a file descriptor; sleep
// is blocked until it is closed.
#include "platform/process/sleep_inhibitor.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <string>

#include <systemd/sd-bus.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/process/no_sleep_lock_report.h"

namespace {

constexpr const char* WHO = "PELK USB Microphone Firmware Updater";
constexpr const char* WHY = "Writing firmware to the microphone";

class InhibitorFd final : public SleepLock {
public:
    explicit InhibitorFd(int fd) : fd_(fd) {}
    ~InhibitorFd() override { ::close(fd_); }
    InhibitorFd(const InhibitorFd&) = delete;
    InhibitorFd& operator=(const InhibitorFd&) = delete;

private:
    int fd_;
};

// The descriptor logind returns, duplicated out of the reply that owns it;
// or why there is none.
struct Inhibited {
    int fd = -1;
    std::string failure;
};

// logind ignores "sleep" block locks when it handles the lid itself (its
// default LidSwitchIgnoreInhibited=yes), and the power key's power-off is a
// shutdown: so the larger lock first, and sleep alone where that is refused.
constexpr const char* LOCKS_IN_ORDER[] = {"sleep:shutdown:handle-lid-switch", "sleep"};

Inhibited inhibit(sd_bus* bus, const char* what) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    Inhibited result;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", what, WHO, WHY,
                               "block");
    if (r < 0) {
        result.failure = fmt::format("logind refused {}: {}", what, error.message ? error.message : strerror(-r));
    } else {
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        if (r < 0) {
            result.failure = std::string("unreadable logind reply: ") + strerror(-r);
        } else {
            result.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (result.fd < 0) result.failure = std::string("cannot keep the inhibitor: ") + strerror(errno);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

Inhibited inhibit_sleep() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return {-1, std::string("no system bus: ") + strerror(-r)};
    Inhibited result;
    std::string refusals;
    for (const char* what : LOCKS_IN_ORDER) {
        result = inhibit(bus, what);
        if (result.fd >= 0) {
            spdlog::info("Sleep lock held: {}{}", what, refusals.empty() ? "" : " (" + refusals + ")");
            break;
        }
        refusals += (refusals.empty() ? "" : "; ") + result.failure;
    }
    if (result.fd < 0) result.failure = refusals;
    sd_bus_flush_close_unref(bus);
    return result;
}

class LogindSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepLock> keep_awake() override {
        Inhibited inhibited = inhibit_sleep();
        if (inhibited.fd >= 0) return std::make_unique<InhibitorFd>(inhibited.fd);
        // Without logind (containers, other init systems) the update goes on;
        // one record is enough to explain it.
        report_.say_once(inhibited.failure);
        return nullptr;
    }

private:
    NoSleepLockReport report_;
};

}  // namespace

namespace platform {

SleepInhibitor& system_sleep_inhibitor() {
    static LogindSleepInhibitor inhibitor;
    return inhibitor;
}

}  // namespace platform
