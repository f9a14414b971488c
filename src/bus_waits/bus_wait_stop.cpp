/*
 * A stop latches a flag until rearm(), then wakes both notices and condition variable, since a
 * pause may block on either.
 */
#include "bus_waits/bus_wait_stop.h"

void BusWaitStop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopped_changed_.notify_all();
    notices_.wake();
}

void BusWaitStop::rearm() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

bool BusWaitStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void BusWaitStop::pause(std::chrono::milliseconds at_most) {
    if (notices_.wait(at_most)) return;
    if (clock_ != nullptr) {
        clock_->sleep_for(at_most);
        return;
    }
    std::unique_lock lock(mutex_);
    // The flag is tested before blocking, so a stop made before this lock still ends the pause.
    stopped_changed_.wait_for(lock, at_most, [&] { return stopped_; });
}
