#pragma once
// An spdlog sink that appends each record to the log file as one whole line,
// written straight to the file (no buffering across records) under the sink's
// lock. What the file may be, and how a record reaches it, is the system's
// part (platform/process/log_file.h).

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/process/log_file.h"

// One log line: "YYYY-MM-DD HH:MM:SS UTC - LEVEL message\r\n", time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message);

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file for appending, creating it (owner-only) and its directory when missing.
    static std::expected<std::shared_ptr<LogFileSink>, LogFileError> open(const std::filesystem::path& path);

    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // every record is already in the file
    // The line layout is fixed; spdlog patterns do not apply.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    explicit LogFileSink(std::unique_ptr<platform::LogFile> file) : file_(std::move(file)) {}
    std::unique_ptr<platform::LogFile> file_;
};
