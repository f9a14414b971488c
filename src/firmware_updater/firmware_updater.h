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
#include "firmware_updater/reset_device_watch.h"
#include "firmware_updater/updater_error.h"
#include "platform/device/hid_change_watch.h"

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
// During the pause after the last piece, the host listens for an answer in
// reads of at most this long, from the moment the piece is written: the
// maker's reference bootloader answers the last piece just before it
// restarts.
inline constexpr std::chrono::milliseconds LAST_PIECE_LISTEN_INTERVAL{20};

// While waiting for a microphone to be plugged in or unplugged, the bus is
// listed at least this often, whatever notices the system sends: containers,
// chroots and remote sessions send none.
inline constexpr std::chrono::milliseconds BUS_LISTING_INTERVAL{1000};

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
    // Every microphone and bootloader of the last listing, one per device,
    // the one the last search, arrival or update dealt with first: what a
    // front end names when more than one is connected. Lists nothing afresh.
    std::vector<ListedDevice> listed_devices() const;

    // Between devices (the command line's station). Both close the devices in
    // hand, so the next update starts from what is found next, never from a
    // handle to a device that has gone. A listing that fails is logged once
    // and tells nothing: the wait goes on.
    // Returns once a microphone or a bootloader is listed that was not listed
    // when the wait began, or, right after a departure wait, while the unit
    // it watched was still listed: those are bystanders (another product in
    // its bootloader, a reference microphone) and are passed over while they
    // stay.
    void wait_for_arrival(HidChangeWatch& changes);
    // Opens what arrived, as the start-up search does (the microphone first,
    // else the bootloader), passing over the bystanders. A device whose open
    // fails is tried again for REENUMERATION_TIMEOUT: udev grants access a
    // moment after the node is listed. NotConnected when it has gone again.
    std::expected<MicDeviceState, UpdaterError> open_arrived_device();
    // Returns once the device the last search, arrival or update dealt with
    // (opened, or tried to open) is no longer listed as it was: on its USB
    // port, or at its path where no port is known, a new path or other IDs
    // are the next unit plugged in after it left. Bystanders are never
    // waited for; those listed as this wait begins, or while the unit is
    // still listed, are the next arrival wait's.
    // When that device is not listed as the wait begins, it may still be
    // coming back from a reset: the wait lasts REENUMERATION_TIMEOUT, and a
    // device that shows up on its port meanwhile is the same unit, waited for
    // until it leaves. Returns at once when no device was dealt with.
    void wait_for_departure(HidChangeWatch& changes);

    // The window watches the bus between updates (bus_wait_stop.h), and may
    // be asked to update the device it shows while it waits for that device
    // to leave; the wait has closed and forgotten it. Where the device last
    // dealt with is, taken before the wait...
    struct DeviceSpot {
        std::string path;
        std::string port;  // empty where the system does not tell it
        friend bool operator==(const DeviceSpot&, const DeviceSpot&) = default;
    };
    std::optional<DeviceSpot> handled_device() const;
    // ...and the device there opened again as the start-up search opens one:
    // the microphone (on that port, or at that path where no port is known),
    // else the bootloader; NotConnected when neither is listed there. The
    // next departure wait watches that spot whatever was found.
    std::expected<MicDeviceState, UpdaterError> reopen_device(const DeviceSpot& spot);

    // One ISP exchange with the bootloader.
    std::expected<void, UpdaterError> send_isp_command(std::uint32_t command, std::span<const std::uint8_t> data,
                                                       bool expect_response);
    // Writes FIRMWARE_IMAGE and returns the microphone as it came back. It
    // writes only to the bootloader of the microphone it reset and reads the
    // outcome only from that device: the one on the same USB port, or where
    // no port is told, the one that appeared after ours left (see
    // ResetDeviceWatch).
    std::expected<MicDeviceInfo, UpdaterError> update_firmware();

    FirmwareVersion firmware_version() const { return firmware_version_; }
    std::uint32_t packet_number() const { return packet_number_; }
    bool has_mic_device() const { return mic_device_.has_value(); }
    bool has_isp_device() const { return isp_device_.has_value(); }

private:
    FirmwareUpdater(EventSink& event_sink, HidContext context, Clock& clock);

    // The microphones and bootloaders on the bus, listed afresh; none when
    // the listing failed.
    std::optional<std::vector<HidDeviceEntry>> list_ours();
    // The device a search, an arrival or an update chose, whether or not it
    // could be opened: the one the station waits to see unplugged.
    void remember_handled(const HidDeviceEntry& entry);
    // Until the next listing: a notice from the system, or the interval.
    void pause_between_listings(HidChangeWatch& changes);
    void forget_devices();
    std::expected<MicDeviceInfo, UpdaterError> open_mic(const HidDeviceEntry& entry);
    std::expected<void, UpdaterError> open_isp(const HidDeviceEntry& entry);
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
    std::optional<HidDeviceHandle> mic_device_;
    std::optional<HidDeviceHandle> isp_device_;
    // Where the handles above were opened, and the USB ports they are on
    // (empty where the system did not tell).
    std::string mic_path_;
    std::string isp_path_;
    std::string mic_port_;
    std::string isp_port_;
    // The device last chosen (remember_handled), as it was listed: where it
    // is plugged in (empty where the system does not tell), its path and IDs.
    std::optional<HidDeviceEntry> last_handled_;
    // What the arrival wait passes over: the microphones and bootloaders
    // listed when it began, or, after a departure wait, while the unit
    // unplugged was still listed (less that unit), while they stay listed as
    // they were.
    std::vector<HidDeviceEntry> passed_over_;
    bool bystanders_taken_ = false;
    bool said_listing_failed_ = false;
    std::uint32_t packet_number_ = 1;
    FirmwareVersion firmware_version_ = FIRMWARE_IMAGE_VERSION;
    Clock* clock_;
};
