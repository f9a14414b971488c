#pragma once
// A thin layer over hidapi: the only code that calls hidapi's C functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware_updater/hid_access_error.h"

struct hid_device_;

// The version of the HID library the program runs with (hid_version_str),
// which can differ from the headers it was built against.
std::string hid_library_version();

// One enumerated HID device.
struct HidDeviceEntry {
    std::string path;  // platform device path, as bytes
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t release_number = 0;
    // Reported by hidapi and kept, but not used by the updater.
    std::wstring serial_number;
    std::wstring manufacturer_string;
    std::wstring product_string;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    int interface_number = -1;
    // The USB port it is plugged into, as the system names it (see
    // platform/device/usb_port.h); empty where the system does not tell it.
    std::string port;
};

// Keeps hidapi initialised while a context or any handle opened from it
// lives; the last holder calls hid_exit and clears the process-wide flag.
class HidInitToken;

class HidDeviceHandle {
public:
    HidDeviceHandle(HidDeviceHandle&& other) noexcept;
    HidDeviceHandle& operator=(HidDeviceHandle&& other) noexcept;
    HidDeviceHandle(const HidDeviceHandle&) = delete;
    HidDeviceHandle& operator=(const HidDeviceHandle&) = delete;
    ~HidDeviceHandle();  // hid_close

    // Writes one output report (first byte: report ID). Returns what hidapi
    // returns, which is the padded report length on Windows.
    std::expected<std::size_t, HidAccessError> write(std::span<const std::uint8_t> data);
    // Reads one input report; 0 when the time-out passed with no report.
    std::expected<std::size_t, HidAccessError> read(std::span<std::uint8_t> buffer, int timeout_ms);

private:
    friend class HidContext;
    HidDeviceHandle(hid_device_* device, std::shared_ptr<HidInitToken> token);
    HidAccessError last_error() const;

    hid_device_* device_;
    std::shared_ptr<HidInitToken> token_;
};

class HidContext {
public:
    // hid_init (at most one live context per process), then a first
    // enumeration; a first listing that fails is a failure to start.
    static std::expected<HidContext, HidAccessError> create();

    // Enumerates all HID devices again and replaces the cached list. A
    // listing that fails (hidapi's NULL, with a reason other than an empty
    // bus) is an error and leaves the cached list as it was.
    std::expected<void, HidAccessError> refresh();
    // The cached list, in enumeration order.
    const std::vector<HidDeviceEntry>& devices() const { return devices_; }
    // Never logs: whether a failed open is final is the caller's to decide.
    std::expected<HidDeviceHandle, HidAccessError> open(const std::string& path);
    // The path of the last open, when it failed because the system refused
    // this user the device (not because the device is gone).
    const std::optional<std::string>& last_open_refused_access() const { return refused_access_; }

private:
    explicit HidContext(std::shared_ptr<HidInitToken> token) : token_(std::move(token)) {}

    std::vector<HidDeviceEntry> devices_;
    std::shared_ptr<HidInitToken> token_;
    std::optional<std::string> refused_access_;
};
