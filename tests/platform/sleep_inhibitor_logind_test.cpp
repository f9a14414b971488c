// The logind sleep inhibitor: where logind cannot be reached, no lock and one
// Info record however often it is asked; against a stand-in logind on a
// private bus, which lock it asks for, the fall-back when the larger one is
// refused, and that the lock lasts as long as the object that holds it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "log_capture.h"
#include "platform/process/sleep_inhibitor.h"

extern char** environ;

TEST(LogindSleepInhibitor, WithoutASystemBusGivesNoLockAndSaysSoOnce) {
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1), 0);
    LogCapture log;
    SleepInhibitor& inhibitor = platform::system_sleep_inhibitor();
    EXPECT_EQ(inhibitor.keep_awake(), nullptr);
    EXPECT_EQ(inhibitor.keep_awake(), nullptr);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_TRUE(records[0].message.starts_with("No sleep inhibitor, the machine may sleep during an update (no system bus: "))
        << records[0].message;
}

namespace {

// A dbus-daemon of the test's own, standing in for the system bus.
class PrivateBus {
public:
    PrivateBus() {
        char pattern[] = "/tmp/private_bus_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        address_ = "unix:path=" + (folder_ / "bus").string();
        const std::string address_option = "--address=" + address_;
        int ready[2];
        if (pipe(ready) != 0) return;
        const std::string print_option = "--print-address=" + std::to_string(ready[1]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address_option.c_str(),
                              print_option.c_str(), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        close(ready[1]);
        // It prints its address once it listens.
        char line[512];
        FILE* from_daemon = fdopen(ready[0], "r");
        listening_ = pid_ > 0 && from_daemon != nullptr && fgets(line, sizeof line, from_daemon) != nullptr;
        if (from_daemon != nullptr) fclose(from_daemon);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool listening() const { return listening_; }
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// Answers org.freedesktop.login1.Manager.Inhibit as logind does: with the
// read end of a pipe, the lock being held while any copy of it is open. It
// refuses the lock kinds it is told to, as a logind with a policy might.
class FakeLogind {
public:
    FakeLogind(const std::string& address, std::set<std::string> refused) : refused_(std::move(refused)) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     VTABLE, this) < 0) {
            return;
        }
        serving_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
        for (int fd : write_ends_) close(fd);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool serving() const { return serving_; }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Whether the read end of the lock handed out last is still open anywhere
    // (here, in the bus daemon, in a queued message) after waiting up to
    // `wait_ms` for every copy to close.
    bool last_lock_held(int wait_ms = 0) const {
        std::lock_guard lock(mutex_);
        if (write_ends_.empty()) return false;
        pollfd watch{write_ends_.back(), 0, 0};
        return poll(&watch, 1, wait_ms) == 0;
    }

private:
    static int on_inhibit(sd_bus_message* call, void* self_pointer, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(self_pointer);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        std::lock_guard lock(self->mutex_);
        self->asked_.push_back(std::string(what) + " " + mode);
        if (self->refused_.contains(what)) {
            return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
        r = sd_bus_reply_method_return(call, "h", ends[0]);
        close(ends[0]);
        self->write_ends_.push_back(ends[1]);
        return r;
    }
    static constexpr sd_bus_vtable VTABLE[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    std::set<std::string> refused_;
    std::atomic<bool> stop_{false};
    bool serving_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::vector<int> write_ends_;
};

struct LogindCase {
    const char* name;
    std::set<std::string> refused;
    std::vector<std::string> asked;
    std::string record;  // empty: no lock
};

class LogindLockTest : public testing::TestWithParam<LogindCase> {};

TEST_P(LogindLockTest, AsksForTheLidToo) {
    PrivateBus bus;
    ASSERT_TRUE(bus.listening()) << "dbus-daemon did not start";
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    FakeLogind logind(bus.address(), GetParam().refused);
    ASSERT_TRUE(logind.serving());
    LogCapture log;

    auto lock = platform::system_sleep_inhibitor().keep_awake();

    EXPECT_EQ(logind.asked(), GetParam().asked);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(logind.last_lock_held());
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::info, GetParam().record}}));
    lock.reset();
    EXPECT_FALSE(logind.last_lock_held(5'000)) << "the lock outlived its holder";
}

INSTANTIATE_TEST_SUITE_P(
    Logind, LogindLockTest,
    testing::Values(
        LogindCase{"LidAllowed", {}, {"sleep:shutdown:handle-lid-switch block"},
                   "Sleep lock held: sleep:shutdown:handle-lid-switch"},
        LogindCase{"LidRefused", {"sleep:shutdown:handle-lid-switch"},
                   {"sleep:shutdown:handle-lid-switch block", "sleep block"},
                   "Sleep lock held: sleep (logind refused sleep:shutdown:handle-lid-switch: Permission denied)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
