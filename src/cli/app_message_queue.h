#pragma once
// The command line's event sink: the worker's messages wait in a FIFO queue
// until the main thread takes them, as the window's event loop would.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "firmware_updater/event_sink.h"

class AppMessageQueue {
public:
    void push(AppMessage message);
    // The oldest message, or none when nothing arrived within the wait or
    // wake() was called.
    std::optional<AppMessage> pop_for(std::chrono::milliseconds wait);
    // Ends the current or next pop_for at once, message or not: a Ctrl-C
    // for a thread that waits for messages alone.
    void wake();
    // How many pop_for calls are waiting for a message or a wake; a caller
    // that sees one knows a wake() from now on ends it.
    int waiting();

private:
    bool woken_ = false;
    int waiting_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AppMessage> messages_;
};

// Callable from any thread; never refuses a message.
class QueuedEventSink final : public EventSink {
public:
    explicit QueuedEventSink(std::shared_ptr<AppMessageQueue> queue) : queue_(std::move(queue)) {}
    std::expected<void, SinkError> submit(AppMessage message) override;

private:
    std::shared_ptr<AppMessageQueue> queue_;
};
