// Windows: the thread execution state. ES_CONTINUOUS | ES_SYSTEM_REQUIRED
// holds until the same thread sets ES_CONTINUOUS alone, so the lock must be
// released on the thread that took it (the updater worker does both).
#include "platform/process/sleep_inhibitor.h"

#include <windows.h>

#include "platform/process/no_sleep_lock_report.h"

namespace {

class ExecutionStateLock final : public SleepLock {
public:
    ~ExecutionStateLock() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

class ExecutionStateInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepLock> keep_awake() override {
        if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
            return std::make_unique<ExecutionStateLock>();
        }
        report_.say_once("SetThreadExecutionState failed");
        return nullptr;
    }

private:
    NoSleepLockReport report_;
};

}  // namespace

namespace platform {

SleepInhibitor& system_sleep_inhibitor() {
    static ExecutionStateInhibitor inhibitor;
    return inhibitor;
}

}  // namespace platform
