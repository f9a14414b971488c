// Windows: the update lock as a named mutex in the Global namespace, so the
// programs of every logged-on session share it. A mutex whose owner ends
// without releasing it is "abandoned" and goes to the next waiter, so a
// killed program never blocks the next one. A mutex belongs to the thread
// that took it: the updater worker takes and releases it.
#include "platform/update_lock.h"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace {

constexpr const wchar_t* MUTEX_NAME = L"Global\\pelk-mic-updater-update";
// Whoever creates the mutex lets every logged-on user wait on it and release
// it (SYNCHRONIZE | MUTEX_MODIFY_STATE), not only its own account.
constexpr const wchar_t* MUTEX_SECURITY = L"D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";

class MutexHold final : public UpdateLockHold {
public:
    explicit MutexHold(HANDLE mutex) : mutex_(mutex) {}
    ~MutexHold() override {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    HANDLE mutex_;
};

HANDLE open_shared_mutex() {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(MUTEX_SECURITY, SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    HANDLE mutex = CreateMutexW(&attributes, FALSE, MUTEX_NAME);
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        // Made by another account: open it with the rights it grants.
        mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MUTEX_NAME);
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    return mutex;
}

class NamedMutexUpdateLock final : public UpdateLock {
public:
    UpdateLockResult try_acquire() override {
        HANDLE mutex = open_shared_mutex();
        if (mutex == nullptr) {
            return {UpdateLockResult::Unavailable{"cannot open the update mutex: error " +
                                                  std::to_string(GetLastError())}};
        }
        switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its last owner ended without releasing it
            return {UpdateLockResult::Held{std::make_unique<MutexHold>(mutex)}};
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return {UpdateLockResult::HeldElsewhere{}};
        default: {
            const DWORD error = GetLastError();
            CloseHandle(mutex);
            return {UpdateLockResult::Unavailable{"cannot wait on the update mutex: error " + std::to_string(error)}};
        }
        }
    }
};

}  // namespace

namespace platform {

UpdateLock& system_update_lock() {
    static NamedMutexUpdateLock lock;
    return lock;
}

}  // namespace platform
