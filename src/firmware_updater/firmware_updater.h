#pragma once
// The update engine: finds the microphone or its bootloader on USB HID and
// writes the carried firmware image into it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "build_config.h"
#include "constants.h"
#include "firmware_updater/clock.h"
#include "firmware_updater/event_sink.h"
#include "firmware_updater/hid_access.h"
#include "firmware_updater/updater_error.h"

inline constexpr std::uint16_t MIC_VENDOR_ID = build_config::MIC_VENDOR_ID_VALUE;
inline constexpr std::uint16_t MIC_PRODUCT_ID = build_config::MIC_PRODUCT_ID_VALUE;
inline constexpr std::uint16_t ISP_VENDOR_ID = 0x0416;
inline constexpr std::uint16_t ISP_PRODUCT_ID = 0x3F00;

// NuMicro ISP protocol.
inline constexpr std::uint32_t ISP_CMD_CONNECT = 0x000000AE;
inline constexpr std::uint32_t ISP_CMD_SYNC_PACKET_NUMBER = 0x000000A4;
inline constexpr std::uint32_t ISP_CMD_UPDATE_APROM = 0x000000A0;
inline constexpr std::uint32_t ISP_CMD_CONTINUATION = 0x00000000;
inline constexpr std::size_t ISP_MAX_DATA = 56;
inline constexpr std::size_t ISP_REPORT_SIZE = 65;    // report ID + 64-byte report
inline constexpr std::size_t ISP_RESPONSE_SIZE = 64;  // asked of each read
inline constexpr std::chrono::milliseconds ISP_READ_TIMEOUT{1000};
inline constexpr int ISP_READ_ATTEMPTS = 5;

// Jump-to-bootloader report (report ID, vendor, product, image length).
inline constexpr std::uint8_t JUMP_TO_BOOTLOADER_REPORT_ID = 0xA1;
inline constexpr std::size_t JUMP_TO_BOOTLOADER_REPORT_SIZE = 13;

// The fixed wait for the device to re-enumerate after it resets.
inline constexpr std::chrono::milliseconds REENUMERATION_PAUSE{1000};
// After that wait, a device that is not back yet is looked for again this
// often, until this long after the wait began: devices differ in how fast
// they come back from a reset. Short, so a returning device is noticed within
// a frame or two of a USB enumeration; where listing the devices is itself slow
// (Windows), the poll waits at least as long as the last listing took, so it
// never spends more than half the wait enumerating.
inline constexpr std::chrono::milliseconds REENUMERATION_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds REENUMERATION_TIMEOUT{10'000};

// The progress reported before continuation piece k: k / pieces * 100 in
// single precision, rounded half away from zero.
ProgressPercentage progress_for_piece(std::size_t continuation_index, std::size_t piece_count);

// Device paths, as the HID library lists them.
using DevicePaths = std::set<std::string, std::less<>>;

class FirmwareUpdater {
public:
    // Initialises the HID library (once per process) and lists the devices.
    static std::expected<FirmwareUpdater, UpdaterError> create(EventSink& event_sink,
                                                              Clock& clock = system_clock());

    FirmwareUpdater(FirmwareUpdater&&) noexcept = default;
    FirmwareUpdater& operator=(FirmwareUpdater&&) noexcept = default;
    ~FirmwareUpdater();

    // Opens the first listed microphone (passing over those paths); its
    // release number is the version.
    std::expected<MicDeviceInfo, UpdaterError> find_mic_device(const DevicePaths& passed_over = {});
    // Opens the first listed bootloader (passing over those paths).
    std::expected<void, UpdaterError> find_isp_device(const DevicePaths& passed_over = {});
    // Discovery never logs. Whoever takes an open failure as final calls
    // this: where the system refused this user the device at the last open,
    // one Error record names the udev rule that grants access.
    void log_refused_access() const;
    // One ISP exchange with the bootloader.
    std::expected<void, UpdaterError> send_isp_command(std::uint32_t command, std::span<const std::uint8_t> data,
                                                       bool expect_response);
    // Writes FIRMWARE_IMAGE and returns the microphone as it came back.
    std::expected<MicDeviceInfo, UpdaterError> update_firmware();

    FirmwareVersion firmware_version() const { return firmware_version_; }
    std::uint32_t packet_number() const { return packet_number_; }
    bool has_mic_device() const { return mic_device_.has_value(); }
    bool has_isp_device() const { return isp_device_.has_value(); }

private:
    FirmwareUpdater(EventSink& event_sink, HidContext context, Clock& clock);

    // The paths listed now with those IDs.
    DevicePaths listed_paths(std::uint16_t vendor_id, std::uint16_t product_id) const;
    std::expected<void, UpdaterError> jump_to_bootloader();
    std::expected<void, UpdaterError> write_image();
    void report_progress(std::size_t continuation_index, std::size_t piece_count);
    // After a device reset: pause, then look for the device until it is back.
    template <class Find>
    auto wait_for_device(Find find) -> decltype(find());

    EventSink* event_sink_;
    HidContext hid_context_;
    std::optional<HidDeviceHandle> mic_device_;
    std::optional<HidDeviceHandle> isp_device_;
    std::uint32_t packet_number_ = 1;
    FirmwareVersion firmware_version_ = FIRMWARE_IMAGE_VERSION;
    Clock* clock_;
};
