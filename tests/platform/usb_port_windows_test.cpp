// The USB port of a HID interface on Windows: the walk from the interface up
// the device tree to the USB device's location path. A test machine (or
// wine) has no microphone to ask about, so the walk is run over a device
// tree of the test's own, shaped as Windows builds it; the real lookup is
// only checked to start and to tell no port for paths naming no device.
#include "platform/device/usb_port_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/device/usb_port.h"

namespace {

TEST(UsbPortWindows, NoPortForPathsThatNameNoPresentDevice) {
    for (const std::string& path : {
             std::string(),
             std::string("sim:mic:0"),
             std::string(R"(\\?\HID#VID_1209&PID_0001#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"),
             std::string(R"(\\?\HID#VID_0416&PID_3F00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"),
             std::string("C:\\Windows"),
             std::string(300, 'x'),
         }) {
        EXPECT_EQ(platform::usb_port_of(path), std::nullopt) << path;
    }
}

// ---- a device tree of the test's own ----

struct FakeNode {
    std::wstring id;
    DEVINST parent = 0;                        // 0: the top
    std::vector<std::wstring> location_paths;  // none: the property is missing
};

struct FakeTree {
    std::map<std::wstring, std::wstring> interfaces;  // HID interface path -> its node's instance ID
    std::map<DEVINST, FakeNode> nodes;
    std::set<std::string> failing;  // the functions that fail, by name
};

FakeTree* fake = nullptr;

bool same_key(const DEVPROPKEY* a, const DEVPROPKEY& b) {
    return a != nullptr && a->pid == b.pid && std::memcmp(&a->fmtid, &b.fmtid, sizeof b.fmtid) == 0;
}

// A property's bytes, handed out as cfgmgr32 does: the size first, when the
// buffer is missing or too small.
CONFIGRET hand_out(const std::wstring& bytes_as_text, DEVPROPTYPE kind, DEVPROPTYPE* type, PBYTE buffer,
                   PULONG size) {
    const ULONG needed = static_cast<ULONG>(bytes_as_text.size() * sizeof(wchar_t));
    *type = kind;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, bytes_as_text.data(), needed);
    *size = needed;
    return CR_SUCCESS;
}

CONFIGRET WINAPI fake_interface_property(LPCWSTR path, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer,
                                         PULONG size, ULONG) {
    if (fake->failing.contains("interface_property")) return CR_FAILURE;
    const auto found = fake->interfaces.find(path);
    if (found == fake->interfaces.end()) return CR_NO_SUCH_DEVICE_INTERFACE;
    if (!same_key(key, platform::INSTANCE_ID_KEY)) return CR_NO_SUCH_VALUE;
    return hand_out(found->second + L'\0', DEVPROP_TYPE_STRING, type, buffer, size);
}

