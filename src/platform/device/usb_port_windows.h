#pragma once
// Windows: the walk from a HID interface up the device tree to the USB
// device's location path (usb_port.h), over the cfgmgr32 functions it uses,
// so that a test can hand it a device tree of its own.

#undef WINVER
#undef _WIN32_WINNT
#define WINVER 0x0A00
#define _WIN32_WINNT 0x0A00

#include <windows.h>

#include <cfgmgr32.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// DEVPKEY_Device_InstanceId and DEVPKEY_Device_LocationPaths (devpkey.h),
// spelt out to spare the header's GUID definitions.
inline constexpr DEVPROPKEY INSTANCE_ID_KEY{
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
inline constexpr DEVPROPKEY LOCATION_PATHS_KEY{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 37};

using GetInterfaceProperty = CONFIGRET(WINAPI*)(LPCWSTR, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG);
using LocateDevNode = CONFIGRET(WINAPI*)(PDEVINST, DEVINSTID_W, ULONG);
using GetParent = CONFIGRET(WINAPI*)(PDEVINST, DEVINST, ULONG);
using GetDeviceId = CONFIGRET(WINAPI*)(DEVINST, PWSTR, ULONG, ULONG);
using GetDevNodeProperty = CONFIGRET(WINAPI*)(DEVINST, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG);

// CM_Get_Device_Interface_PropertyW, CM_Locate_DevNodeW, CM_Get_Parent,
// CM_Get_Device_IDW and CM_Get_DevNode_PropertyW, or stand-ins.
struct DeviceTree {
    GetInterfaceProperty interface_property = nullptr;
    LocateDevNode locate = nullptr;
    GetParent parent = nullptr;
    GetDeviceId device_id = nullptr;
    GetDevNodeProperty node_property = nullptr;

    bool complete() const { return interface_property && locate && parent && device_id && node_property; }
};

// usb_port_of's walk, over `tree`.
std::optional<std::string> usb_port_in(const DeviceTree& tree, std::string_view hid_path);

}  // namespace platform
