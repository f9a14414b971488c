#pragma once
// The update engine: finds the microphone or its bootloader on USB HID and
// writes the carried firmware image into it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "build_config.h"
#include "constants.h"
#include "firmware_updater/clock.h"
#include "firmware_updater/event_sink.h"
#include "firmware_updater/hid_access.h"
#include "firmware_updater/listed_devices.h"
#include "firmware_updater/protocol.h"
#include "firmware_updater/reset_device_watch.h"
#include "firmware_updater/update_step.h"
#include "firmware_updater/updater_error.h"

// The progress reported before continuation piece k: k / pieces * 100 in
// single precision, rounded half away from zero.
ProgressPercentage progress_for_piece(std::size_t continuation_index, std::size_t piece_count);

// Device paths, as the HID library lists them.
using DevicePaths = std::set<std::string, std::less<>>;

// The two personalities of the devices the engine talks to: the microphone,
// and its NuMicro ISP bootloader. None for any other device.
enum class DevicePersonality { Microphone, Bootloader };
std::optional<DevicePersonality> personality_of(const HidDeviceEntry& entry);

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
    // Every microphone and bootloader of the last listing, one per device,
    // the one chosen last (chosen(), at its DeviceSpot) first: what a
    // front end names when more than one is connected. Lists nothing afresh.
    std::vector<ListedDevice> listed_devices() const;

    // What the waits between updates (bus_waits/) build on; the engine
    // itself never waits for a device to be plugged in or unplugged.
    // Lists the bus afresh; a listing that fails leaves the last one as it was.
    std::expected<void, HidAccessError> list_devices();
    // Every HID device of the last listing, in listing order.
    const std::vector<HidDeviceEntry>& listed_entries() const;
    // Opens a listed microphone or bootloader as the searches do, in place of
    // the device in hand: Connected with its release number as the version,
    // or ConnectedIsp (NotConnected for any other device, left alone). A
    // failed open leaves the device in hand as it was.
    std::expected<MicDeviceState, UpdaterError> open_device(const HidDeviceEntry& entry);
    // Closes the device in hand, so that nothing holds a handle to a device
    // that may go.
    void close_device();
    // The device the engine chose last (a search, an open or an update's
    // reset device), whether or not it could be opened, as it was listed;
    // none when it has chosen none since it was last taken.
    const std::optional<HidDeviceEntry>& chosen() const { return chosen_; }
    std::optional<HidDeviceEntry> take_chosen();
    // The clock the engine keeps its pauses by.
    Clock& clock() const { return *clock_; }

    // One ISP exchange with the bootloader.
    std::expected<void, UpdaterError> send_isp_command(std::uint32_t command, std::span<const std::uint8_t> data,
                                                       bool expect_response);
    // Writes FIRMWARE_IMAGE and returns the microphone as it came back. It
    // writes only to the bootloader of the microphone it reset and reads the
    // outcome only from that device: the one on the same USB port, or where
    // no port is told, the one that appeared after ours left (see
    // ResetDeviceWatch).
    std::expected<MicDeviceInfo, UpdaterError> update_firmware();

    // The step the last update_firmware was in when it returned: where it
    // stopped, when it failed (with no device to begin with, the jump).
    // None before any update.
    std::optional<UpdateStep> update_step() const { return update_step_; }

    FirmwareVersion firmware_version() const { return firmware_version_; }
    std::uint32_t packet_number() const { return packet_number_; }
    bool has_mic_device() const { return has_device(DevicePersonality::Microphone); }
    bool has_isp_device() const { return has_device(DevicePersonality::Bootloader); }

private:
    FirmwareUpdater(EventSink& event_sink, HidContext context, Clock& clock);

    // The device the engine talks to: one at a time, in either personality.
    struct OpenDevice {
        std::string path;  // where it was opened
        std::string port;  // the USB port it is on; empty where the system did not tell
        DevicePersonality personality;
        HidDeviceHandle handle;
    };

    bool has_device(DevicePersonality personality) const {
        return device_ && device_->personality == personality;
    }
    // Opens `entry` in `personality`, remembering it as chosen first.
    std::expected<void, UpdaterError> open_as(const HidDeviceEntry& entry, DevicePersonality personality);
    // The port listed now for the device at `path`, else `known`.
    std::string port_listed_for(const std::string& path, const std::string& known) const;
    // Lists the bus afresh, trying again while listings fail, up to
    // REENUMERATION_TIMEOUT; then the last failure.
    std::expected<void, UpdaterError> list_bus();
    std::expected<void, UpdaterError> jump_to_bootloader();
    // A command report as it was written: report ID, command, packet
    // number, data, padding.
    using SentReport = std::array<std::uint8_t, ISP_REPORT_SIZE>;
    // Writes one command report with the current packet number.
    std::expected<SentReport, UpdaterError> write_isp_command(std::uint32_t command,
                                                              std::span<const std::uint8_t> data);
    // What one read brought for the command `sent`: none when it is not that
    // command's answer (a time-out, a stale report, another packet number);
    // else the counter moves on, and the answer's checksum is checked
    // against the byte sum of what was sent.
    std::optional<std::expected<void, UpdaterError>> check_answer(const SentReport& sent,
                                                                 std::span<const std::uint8_t> response);
    // The last piece's report as written, and when (the fixed pause after it
    // starts then).
    struct LastPiece {
        SentReport report;
        Clock::time_point written_at;
    };
    // Sends the image; `returning` observes the bus just before the last
    // piece, while the bootloader is ours to watch.
    std::expected<LastPiece, UpdaterError> write_image(ResetDeviceWatch& returning);
    // The fixed pause after the last piece, from its write, listening for the
    // answer some bootloaders send.
    std::expected<void, UpdaterError> listen_for_last_answer(const LastPiece& last_piece);
    void report_progress(std::size_t continuation_index, std::size_t piece_count);
    // After a device reset, once the fixed pause from `pause_began` is over:
    // look for ours until it is back and opened, or the bound has passed.
    // `not_found` is the outcome when it is not back.
    template <class Open>
    auto wait_for_reset_device(ResetDeviceWatch& watch, Clock::time_point pause_began, UpdaterError not_found,
                               Open open) -> decltype(open(std::declval<const HidDeviceEntry&>()));

    EventSink* event_sink_;
    HidContext hid_context_;
    std::optional<OpenDevice> device_;
    // The device last chosen, as it was listed (take_chosen).
    std::optional<HidDeviceEntry> chosen_;
    std::uint32_t packet_number_ = 1;
    std::optional<UpdateStep> update_step_;  // see update_step()
    FirmwareVersion firmware_version_ = FIRMWARE_IMAGE_VERSION;
    Clock* clock_;
};
