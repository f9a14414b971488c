#pragma once
// What both OS implementations of stop_requests.h keep: the count of
// requests with the first and the latest, and the watcher's callback.

#include "platform/stop_requests.h"

#include <functional>

namespace platform::stop_request_count {

// Counts `request`. Touches only lock-free atomics, so a signal handler may
// call it.
void count(StopRequest request);

// Replaces the watcher's callback.
void set_on_request(std::function<void()> on_request);

// Runs the watcher's callback, if there is one. Takes a lock: never from a
// signal handler.
void run_on_request();

}  // namespace platform::stop_request_count
