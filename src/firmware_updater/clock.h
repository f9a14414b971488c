#pragma once
// Time as the engine sees it. Pauses and the re-enumeration bound go through
// this, so tests can run an update in milliseconds and check the waits.

#include <chrono>

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real steady clock and thread sleep.
Clock& system_clock();
