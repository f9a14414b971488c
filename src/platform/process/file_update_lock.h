#pragma once
// POSIX: the update lock as an advisory lock (flock) on a file that every
// user's programs can open. The kernel drops it when the last descriptor
// closes, so a program that dies, however it dies, releases it.

#include <filesystem>
#include <vector>

#include "platform/process/update_lock.h"

namespace platform {

class FileUpdateLock final : public UpdateLock {
public:
    explicit FileUpdateLock(std::filesystem::path path) : paths_{std::move(path)} {}
    // Tried in order: a later path only where every earlier one's folder
    // offers no lock at all (missing, read-only, no flock). A lock held
    // elsewhere, or refused, is the answer: it is never worked around.
    explicit FileUpdateLock(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
    UpdateLockResult try_acquire() override;

private:
    UpdateLockResult try_one(const std::filesystem::path& path) const;

    std::vector<std::filesystem::path> paths_;
};

// The machine's lock file paths, in the order tried: in `run_lock` where
// every user can make files there (world-writable and sticky, as Debian has
// it), then in `tmp`. The choice follows the folder, not who asks: root can
// make a file in a /run/lock that is root's alone (upstream systemd's
// 0755), and would then lock a file no other user's program ever looks at.
std::vector<std::filesystem::path> lock_file_paths(const std::filesystem::path& run_lock,
                                                   const std::filesystem::path& tmp);

}  // namespace platform
