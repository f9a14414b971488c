/*
 * Formats the version RtlGetVersion reports as major.minor.build, or returns a fixed text when the
 * function is missing or fails.
 */
#include "platform/process/os_name.h"

#include <windows.h>

#include <string>

namespace platform {

std::string operating_system_name() {
    // GetVersionEx reports what the manifest claims support for;
    // RtlGetVersion reports the real version.
    using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    // GetModuleHandleW takes no reference, so there is nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtl_get_version =
        ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    // The result is an NTSTATUS, where zero means success, unlike a BOOL.
    if (rtl_get_version == nullptr || rtl_get_version(&info) != 0) return "Windows (version unknown)";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

}  // namespace platform
