// Systems with neither logind nor Windows' execution state.
#include "platform/sleep_inhibitor.h"

#include <atomic>

#include <spdlog/spdlog.h>

namespace {

class UnavailableSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepLock> keep_awake() override {
        // exchange hands back the old value, so only the first caller sees false and logs, even
        // when several threads ask at once.
        if (!reported_.exchange(true)) {
            spdlog::info("No sleep inhibitor, the machine may sleep during an update (none on this system)");
        }
        // Null on each call, logged or not: there is no lock to hold.
        return nullptr;
    }

private:
    std::atomic<bool> reported_{false};
};

}  // namespace

namespace platform {

SleepInhibitor& system_sleep_inhibitor() {
    static UnavailableSleepInhibitor inhibitor;
    return inhibitor;
}

}  // namespace platform
