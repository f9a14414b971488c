#pragma once
// The log file's input and output, one file per system. Each record is
// appended whole at the end even while another program of ours appends to
// the same file: on POSIX by one write to a file opened for appending, on
// Windows under a LockFileEx turn as well. On POSIX the file is opened
// without following a symbolic link and is refused unless it is the user's
// own regular file with no other name; one readable by others is made
// owner-only again (HOME or XDG_STATE_HOME may lead to a folder others share). On Windows
// it is refused unless its owner is the user (a temporary folder may be shared).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

namespace platform {

class LogFile {
public:
    // Opens the file for appending, creating it (owner-only) when missing;
    // its folder must exist.
    static std::expected<std::unique_ptr<LogFile>, LogFileError> open(const std::filesystem::path& path);

    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends one record whole; the system's reason when it could not.
    std::optional<std::string> append(std::string_view line);

private:
    explicit LogFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // a file descriptor, or a HANDLE
};

}  // namespace platform
