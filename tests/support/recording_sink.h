#pragma once
// An EventSink for tests: records every message in submission order. The
// record is shared, so the sink itself can be handed over to the code under
// test (the worker owns its sink).

#include <chrono>
#include <condition_variable>
#include <ostream>
#include <string>
#include <type_traits>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "firmware_updater/event_sink.h"

inline bool operator==(const AppMessage& a, const AppMessage& b) {
    return a.name == b.name && a.payload == b.payload;
}

// A payload's debug text; progress, which has none in the program, as "42%".
inline std::string payload_text(const AppMessagePayload& payload) {
    return std::visit(
        [](const auto& value) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ProgressPercentage>) {
                return fmt::format("{}%", value.value);
            } else {
                return fmt::format("{}", value);
            }
        },
        payload);
}

inline void PrintTo(const AppMessage& message, std::ostream* out) {
    *out << message.name << " " << payload_text(message.payload);
}

struct MessageRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AppMessage> messages;
    bool refuse = false;
    // Runs after each recorded message, on the submitting thread.
    std::function<void(const AppMessage&)> after_each;

    std::vector<AppMessage> snapshot() {
        std::lock_guard lock(mutex);
        return messages;
    }
    // Waits until the record holds at least count messages.
    bool wait_for_count(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return messages.size() >= count; });
    }
};

class RecordingSink final : public EventSink {
public:
    explicit RecordingSink(std::shared_ptr<MessageRecord> record) : record_(std::move(record)) {}

    std::expected<void, SinkError> submit(AppMessage message) override {
        std::function<void(const AppMessage&)> after_each;
        {
            std::lock_guard lock(record_->mutex);
            if (record_->refuse) {
                return std::unexpected(SinkError{"refused by the test"});
            }
            record_->messages.push_back(message);
            after_each = record_->after_each;
        }
        record_->changed.notify_all();
        if (after_each) {
            after_each(message);
        }
        return {};
    }

private:
    std::shared_ptr<MessageRecord> record_;
};
