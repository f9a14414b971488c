#include "platform/log_file.h"

#include <windows.h>

#include "platform/os_error_text.h"

namespace platform {

std::expected<std::unique_ptr<LogFile>, LogFileError> LogFile::open(const std::filesystem::path& path) {
    // Append access without write access makes each write land at the end of
    // the file, as O_APPEND does; a C stream's "a" mode seeks to the end and
    // then writes, so two programs writing at once overwrite each other's
    // records. Read access is only what LockFileEx asks for (see append).
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return std::unexpected(
            LogFileError{LogFileError::Kind::Os, static_cast<int>(code), platform::os_error_text(code)});
    }
    return std::unique_ptr<LogFile>(new LogFile(reinterpret_cast<std::intptr_t>(file)));
}

LogFile::~LogFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::optional<std::string> LogFile::append(std::string_view line) {
    const auto file = reinterpret_cast<HANDLE>(handle_);
    // Not every implementation makes an append one piece (wine tears and loses
    // records of two programs appending at once), so our programs also take
    // turns: an exclusive lock on one byte far past any real end of the file,
    // which no write touches.
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
    // A log line is far below WriteFile's limit: one call writes it whole or fails.
    DWORD count = 0;
    const bool written =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) != 0 && count == line.size();
    const DWORD error = written ? 0 : GetLastError();
    if (locked) UnlockFileEx(file, 0, 1, 0, &turn);
    if (!written) return os_error_text(error);
    return std::nullopt;
}

}  // namespace platform
