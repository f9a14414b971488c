#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_update_lock.h"

namespace {

// Readable by everyone: flock works on a read-only descriptor, so every
// user's program can take the lock, whoever made the file.
constexpr mode_t LOCK_FILE_MODE = 0444;
constexpr const char* LOCK_FILE_NAME = "pelk-mic-updater.lock";

class FlockHold final : public UpdateLockHold {
public:
    explicit FlockHold(int fd) : fd_(fd) {}
    ~FlockHold() override { ::close(fd_); }  // closing drops the flock
    FlockHold(const FlockHold&) = delete;
    FlockHold& operator=(const FlockHold&) = delete;

private:
    int fd_;
};

// Opens the lock file, making it when missing. An existing file is opened
// without O_CREAT: in a sticky world-writable folder the kernel refuses
// O_CREAT on another user's file (fs.protected_regular), even when it exists.
int open_lock_file(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOCK_FILE_MODE);
        if (fd >= 0) {
            // The umask may have taken the others' read bit away.
            ::fchmod(fd, LOCK_FILE_MODE);
            return fd;
        }
        if (errno != EEXIST) return fd;  // made by another program meanwhile: open it
    }
    return -1;
}

std::filesystem::path system_lock_path() {
    // /run/lock is the system's folder for lock files (world-writable,
    // sticky, on tmpfs); /tmp serves where it is missing.
    std::error_code error;
    const std::filesystem::path run_lock = "/run/lock";
    return (std::filesystem::is_directory(run_lock, error) ? run_lock : std::filesystem::path("/tmp")) /
           LOCK_FILE_NAME;
}

}  // namespace

namespace platform {

UpdateLockResult FileUpdateLock::try_acquire() {
    const int fd = open_lock_file(path_.string());
    if (fd < 0) {
        return {UpdateLockResult::Unavailable{"cannot open " + path_.string() + ": " + std::strerror(errno)}};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {UpdateLockResult::Held{std::make_unique<FlockHold>(fd)}};
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return {UpdateLockResult::HeldElsewhere{}};
    return {UpdateLockResult::Unavailable{"cannot lock " + path_.string() + ": " + std::strerror(error)}};
}

UpdateLock& system_update_lock() {
    static FileUpdateLock lock(system_lock_path());
    return lock;
}

}  // namespace platform
