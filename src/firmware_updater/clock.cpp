/*
 * Supplies the engine's real time: one function-local static, built on first call and shared by
 * callers, wraps the steady clock.
 */
#include "firmware_updater/clock.h"

#include <thread>

namespace {
class SystemClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}
