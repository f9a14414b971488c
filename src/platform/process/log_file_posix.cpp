#include "platform/process/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

LogFileError os_error(int code) {
    return LogFileError{LogFileError::Kind::Os, code, std::generic_category().message(code)};
}

}  // namespace

namespace platform {

std::expected<std::unique_ptr<LogFile>, LogFileError> LogFile::open(const std::filesystem::path& path) {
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
    return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() { ::close(static_cast<int>(handle_)); }

std::optional<std::string> LogFile::append(std::string_view line) {
    const int fd = static_cast<int>(handle_);
    while (!line.empty()) {
        const ssize_t count = ::write(fd, line.data(), line.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::generic_category().message(errno);
        }
        line.remove_prefix(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

}  // namespace platform
