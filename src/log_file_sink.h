#pragma once
// An spdlog sink that appends each record to the log file as one whole line,
// written straight to the file (no buffering across records) under the sink's
// lock. On POSIX the file is opened without following a symbolic link and is
// refused unless it is the user's own regular file with no other name; one
// readable by others is made owner-only again. Temp directories are shared.

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

// Why the log file could not be opened.
struct LogFileError {
    enum class Kind {
        Os,                 // the system refused; code and message say why
        NotRegularFile,     // something other than a plain file sits at the path
        NotOwnedByUser,     // the file belongs to someone else
        MultipleHardLinks,  // the file has another name besides this one
    };
    Kind kind = Kind::Os;
    int code = 0;
    std::string message;
};

template <>
struct fmt::formatter<LogFileError> : fmt::formatter<fmt::string_view> {
    auto format(const LogFileError& e, fmt::format_context& ctx) const {
        switch (e.kind) {
        case LogFileError::Kind::Os:
            return fmt::format_to(ctx.out(), "Os {{ code: {}, message: {:?} }}", e.code, e.message);
        case LogFileError::Kind::NotRegularFile: return fmt::format_to(ctx.out(), "NotRegularFile");
        case LogFileError::Kind::NotOwnedByUser: return fmt::format_to(ctx.out(), "NotOwnedByUser");
        case LogFileError::Kind::MultipleHardLinks: return fmt::format_to(ctx.out(), "MultipleHardLinks");
        }
        return ctx.out();
    }
};

// One log line: "YYYY-MM-DD HH:MM:SS UTC - LEVEL message\r\n", time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message);

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file for appending, creating it (owner-only) and its directory when missing.
    static std::expected<std::shared_ptr<LogFileSink>, LogFileError> open(const std::filesystem::path& path);

    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // every record is already in the file
    // The line layout is fixed; spdlog patterns do not apply.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
#ifdef _WIN32
    explicit LogFileSink(void* file) : file_(file) {}
    void* file_;  // a HANDLE opened for appending only
#else
    explicit LogFileSink(int fd) : fd_(fd) {}
    int fd_;
#endif
    void write_whole(std::string_view line);
};
