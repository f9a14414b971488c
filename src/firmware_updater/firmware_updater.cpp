#include "firmware_updater/firmware_updater.h"

#include <utility>

#include <spdlog/spdlog.h>

std::expected<FirmwareUpdater, UpdaterError> FirmwareUpdater::create(EventSink& event_sink, Clock& clock) {
    auto context = HidContext::create();
    if (!context) return std::unexpected(UpdaterError::HidApi{context.error()});
    return FirmwareUpdater(event_sink, std::move(*context), clock);
}

FirmwareUpdater::FirmwareUpdater(EventSink& event_sink, HidContext context, Clock& clock)
    : event_sink_(&event_sink), hid_context_(std::move(context)), clock_(&clock) {}

FirmwareUpdater::~FirmwareUpdater() {
    // Release in declaration order (context, microphone, bootloader), not the
    // reverse order C++ would use; hidapi stays initialised until the last
    // open handle has been closed.
    { HidContext released = std::move(hid_context_); }
    mic_device_.reset();
    isp_device_.reset();
}

namespace {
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
    if (entry == nullptr) return std::unexpected(UpdaterError::NoMicDevice{});
    return open_mic(*entry);
}

std::expected<void, UpdaterError> FirmwareUpdater::find_isp_device(const DevicePaths& passed_over) {
    const HidDeviceEntry* entry = first_with_ids(hid_context_.devices(), ISP_VENDOR_ID, ISP_PRODUCT_ID, passed_over);
    if (entry == nullptr) return std::unexpected(UpdaterError::NoIspDevice{});
    return open_isp(*entry);
}

std::expected<MicDeviceInfo, UpdaterError> FirmwareUpdater::open_mic(const HidDeviceEntry& entry) {
    remember_handled(entry);
    const FirmwareVersion version{entry.release_number};
    auto handle = hid_context_.open(entry.path);
    if (!handle) return std::unexpected(UpdaterError::HidApi{handle.error()});
    mic_device_.reset();
    mic_device_.emplace(std::move(*handle));
    mic_path_ = entry.path;
    mic_port_ = entry.port;
    return MicDeviceInfo{version};
}

std::expected<void, UpdaterError> FirmwareUpdater::open_isp(const HidDeviceEntry& entry) {
    remember_handled(entry);
    auto handle = hid_context_.open(entry.path);
    if (!handle) return std::unexpected(UpdaterError::HidApi{handle.error()});
    isp_device_.reset();
    isp_device_.emplace(std::move(*handle));
    isp_path_ = entry.path;
    isp_port_ = entry.port;
    return {};
}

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
