#pragma once
// Points the process's standard error at /dev/full for the fixture's life, so
// every write to it fails (ENOSPC) as it does for a user who redirected it
// there or whose terminal went away. POSIX only.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class UnwritableStandardError {
public:
    UnwritableStandardError() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full >= 0) {
            active_ = ::dup2(full, STDERR_FILENO) == STDERR_FILENO;
            ::close(full);
        }
    }
    ~UnwritableStandardError() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        std::clearerr(stderr);
    }
    UnwritableStandardError(const UnwritableStandardError&) = delete;
    UnwritableStandardError& operator=(const UnwritableStandardError&) = delete;

    // False when /dev/full could not be put in place; the test cannot run then.
    bool active() const { return active_; }

private:
    int saved_ = -1;
    bool active_ = false;
};
