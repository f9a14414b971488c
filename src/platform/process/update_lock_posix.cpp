#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/process/file_update_lock.h"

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

// What opening the lock file came to: a descriptor of a regular file, the
// result to hand back without one, or (neither) no file at the path.
struct Opened {
    int fd = -1;
    std::optional<UpdateLockResult> failure;
};

const char* kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

Opened refused(std::string reason) {
    return {-1, UpdateLockResult{UpdateLockResult::Refused{std::move(reason)}}};
}

// An existing name that cannot be opened as a regular file is someone else's
// (another user's unreadable file, a planted FIFO or link): the one who put
// it there may be updating, so it refuses rather than letting us update
// unlocked. O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY:
// a terminal device must not become ours.
Opened open_existing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return {};
        if (error == ELOOP) return refused(path + " is a symbolic link");
        return refused("cannot open " + path + ": " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return refused("cannot check " + path + ": " + std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return refused(path + " is " + kind_of_file(status.st_mode));
    }
    return {fd, {}};
}

// Opens the lock file, making it when missing. An existing file is opened
// without O_CREAT: in a sticky world-writable folder the kernel refuses
// O_CREAT on another user's file (fs.protected_regular), even when it exists.
Opened open_lock_file(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Opened existing = open_existing(path);
        if (existing.fd >= 0 || existing.failure) return existing;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOCK_FILE_MODE);
        if (fd >= 0) {
            // The umask may have taken the others' read bit away.
            ::fchmod(fd, LOCK_FILE_MODE);
            return {fd, {}};
        }
        const int error = errno;
        if (error == EEXIST) continue;  // made by another program meanwhile: open it
        // Where no file can be made (the folder is missing, read-only or not
        // ours to write in), nobody's program has a lock here: go on without.
        if (error == ENOENT || error == ENOTDIR || error == EROFS || error == EACCES || error == EPERM) {
            return {-1, UpdateLockResult{
                            UpdateLockResult::Unavailable{"cannot make " + path + ": " + std::strerror(error)}}};
        }
        return refused("cannot make " + path + ": " + std::strerror(error));
    }
    return refused(path + " keeps appearing and disappearing");
}

}  // namespace

namespace platform {

UpdateLockResult FileUpdateLock::try_one(const std::filesystem::path& path) const {
    Opened opened = open_lock_file(path.string());
    if (opened.fd < 0) return std::move(*opened.failure);
    const int fd = opened.fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {UpdateLockResult::Held{std::make_unique<FlockHold>(fd)}};
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return {UpdateLockResult::HeldElsewhere{path.string()}};
    // The file system offers no flock (ENOLCK, EINVAL, EOPNOTSUPP): no program has one here.
    return {UpdateLockResult::Unavailable{"cannot lock " + path.string() + ": " + std::strerror(error)}};
}

UpdateLockResult FileUpdateLock::try_acquire() {
    std::string reasons;
    for (const auto& path : paths_) {
        UpdateLockResult result = try_one(path);
        const auto* unavailable = std::get_if<UpdateLockResult::Unavailable>(&result.value);
        if (unavailable == nullptr) return result;
        reasons += (reasons.empty() ? "" : "; ") + unavailable->reason;
    }
    return {UpdateLockResult::Unavailable{reasons.empty() ? "no lock folder" : reasons}};
}

std::vector<std::filesystem::path> lock_file_paths(const std::filesystem::path& run_lock,
                                                   const std::filesystem::path& tmp) {
    std::vector<std::filesystem::path> paths;
    struct stat folder {};
    if (::stat(run_lock.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && (folder.st_mode & S_IWOTH) != 0 &&
        (folder.st_mode & S_ISVTX) != 0) {
        paths.push_back(run_lock / LOCK_FILE_NAME);
    }
    paths.push_back(tmp / LOCK_FILE_NAME);
    return paths;
}

UpdateLock& system_update_lock() {
    static FileUpdateLock lock(lock_file_paths("/run/lock", "/tmp"));
    return lock;
}

}  // namespace platform
