// The only file that calls hidapi.
#include "firmware_updater/hid_access.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <hidapi.h>

#include "platform/device/device_access.h"
#include "platform/device/usb_port.h"

// The simulated HID bus stands in for hidapi in tests and, preloaded or
// linked in, in the program under test; it knows where its devices are
// plugged in and says so through this one function of its own. The system's
// hidapi has no such function: the symbol stays null and the system is asked.
#if defined(__GNUC__)
extern "C" __attribute__((weak)) int hidsim_usb_port(const char* path, char* port, std::size_t size);
#endif

namespace {

std::string usb_port_of(const char* path) {
    if (path == nullptr) return {};
#if defined(__GNUC__)
    if (hidsim_usb_port != nullptr) {
        const int length = hidsim_usb_port(path, nullptr, 0);
        if (length <= 0) return {};
        std::string port(static_cast<std::size_t>(length) + 1, '\0');
        if (hidsim_usb_port(path, port.data(), port.size()) != length) return {};
        port.resize(static_cast<std::size_t>(length));
        return port;
    }
#endif
    return platform::usb_port_of(path).value_or(std::string());
}

// Set while hidapi is initialised by this process, so that two contexts can
// never both call hid_init or race hid_exit.
std::atomic<bool> hidapi_initialised{false};

// hidapi's wide strings: UTF-16 on Windows, UTF-32 elsewhere. Any surrogate
// code unit, a well-formed UTF-16 pair included, makes the text unusable, as
// does a value beyond Unicode; callers then report no message.
std::optional<std::string> to_utf8(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    std::string out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        const auto cp = static_cast<std::uint32_t>(*p);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::wstring wide_or_empty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// What hidapi 0.13 and later leave for hid_error(NULL) when the bus holds no
// HID device at all: then a NULL listing is an empty bus, not a failure.
constexpr std::string_view NO_DEVICES = "No HID devices found in the system.";

std::expected<std::vector<HidDeviceEntry>, HidAccessError> enumerate_all() {
    hid_device_info* list = hid_enumerate(0, 0);
    if (list == nullptr) {
        // hidapi returns NULL both for an empty bus and for a listing that
        // failed, and says which through hid_error(NULL). A library too old
        // to say (no text, or "Success") leaves an empty bus: what every
        // listing of it was taken for before.
        const auto why = to_utf8(hid_error(nullptr));
        if (!why || why->empty() || *why == "Success" || *why == NO_DEVICES) return std::vector<HidDeviceEntry>{};
        return std::unexpected(HidAccessError::from_message(*why));
    }
    std::vector<HidDeviceEntry> entries;
    for (hid_device_info* node = list; node != nullptr; node = node->next) {
        entries.push_back(HidDeviceEntry{
            .path = node->path ? std::string(node->path) : std::string(),
            .vendor_id = node->vendor_id,
            .product_id = node->product_id,
            .release_number = node->release_number,
            .serial_number = wide_or_empty(node->serial_number),
            .manufacturer_string = wide_or_empty(node->manufacturer_string),
            .product_string = wide_or_empty(node->product_string),
            .usage_page = node->usage_page,
            .usage = node->usage,
            .interface_number = node->interface_number,
            .port = usb_port_of(node->path),
        });
    }
    hid_free_enumeration(list);
    return entries;
}

}  // namespace

class HidInitToken {
public:
    HidInitToken() = default;
    HidInitToken(const HidInitToken&) = delete;
    HidInitToken& operator=(const HidInitToken&) = delete;
    ~HidInitToken() {
        hid_exit();
        hidapi_initialised.exchange(false);
    }
};

std::string hid_library_version() {
    const char* version = hid_version_str();
    return version ? std::string(version) : std::string("unknown");
}

// ---- HidContext -----------------------------------------------------------

std::expected<HidContext, HidAccessError> HidContext::create() {
    bool expected = false;
    if (!hidapi_initialised.compare_exchange_strong(expected, true)) {
        return std::unexpected(HidAccessError::of(HidAccessError::Kind::Initialization));
    }
    if (hid_init() == -1) {
        hidapi_initialised.exchange(false);
        return std::unexpected(HidAccessError::of(HidAccessError::Kind::Initialization));
    }
    // From here the token owns the initialisation: on failure it exits again.
    HidContext context(std::make_shared<HidInitToken>());
    if (auto refreshed = context.refresh(); !refreshed) return std::unexpected(refreshed.error());
    return context;
}

std::expected<void, HidAccessError> HidContext::refresh() {
    auto entries = enumerate_all();
    if (!entries) return std::unexpected(entries.error());
    devices_ = std::move(*entries);
    return {};
}

std::expected<HidDeviceHandle, HidAccessError> HidContext::open(const std::string& path) {
    errno = 0;
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
        // hidapi says only "no device"; what the system left behind tells a
        // refused permission from a device that has gone.
        refused_access_ = platform::open_refused_access(errno) ? std::optional(path) : std::nullopt;
        return std::unexpected(HidAccessError::of(HidAccessError::Kind::OpenDevice));
    }
    refused_access_.reset();
    return HidDeviceHandle(device, token_);
}

// ---- HidDeviceHandle ------------------------------------------------------

HidDeviceHandle::HidDeviceHandle(hid_device_* device, std::shared_ptr<HidInitToken> token)
    : device_(device), token_(std::move(token)) {}

HidDeviceHandle::HidDeviceHandle(HidDeviceHandle&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), token_(std::move(other.token_)) {}

HidDeviceHandle& HidDeviceHandle::operator=(HidDeviceHandle&& other) noexcept {
    if (this != &other) {
        if (device_ != nullptr) hid_close(device_);
        device_ = std::exchange(other.device_, nullptr);
        token_ = std::move(other.token_);
    }
    return *this;
}

HidDeviceHandle::~HidDeviceHandle() {
    // Close before the token share goes: the last share calls hid_exit.
    if (device_ != nullptr) hid_close(device_);
}

std::expected<std::size_t, HidAccessError> HidDeviceHandle::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::unexpected(HidAccessError::of(HidAccessError::Kind::ZeroSizeData));
    int written = hid_write(device_, data.data(), data.size());
    if (written == -1) return std::unexpected(last_error());
    return static_cast<std::size_t>(written);
}

std::expected<std::size_t, HidAccessError> HidDeviceHandle::read(std::span<std::uint8_t> buffer, int timeout_ms) {
    int count = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (count == -1) return std::unexpected(last_error());
    return static_cast<std::size_t>(count);
}

HidAccessError HidDeviceHandle::last_error() const {
    auto text = to_utf8(hid_error(device_));
    if (!text || text->empty()) return HidAccessError::of(HidAccessError::Kind::NoMessage);
    return HidAccessError::from_message(std::move(*text));
}
