// Systems with neither logind nor Windows' execution state.
#include "platform/process/sleep_inhibitor.h"

#include "platform/process/no_sleep_lock_report.h"

namespace {

class UnavailableSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepLock> keep_awake() override {
        report_.say_once("none on this system");
        return nullptr;
    }

private:
    NoSleepLockReport report_;
};

}  // namespace

namespace platform {

SleepInhibitor& system_sleep_inhibitor() {
    static UnavailableSleepInhibitor inhibitor;
    return inhibitor;
}

}  // namespace platform
