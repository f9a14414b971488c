#pragma once
// Windows: the update lock as a named mutex in the Global namespace, so the
// programs of every logged-on session share it. A mutex whose owner ends
// without releasing it is "abandoned" and goes to the next waiter, so a
// killed program never blocks the next one. A mutex belongs to the thread
// that took it: the updater worker takes and releases it.

#include <string>

#include "platform/process/update_lock.h"

namespace platform {

class MutexUpdateLock final : public UpdateLock {
public:
    // `name` is the mutex's full name, Global\ prefix included.
    explicit MutexUpdateLock(std::wstring name) : name_(std::move(name)) {}
    UpdateLockResult try_acquire() override;

private:
    std::wstring name_;
};

}  // namespace platform
