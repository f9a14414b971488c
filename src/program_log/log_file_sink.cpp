/*
 * Opens the log file and turns each spdlog record into one finished line in it. LogFileSink::open
 * makes the parent folder before the file, and a failure of either comes back as a LogFileError.
 * After that each record passes through sink_it_, which formats it and appends it at once.
 */
#include "program_log/log_file_sink.h"

#include <ctime>
#include <system_error>

#include <fmt/chrono.h>

#include "standard_error.h"

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Critical records share the ERROR label. The values off and n_levels are not levels of real
    // records; they fall through to the same label below.
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
    }
    return "ERROR";
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message) {
    const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(time));
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC - {} {}\r\n", utc, level_name(level), message);
}

std::expected<std::shared_ptr<LogFileSink>, LogFileError> LogFileSink::open(const std::filesystem::path& path) {
    std::error_code directory_error;
    std::filesystem::create_directories(path.parent_path(), directory_error);
    if (directory_error) {
        return std::unexpected(LogFileError{LogFileError::Kind::Os, directory_error.value(), directory_error.message()});
    }
    auto file = platform::LogFile::open(path);
    if (!file) return std::unexpected(file.error());
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<LogFileSink>(new LogFileSink(std::move(*file)));
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view message(msg.payload.data(), msg.payload.size());
    // Logging the failure through spdlog would come back into this sink while its non-recursive
    // mutex is held. The record is lost and the caller carries on.
    if (auto failure = file_->append(format_log_line(msg.time, msg.level, message))) {
        // The log cannot report on itself; standard error is the only place left.
        print_to_standard_error("Failed to write to the log file: {}\n", *failure);
    }
}
