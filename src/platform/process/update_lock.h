#pragma once
// One firmware update at a time on a machine. Two programs of ours talking to
// one bootloader would interleave their conversations (every open handle of a
// HID device receives every input report) and could write the flash wrongly.
// The updater worker takes this lock before its first write of an update and
// drops it when the outcome is known. The lock is the system's own and dies
// with its holder: a program killed mid-update never blocks the next one.

#include <memory>
#include <string>
#include <variant>

// Held while this program updates; destroying it releases the lock.
class UpdateLockHold {
public:
    virtual ~UpdateLockHold() = default;
};

struct UpdateLockResult {
    // The lock is ours until `hold` is destroyed.
    struct Held {
        std::unique_ptr<UpdateLockHold> hold;
    };
    // Another program holds it: write nothing. `lock` is the lock's path
    // (Windows: the mutex's name), for the log: an administrator finds the
    // holder with it.
    struct HeldElsewhere {
        std::string lock;
    };
    // The lock's name is taken by something we cannot lock (another user's
    // unreadable file, a FIFO, a device, a symbolic link, another kind of
    // object): whoever put it there may be updating under it, so nothing is
    // written, and since waiting will not end it, `reason` says what was
    // found, the lock's path or name included.
    struct Refused {
        std::string reason;
    };
    // The system offers no lock at all here (no lock folder, none can be
    // made): the update goes on without one; `reason` says why, for the log.
    struct Unavailable {
        std::string reason;
    };
    std::variant<Held, HeldElsewhere, Refused, Unavailable> value;
};

class UpdateLock {
public:
    virtual ~UpdateLock() = default;
    // Never waits: an update that cannot start now is reported at once.
    virtual UpdateLockResult try_acquire() = 0;
};

// For callers that run no real update (tests, tools): always free, holds nothing.
class NoUpdateLock final : public UpdateLock {
public:
    UpdateLockResult try_acquire() override { return {UpdateLockResult::Held{nullptr}}; }
};

inline UpdateLock& no_update_lock() {
    static NoUpdateLock none;
    return none;
}

namespace platform {

// The machine-wide lock every program of ours shares, whoever runs it: on
// Linux an advisory lock (flock) on a file in /run/lock, or in /tmp where
// /run/lock is not open to every user; on Windows a named mutex in the Global
// namespace that every session's programs can open.
UpdateLock& system_update_lock();

}  // namespace platform
