#pragma once
// Keeps the machine awake while firmware is being written: a machine that
// sleeps mid-transfer leaves the microphone in its bootloader with half an
// image. The updater worker holds a lock for the update's duration; the
// engine knows nothing of it.

#include <memory>

// Held while the machine must stay awake; destroying it releases the lock.
class SleepLock {
public:
    virtual ~SleepLock() = default;
};

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Asks the system to keep the machine awake until the returned lock is
    // destroyed. Null when the system offers no way (logged, not an error:
    // the update goes on).
    virtual std::unique_ptr<SleepLock> keep_awake() = 0;
};

// For callers that run no real update (tests, tools): never locks anything.
class NoSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepLock> keep_awake() override { return nullptr; }
};

// A shared NoSleepInhibitor.
inline SleepInhibitor& no_sleep_inhibitor() {
    static NoSleepInhibitor none;
    return none;
}

namespace platform {

// The operating system's inhibitor, one per process: on Windows the thread
// execution state (ES_SYSTEM_REQUIRED), on Linux a logind "block" inhibitor
// on sleep. Where there is none, it says so once in the log.
SleepInhibitor& system_sleep_inhibitor();

}  // namespace platform
