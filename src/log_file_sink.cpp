#include "log_file_sink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/chrono.h>

#include "standard_error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/os_error_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
    }
    return "ERROR";
}

LogFileError os_error(int code) {
    return LogFileError{LogFileError::Kind::Os, code, std::generic_category().message(code)};
}

LogFileError os_error(const std::error_code& code) {
    return LogFileError{LogFileError::Kind::Os, code.value(), code.message()};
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
        return std::unexpected(os_error(directory_error));
    }
#ifdef _WIN32
    // Append access without write access makes each write land at the end of
    // the file, as O_APPEND does; a C stream's "a" mode seeks to the end and
    // then writes, so two programs writing at once overwrite each other's
    // records. Read access is only what LockFileEx asks for (see write_whole).
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return std::unexpected(
            LogFileError{LogFileError::Kind::Os, static_cast<int>(code), platform::os_error_text(code)});
    }
    return std::shared_ptr<LogFileSink>(new LogFileSink(file));
#else
    // O_NONBLOCK: a FIFO planted in the file's place must fail here, not hang the start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    auto refuse = [fd](LogFileError error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return refuse(os_error(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(LogFileError{LogFileError::Kind::NotRegularFile, 0, {}});
    }
    if (status.st_uid != ::geteuid()) {
        return refuse(LogFileError{LogFileError::Kind::NotOwnedByUser, 0, {}});
    }
    // A second name for the file may sit where its owner did not put it (a
    // hard link into a shared directory): the records would be written there too.
    if (status.st_nlink > 1) {
        return refuse(LogFileError{LogFileError::Kind::MultipleHardLinks, 0, {}});
    }
    // A file left readable by others (an older run, a copy) becomes owner-only again.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return refuse(os_error(errno));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return refuse(os_error(errno));
    }
    return std::shared_ptr<LogFileSink>(new LogFileSink(fd));
#endif
}

LogFileSink::~LogFileSink() {
#ifdef _WIN32
    CloseHandle(file_);
#else
    ::close(fd_);
#endif
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view message(msg.payload.data(), msg.payload.size());
    write_whole(format_log_line(msg.time, msg.level, message));
}

void LogFileSink::write_whole(std::string_view line) {
#ifdef _WIN32
    // Not every implementation makes an append one piece (wine tears and loses
    // records of two programs appending at once), so our programs also take
    // turns: an exclusive lock on one byte far past any real end of the file,
    // which no write touches.
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    const bool locked = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
    // A log line is far below WriteFile's limit: one call writes it whole or fails.
    DWORD count = 0;
    const bool written =
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) != 0 && count == line.size();
    const DWORD error = written ? 0 : GetLastError();
    if (locked) UnlockFileEx(file_, 0, 1, 0, &turn);
    if (!written) {
        // The log cannot report on itself; standard error is the only place left.
        print_to_standard_error("Failed to write to the log file: {}\n", platform::os_error_text(error));
    }
#else
    while (!line.empty()) {
        const ssize_t count = ::write(fd_, line.data(), line.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The log cannot report on itself; standard error is the only place left.
            print_to_standard_error("Failed to write to the log file: {}\n",
                                    std::generic_category().message(errno));
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(count));
    }
#endif
}
