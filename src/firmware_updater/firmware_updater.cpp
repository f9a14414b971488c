/*
 * Turns entries of the HID context's last listing into one open device. The two searches pick by
 * IDs and open_device takes an entry from the caller; all three then go through open_as, which
 * records the choice and replaces the handle held. None of them lists the bus again, so
 * list_devices has to run first when the bus may have changed.
 */
#include "firmware_updater/firmware_updater.h"

#include <utility>

#include <spdlog/spdlog.h>

std::expected<FirmwareUpdater, UpdaterError> FirmwareUpdater::create(EventSink& event_sink, Clock& clock) {
    auto context = HidContext::create();
    if (!context) return std::unexpected(UpdaterError::HidApi{context.error()});
    return FirmwareUpdater(event_sink, std::move(*context), clock);
}

// The sink and the clock are kept as pointers and not owned, so both must outlive the updater.
FirmwareUpdater::FirmwareUpdater(EventSink& event_sink, HidContext context, Clock& clock)
    : event_sink_(&event_sink), hid_context_(std::move(context)), clock_(&clock) {}

FirmwareUpdater::~FirmwareUpdater() {
    // Release in declaration order (context, then the device), not the
    // reverse order C++ would use; hidapi stays initialised until the last
    // open handle has been closed.
    { HidContext released = std::move(hid_context_); }
    device_.reset();
}

// Both IDs must match: vendor 0x0416 with a product other than 0x3F00 gives nullopt unless it is
// the microphone's pair.
std::optional<DevicePersonality> personality_of(const HidDeviceEntry& entry) {
    if (entry.vendor_id == MIC_VENDOR_ID && entry.product_id == MIC_PRODUCT_ID) return DevicePersonality::Microphone;
    if (entry.vendor_id == ISP_VENDOR_ID && entry.product_id == ISP_PRODUCT_ID) return DevicePersonality::Bootloader;
    return std::nullopt;
}

namespace {
// Listing order decides between equal devices. The result points into `devices`, so it holds only
// while that vector is unchanged.
const HidDeviceEntry* first_with_ids(const std::vector<HidDeviceEntry>& devices, std::uint16_t vendor_id,
                                     std::uint16_t product_id, const DevicePaths& passed_over) {
    for (const auto& entry : devices) {
        if (entry.vendor_id == vendor_id && entry.product_id == product_id && !passed_over.contains(entry.path)) {
            return &entry;
        }
    }
    return nullptr;
}
}  // namespace

std::expected<MicDeviceInfo, UpdaterError> FirmwareUpdater::find_mic_device(const DevicePaths& passed_over) {
    const HidDeviceEntry* entry = first_with_ids(hid_context_.devices(), MIC_VENDOR_ID, MIC_PRODUCT_ID, passed_over);
    // NoMicDevice means not listed; a failed open gives HidApi instead. open_arrived_device relies
    // on the difference: it tries the bootloader after the first and retries after the second.
    if (entry == nullptr) return std::unexpected(UpdaterError::NoMicDevice{});
    if (auto opened = open_as(*entry, DevicePersonality::Microphone); !opened) return std::unexpected(opened.error());
    return MicDeviceInfo{FirmwareVersion{entry->release_number}};
}

std::expected<void, UpdaterError> FirmwareUpdater::find_isp_device(const DevicePaths& passed_over) {
    const HidDeviceEntry* entry = first_with_ids(hid_context_.devices(), ISP_VENDOR_ID, ISP_PRODUCT_ID, passed_over);
    if (entry == nullptr) return std::unexpected(UpdaterError::NoIspDevice{});
    return open_as(*entry, DevicePersonality::Bootloader);
}

std::expected<void, UpdaterError> FirmwareUpdater::open_as(const HidDeviceEntry& entry, DevicePersonality personality) {
    // Set before the open, so take_chosen also yields a device that could not be opened.
    chosen_ = entry;
    auto handle = hid_context_.open(entry.path);
    // Returning here leaves the previous handle open, as it is dropped only once the new one is in
    // hand.
    if (!handle) return std::unexpected(UpdaterError::HidApi{handle.error()});
    device_.reset();
    device_.emplace(OpenDevice{entry.path, entry.port, personality, std::move(*handle)});
    return {};
}

std::expected<MicDeviceState, UpdaterError> FirmwareUpdater::open_device(const HidDeviceEntry& entry) {
    const auto personality = personality_of(entry);
    // Foreign IDs are a state, not an error: nothing is opened, and the recorded choice stays as
    // it was.
    if (!personality) return MicDeviceState::NotConnected{};
    if (auto opened = open_as(entry, *personality); !opened) return std::unexpected(opened.error());
    if (*personality == DevicePersonality::Bootloader) return MicDeviceState::ConnectedIsp{};
    return MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{entry.release_number}}};
}

std::expected<void, HidAccessError> FirmwareUpdater::list_devices() { return hid_context_.refresh(); }

const std::vector<HidDeviceEntry>& FirmwareUpdater::listed_entries() const { return hid_context_.devices(); }

void FirmwareUpdater::close_device() { device_.reset(); }

// Taking empties the record, so a second call gives nullopt until open_as runs again.
std::optional<HidDeviceEntry> FirmwareUpdater::take_chosen() { return std::exchange(chosen_, std::nullopt); }

// An entry listed without a port does not erase what was known: path listed with port "" and known
// "1-2" gives "1-2".
std::string FirmwareUpdater::port_listed_for(const std::string& path, const std::string& known) const {
    for (const auto& entry : hid_context_.devices()) {
        if (entry.path == path && !entry.port.empty()) return entry.port;
    }
    return known;
}

void FirmwareUpdater::log_refused_access() const {
    const auto& path = hid_context_.last_open_refused_access();
    if (!path) return;
    spdlog::error(
        "Permission denied opening {}. The udev rule {} gives the logged-in user access to the "
        "microphone and its bootloader; install it (the package does), then unplug and replug the "
        "microphone.",
        *path, build_config::UDEV_RULE_PATH);
}
