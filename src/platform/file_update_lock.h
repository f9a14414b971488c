#pragma once
// POSIX: the update lock as an advisory lock (flock) on a file that every
// user's programs can open. The kernel drops it when the last descriptor
// closes, so a program that dies, however it dies, releases it.

#include <filesystem>

#include "platform/update_lock.h"

namespace platform {

class FileUpdateLock final : public UpdateLock {
public:
    explicit FileUpdateLock(std::filesystem::path path) : path_(std::move(path)) {}
    UpdateLockResult try_acquire() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace platform
