/*
 * Passes messages from any number of pushing threads to a waiting one, with one mutex over queue,
 * wake flag and waiter count. push and wake change that state locked and notify after unlocking.
 */
#include "cli/app_message_queue.h"

#include <utility>

void AppMessageQueue::push(AppMessage message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    ready_.notify_one();
}

std::optional<AppMessage> AppMessageQueue::pop_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    ready_.wait_for(lock, wait, [this] { return !messages_.empty() || woken_; });
    --waiting_;
    // Spent even when a message is returned, so one wake never ends two waits.
    woken_ = false;
    if (messages_.empty()) {
        return std::nullopt;
    }
    AppMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

void AppMessageQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    ready_.notify_one();
}

int AppMessageQueue::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::expected<void, SinkError> QueuedEventSink::submit(AppMessage message) {
    queue_->push(std::move(message));
    return {};
}
