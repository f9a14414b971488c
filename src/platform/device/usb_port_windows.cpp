// Windows: the port from the device tree. The HID interface path leads to
// its device node (HID\...), whose parents go up through the interface node
// of a composite device (USB\VID_...&MI_nn) to the USB device node
// (USB\VID_...&PID_...); that node's first location path names the hub ports
// it hangs from. The microphone and its bootloader differ in IDs but hang
// from the same port, so their location paths are the same.
//
// cfgmgr32's property functions are looked up at run time: where they are
// missing (older or partial implementations), no port is told and the update
// watches the bus instead.

#include "platform/device/usb_port_windows.h"

#include <vector>

#include "platform/device/usb_port.h"
#include "platform/text/wide_text.h"

namespace platform {

namespace {

// Ample for any hub chain: HID, composite interface, USB device, hubs.
constexpr int MAX_LEVELS_UP = 8;

template <class Function>
Function look_up(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

const DeviceTree& device_tree() {
    static const DeviceTree tree = [] {
        HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
        return DeviceTree{look_up<GetInterfaceProperty>(cfgmgr, "CM_Get_Device_Interface_PropertyW"),
                          look_up<LocateDevNode>(cfgmgr, "CM_Locate_DevNodeW"),
                          look_up<GetParent>(cfgmgr, "CM_Get_Parent"),
                          look_up<GetDeviceId>(cfgmgr, "CM_Get_Device_IDW"),
                          look_up<GetDevNodeProperty>(cfgmgr, "CM_Get_DevNode_PropertyW")};
    }();
    return tree;
}

// A string or string-list property: its first string.
template <class Read>
std::optional<std::wstring> first_string(Read read) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    if (read(&type, nullptr, &size) != CR_BUFFER_SMALL || size == 0) return std::nullopt;
    std::vector<BYTE> bytes(size + sizeof(wchar_t));  // room for a terminator the system might leave out
    if (read(&type, bytes.data(), &size) != CR_SUCCESS) return std::nullopt;
    if (type != DEVPROP_TYPE_STRING && type != DEVPROP_TYPE_STRING_LIST) return std::nullopt;
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::wstring> device_id(const DeviceTree& tree, DEVINST node) {
    std::vector<wchar_t> id(MAX_DEVICE_ID_LEN + 1);
    if (tree.device_id(node, id.data(), static_cast<ULONG>(id.size()), 0) != CR_SUCCESS) return std::nullopt;
    return std::wstring(id.data());
}

// The USB device itself, not one interface of a composite device.
bool is_usb_device_node(const std::wstring& id) {
    std::wstring upper = id;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    return upper.starts_with(L"USB\\") && upper.find(L"&MI_") == std::wstring::npos;
}

}  // namespace

std::optional<std::string> usb_port_of(std::string_view hid_path, std::string_view) {
    return usb_port_in(device_tree(), hid_path);
}

std::optional<std::string> usb_port_in(const DeviceTree& tree, std::string_view hid_path) {
    if (!tree.complete() || hid_path.empty()) return std::nullopt;
    const std::wstring interface_path = wide_from_utf8(hid_path);
    const auto instance_id = first_string([&](DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
        return tree.interface_property(interface_path.c_str(), &INSTANCE_ID_KEY, type, buffer, size, 0);
    });
    if (!instance_id) return std::nullopt;
    DEVINST node = 0;
    std::wstring id = *instance_id;
    if (tree.locate(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return std::nullopt;
    for (int level = 0; level < MAX_LEVELS_UP; ++level) {
        const auto node_id = device_id(tree, node);
        if (!node_id) return std::nullopt;
        if (is_usb_device_node(*node_id)) {
            const auto location = first_string([&](DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
                return tree.node_property(node, &LOCATION_PATHS_KEY, type, buffer, size, 0);
            });
            if (!location) return std::nullopt;
            return utf8_from_wide(*location);
        }
        DEVINST parent = 0;
        if (tree.parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
        node = parent;
    }
    return std::nullopt;
}

}  // namespace platform
