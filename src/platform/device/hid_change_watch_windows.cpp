// Windows: device-interface notifications for the HID class
// (CM_Register_Notification, Windows 8 and later; no window needed). The
// function is looked up at run time: where cfgmgr32 lacks it (older or
// partial implementations), the program still starts and lists the bus on a
// timer.

#undef WINVER
#undef _WIN32_WINNT
#define WINVER 0x0A00
#define _WIN32_WINNT 0x0A00

#include <windows.h>

#include <cfgmgr32.h>

#include <spdlog/spdlog.h>

#include "platform/device/hid_change_watch.h"

namespace {

// GUID_DEVINTERFACE_HID (hidclass.h), spelt out to spare the DDK header.
constexpr GUID HID_INTERFACE_CLASS{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);

class WindowsHidChangeWatch final : public HidChangeWatch {
public:
    WindowsHidChangeWatch() {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
        const auto register_notification =
            cfgmgr ? reinterpret_cast<RegisterNotification>(
                         reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Register_Notification")))
                   : nullptr;
        if (event_ == nullptr || register_notification == nullptr) {
            spdlog::info("HID device notices: none (no CM_Register_Notification); the bus is listed on a timer");
            return;
        }
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof(filter);
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = HID_INTERFACE_CLASS;
        HCMNOTIFICATION registration = nullptr;
        const CONFIGRET result = register_notification(&filter, event_, &WindowsHidChangeWatch::notified, &registration);
        if (result != CR_SUCCESS) {
            spdlog::info("HID device notices: none (CM_Register_Notification: {:#x}); the bus is listed on a timer",
                         static_cast<unsigned long>(result));
            return;
        }
        // Kept for the life of the process: the watch is never destroyed
        // while the worker may wait on it.
        registered_ = true;
        spdlog::info("HID device notices: device-interface notifications for HID, and the bus listed on a timer");
    }

    bool wait(std::chrono::milliseconds at_most) override {
        if (!registered_) return false;
        WaitForSingleObject(event_, static_cast<DWORD>(at_most.count()));
        return true;
    }

    // The same event as a notice: the wait lists the bus and its caller looks
    // at why it was woken.
    void wake() override {
        if (registered_) SetEvent(event_);
    }

private:
    // Runs on a system thread: it only wakes the waiting one.
    static DWORD CALLBACK notified(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                   DWORD) {
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
            SetEvent(static_cast<HANDLE>(context));
        }
        return ERROR_SUCCESS;
    }

    HANDLE event_ = nullptr;
    bool registered_ = false;
};

}  // namespace

HidChangeWatch& platform::system_hid_change_watch() {
    // Never destroyed: a notification may still arrive while the process ends.
    static auto* watch = new WindowsHidChangeWatch;
    return *watch;
}
