#include "firmware_updater/firmware_updater.h"

#include <utility>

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
                                     std::uint16_t product_id) {
    for (const auto& entry : devices) {
        if (entry.vendor_id == vendor_id && entry.product_id == product_id) return &entry;
    }
    return nullptr;
}
}  // namespace

std::expected<MicDeviceInfo, UpdaterError> FirmwareUpdater::find_mic_device() {
    const HidDeviceEntry* entry = first_with_ids(hid_context_.devices(), MIC_VENDOR_ID, MIC_PRODUCT_ID);
    if (entry == nullptr) return std::unexpected(UpdaterError::NoMicDevice{});
    const FirmwareVersion version{entry->release_number};
    auto handle = hid_context_.open(entry->path);
    if (!handle) return std::unexpected(UpdaterError::HidApi{handle.error()});
    mic_device_.reset();
    mic_device_.emplace(std::move(*handle));
    return MicDeviceInfo{version};
}

std::expected<void, UpdaterError> FirmwareUpdater::find_isp_device() {
    const HidDeviceEntry* entry = first_with_ids(hid_context_.devices(), ISP_VENDOR_ID, ISP_PRODUCT_ID);
    if (entry == nullptr) return std::unexpected(UpdaterError::NoIspDevice{});
    auto handle = hid_context_.open(entry->path);
    if (!handle) return std::unexpected(UpdaterError::HidApi{handle.error()});
    isp_device_.reset();
    isp_device_.emplace(std::move(*handle));
    return {};
}