CONFIGRET WINAPI fake_locate(PDEVINST node, DEVINSTID_W id, ULONG) {
    if (fake->failing.contains("locate")) return CR_FAILURE;
    for (const auto& [handle, entry] : fake->nodes) {
        if (_wcsicmp(entry.id.c_str(), id) == 0) {
            *node = handle;
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI fake_parent(PDEVINST parent, DEVINST node, ULONG) {
    if (fake->failing.contains("parent")) return CR_FAILURE;
    const auto found = fake->nodes.find(node);
    if (found == fake->nodes.end() || found->second.parent == 0) return CR_NO_SUCH_DEVNODE;
    *parent = found->second.parent;
    return CR_SUCCESS;
}

CONFIGRET WINAPI fake_device_id(DEVINST node, PWSTR buffer, ULONG length, ULONG) {
    if (fake->failing.contains("device_id")) return CR_FAILURE;
    const auto found = fake->nodes.find(node);
    if (found == fake->nodes.end()) return CR_NO_SUCH_DEVNODE;
    if (length <= found->second.id.size()) return CR_BUFFER_SMALL;
    std::wcscpy(buffer, found->second.id.c_str());
    return CR_SUCCESS;
}

CONFIGRET WINAPI fake_node_property(DEVINST node, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer,
                                   PULONG size, ULONG) {
    if (fake->failing.contains("node_property")) return CR_FAILURE;
    const auto found = fake->nodes.find(node);
    if (found == fake->nodes.end()) return CR_NO_SUCH_DEVNODE;
    if (!same_key(key, platform::LOCATION_PATHS_KEY) || found->second.location_paths.empty()) {
        return CR_NO_SUCH_VALUE;
    }
    std::wstring list;  // each path and its terminator, then one more
    for (const auto& path : found->second.location_paths) list += path + L'\0';
    list += L'\0';
    return hand_out(list, DEVPROP_TYPE_STRING_LIST, type, buffer, size);
}

constexpr platform::DeviceTree FAKE_TREE{fake_interface_property, fake_locate, fake_parent, fake_device_id,
                                         fake_node_property};

constexpr const wchar_t* ROOT = L"PCIROOT(0)#PCI(1400)#USBROOT(0)";
const std::string PORT_2 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
const std::string PORT_3_4 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(4)";

std::wstring interface_path(const std::wstring& hid_id) {
    std::wstring path = L"\\\\?\\" + hid_id + L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    for (auto& c : path) {
        if (c == L'\\' && &c > &path[3]) c = L'#';
    }
    return path;
}

// A machine as Windows shows it: the microphone (a composite device: its HID
// interface under an &MI_ node, with two top-level collections) on root hub
// port 2; its bootloader (one interface, no &MI_ node) on the same port; a
// microphone behind a hub on port 3; a device that reports no location path;
// a HID device that is not on USB at all.
class UsbPortWalk : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &tree_;
        node(1, L"USB\\ROOT_HUB30\\4&1C2B3A4D&0&0", 0, {ROOT});
        node(2, L"USB\\VID_1209&PID_0001\\5&2A3B4C5D&0&2", 1, {std::wstring(ROOT) + L"#USB(2)"});
        // Windows gives the interface node a location path of its own.
        node(3, L"USB\\VID_1209&PID_0001&MI_03\\6&1F2E3D4C&0&0003", 2, {std::wstring(ROOT) + L"#USB(2)#USBMI(3)"});
        hid(4, L"HID\\VID_1209&PID_0001&MI_03\\7&11223344&0&0000", 3);
        hid(5, L"HID\\VID_1209&PID_0001&MI_03&COL01\\7&11223344&0&0000", 3);
        hid(6, L"HID\\VID_1209&PID_0001&MI_03&COL02\\7&11223344&0&0001", 3);
        // Its bootloader: the same port, other IDs, not composite.
        node(7, L"USB\\VID_0416&PID_3F00\\5&2A3B4C5D&0&2", 1, {std::wstring(ROOT) + L"#USB(2)"});
        hid(8, L"HID\\VID_0416&PID_3F00\\6&55667788&0&0000", 7);
        // A hub on port 3, a microphone on its port 4.
        node(9, L"USB\\VID_05E3&PID_0608\\5&2A3B4C5D&0&3", 1, {std::wstring(ROOT) + L"#USB(3)"});
        node(10, L"USB\\VID_1209&PID_0001\\6&99AABBCC&0&4", 9, {std::wstring(ROOT) + L"#USB(3)#USB(4)"});
        node(11, L"USB\\VID_1209&PID_0001&MI_03\\7&0A0B0C0D&0&0003", 10,
             {std::wstring(ROOT) + L"#USB(3)#USB(4)#USBMI(3)"});
        hid(12, L"HID\\VID_1209&PID_0001&MI_03\\8&1234ABCD&0&0000", 11);
        // A USB device that reports no location path.
        node(13, L"USB\\VID_1209&PID_0001\\5&0&0&9", 1, {});
        hid(14, L"HID\\VID_1209&PID_0001\\6&0&0&0000", 13);
        // A Bluetooth HID device: no USB node above it.
        node(15, L"BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002046D_PID&B33E\\7&0&0", 0, {});
        hid(16, L"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002046D_PID&B33E\\8&0&0&0000", 15);
    }
    void TearDown() override { fake = nullptr; }

    void node(DEVINST handle, std::wstring id, DEVINST parent, std::vector<std::wstring> location_paths) {
        tree_.nodes[handle] = FakeNode{std::move(id), parent, std::move(location_paths)};
    }
    // A HID node (no location path) and the interface path hidapi lists for it.
    void hid(DEVINST handle, const std::wstring& id, DEVINST parent) {
        node(handle, id, parent, {});
        tree_.interfaces[interface_path(id)] = id;
    }
    static std::string utf8_path(const std::wstring& hid_id) {
        const std::wstring wide = interface_path(hid_id);
        return std::string(wide.begin(), wide.end());  // ASCII
    }

    FakeTree tree_;
};

TEST_F(UsbPortWalk, TheUsbDeviceAboveAnyInterfaceAndCollectionNamesThePort) {
    struct Case {
        const char* what;
        std::wstring hid_id;
        std::optional<std::string> port;
    };
    const std::vector<Case> cases{
        {"the microphone's interface (under &MI_)", L"HID\\VID_1209&PID_0001&MI_03\\7&11223344&0&0000", PORT_2},
        {"its first collection", L"HID\\VID_1209&PID_0001&MI_03&COL01\\7&11223344&0&0000", PORT_2},
        {"its second collection", L"HID\\VID_1209&PID_0001&MI_03&COL02\\7&11223344&0&0001", PORT_2},
        {"its bootloader, not composite, on the same port", L"HID\\VID_0416&PID_3F00\\6&55667788&0&0000", PORT_2},
        {"a microphone behind a hub", L"HID\\VID_1209&PID_0001&MI_03\\8&1234ABCD&0&0000", PORT_3_4},
        {"a device with no location path", L"HID\\VID_1209&PID_0001\\6&0&0&0000", std::nullopt},
        {"a device not on USB",
         L"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002046D_PID&B33E\\8&0&0&0000", std::nullopt},
        {"an interface the system does not know", L"HID\\VID_1209&PID_0001\\9&9&9&9999", std::nullopt},
    };
    for (const auto& [what, hid_id, port] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(platform::usb_port_in(FAKE_TREE, utf8_path(hid_id)), port);
    }
}

// Any step of the walk that fails tells no port (the update then watches the
// bus), never a wrong one; so does a tree lacking any of the functions.
TEST_F(UsbPortWalk, AnyFunctionFailingOrMissingTellsNoPort) {
    const std::string microphone = utf8_path(L"HID\\VID_1209&PID_0001&MI_03\\7&11223344&0&0000");
    ASSERT_EQ(platform::usb_port_in(FAKE_TREE, microphone), PORT_2);
    for (const char* function : {"interface_property", "locate", "parent", "device_id", "node_property"}) {
        SCOPED_TRACE(function);
        tree_.failing = {function};
        EXPECT_EQ(platform::usb_port_in(FAKE_TREE, microphone), std::nullopt);
    }
    tree_.failing.clear();
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        platform::DeviceTree partial = FAKE_TREE;
        if (missing == 0) partial.interface_property = nullptr;
        if (missing == 1) partial.locate = nullptr;
        if (missing == 2) partial.parent = nullptr;
        if (missing == 3) partial.device_id = nullptr;
        if (missing == 4) partial.node_property = nullptr;
        EXPECT_EQ(platform::usb_port_in(partial, microphone), std::nullopt);
    }
}

// A loop in the tree (a broken driver stack) ends the walk instead of hanging it.
TEST_F(UsbPortWalk, AWalkThatNeverReachesAUsbDeviceEnds) {
    node(20, L"ACPI\\PNP0A08\\0", 21, {});
    node(21, L"ACPI\\PNP0A08\\1", 20, {});
    hid(22, L"HID\\VID_1209&PID_0001\\1&1&1&0000", 20);
    EXPECT_EQ(platform::usb_port_in(FAKE_TREE, utf8_path(L"HID\\VID_1209&PID_0001\\1&1&1&0000")), std::nullopt);
}

}  // namespace
