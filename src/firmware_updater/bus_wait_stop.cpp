#include "firmware_updater/bus_wait_stop.h"

#include "firmware_updater/firmware_updater.h"

namespace {

// Thrown out of a wait that was stopped, and caught below: the engine's
// waits have no way out but the device coming or going, and need none of
// their own for this.
struct WaitStopped {};

// The notices as the engine's waits take them, through `stop`.
class StoppableChanges final : public HidChangeWatch {
public:
    explicit StoppableChanges(BusWaitStop& stop) : stop_(stop) {}

    bool wait(std::chrono::milliseconds at_most) override {
        if (stop_.stopped()) throw WaitStopped{};
        stop_.pause(at_most);
        if (stop_.stopped()) throw WaitStopped{};
        return true;
    }

private:
    BusWaitStop& stop_;
};

template <class Wait>
BusWaitEnd stoppable(BusWaitStop& stop, Wait wait) {
    StoppableChanges changes(stop);
    try {
        wait(changes);
    } catch (const WaitStopped&) {
        return BusWaitEnd::Stopped;
    }
    return BusWaitEnd::Happened;
}

}  // namespace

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
    std::unique_lock lock(mutex_);
    stopped_changed_.wait_for(lock, at_most, [&] { return stopped_; });
}

BusWaitEnd wait_for_arrival(FirmwareUpdater& updater, BusWaitStop& stop) {
    return stoppable(stop, [&](HidChangeWatch& changes) { updater.wait_for_arrival(changes); });
}

BusWaitEnd wait_for_departure(FirmwareUpdater& updater, BusWaitStop& stop) {
    return stoppable(stop, [&](HidChangeWatch& changes) { updater.wait_for_departure(changes); });
}
