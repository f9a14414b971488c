#pragma once
// Captures what the code under test logs through spdlog's default logger, so
// tests can check levels and texts without a log file.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

inline void PrintTo(const LogRecord& record, std::ostream* out) {
    *out << spdlog::level::to_string_view(record.level).data() << " \"" << record.message << '"';
}

class LogCapture {
public:
    // Installs a capturing default logger at level info (as the program does)
    // and puts the previous one back on destruction.
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(std::move(logger));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(sink_->records_mutex);
        return sink_->records;
    }
    // Called as each record is written, to look at the world at that moment.
    void on_record(std::function<void(const LogRecord&)> hook) {
        std::lock_guard lock(sink_->records_mutex);
        sink_->hook = std::move(hook);
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            LogRecord record{msg.level, std::string(msg.payload.data(), msg.payload.size())};
            std::lock_guard lock(records_mutex);
            if (hook) hook(record);
            records.push_back(std::move(record));
        }
        void flush_() override {}
        mutable std::mutex records_mutex;
        std::vector<LogRecord> records;
        std::function<void(const LogRecord&)> hook;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
};
