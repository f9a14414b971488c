#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/process/mutex_update_lock.h"
#include "platform/text/os_error_text.h"
#include "platform/text/wide_text.h"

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

HANDLE open_shared_mutex(const std::wstring& name) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(MUTEX_SECURITY, SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        // Made by another account: open it with the rights it grants.
        mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    }
    const DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}

}  // namespace

namespace platform {

// The Global namespace is always there, so a mutex that cannot be had means
// the name is held by something we cannot wait on: another kind of object
// (ERROR_INVALID_HANDLE), or a mutex whose security shuts us out. Whoever
// made it may be updating under it: a refusal, never an update without it.
UpdateLockResult MutexUpdateLock::try_acquire() {
    const std::string name = utf8_from_wide(name_);
    HANDLE mutex = open_shared_mutex(name_);
    if (mutex == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_HANDLE) {
            return {UpdateLockResult::Refused{"the name " + name + " is held by another kind of object"}};
        }
        return {UpdateLockResult::Refused{"cannot open the mutex " + name + ": " + os_error_text(error)}};
    }
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its last owner ended without releasing it
            return {UpdateLockResult::Held{std::make_unique<MutexHold>(mutex)}};
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return {UpdateLockResult::HeldElsewhere{name}};
        default: {
            const DWORD error = GetLastError();
            CloseHandle(mutex);
            return {UpdateLockResult::Refused{"cannot wait on the mutex " + name + ": " + os_error_text(error)}};
        }
    }
}

UpdateLock& system_update_lock() {
    static MutexUpdateLock lock(MUTEX_NAME);
    return lock;
}

}  // namespace platform
