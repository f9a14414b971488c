#pragma once
// Where the system gives no sleep lock, the update goes on without one; the
// log says so once per process, with the reason.

#include <atomic>
#include <string_view>

#include <spdlog/spdlog.h>

class NoSleepLockReport {
public:
    void say_once(std::string_view reason) {
        if (!said_.exchange(true)) {
            spdlog::info("No sleep inhibitor, the machine may sleep during an update ({})", reason);
        }
    }

private:
    std::atomic<bool> said_{false};
};
