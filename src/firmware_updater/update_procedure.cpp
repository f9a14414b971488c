#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_image.h"
#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/isp_report.h"
#include "standard_error.h"

namespace {

// Flash address 0, image length, image: what the bootloader writes to APROM.
std::vector<std::uint8_t> build_aprom_stream() {
    std::vector<std::uint8_t> stream(8 + FIRMWARE_IMAGE.size());
    isp_report::put_u32(std::span(stream).subspan(0, 4), 0);
    isp_report::put_u32(std::span(stream).subspan(4, 4), static_cast<std::uint32_t>(FIRMWARE_IMAGE.size()));
    std::copy(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), stream.begin() + 8);
    return stream;
}

std::array<std::uint8_t, JUMP_TO_BOOTLOADER_REPORT_SIZE> build_jump_report() {
    std::array<std::uint8_t, JUMP_TO_BOOTLOADER_REPORT_SIZE> report{};
    report[0] = JUMP_TO_BOOTLOADER_REPORT_ID;
    report[1] = static_cast<std::uint8_t>(MIC_VENDOR_ID);
    report[2] = static_cast<std::uint8_t>(MIC_VENDOR_ID >> 8);
    report[3] = static_cast<std::uint8_t>(MIC_PRODUCT_ID);
    report[4] = static_cast<std::uint8_t>(MIC_PRODUCT_ID >> 8);
    const std::uint64_t length = FIRMWARE_IMAGE.size();
    for (int i = 0; i < 8; ++i) report[5 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return report;
}

}  // namespace

ProgressPercentage progress_for_piece(std::size_t continuation_index, std::size_t piece_count) {
    // Single precision, rounded half away from zero, saturated into u32.
    const float percent =
        static_cast<float>(continuation_index) / static_cast<float>(piece_count) * 100.0f;
    const float rounded = std::round(percent);
    if (!(rounded > 0.0f)) return ProgressPercentage{0};
    if (rounded >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        return ProgressPercentage{std::numeric_limits<std::uint32_t>::max()};
    }
    return ProgressPercentage{static_cast<std::uint32_t>(rounded)};
}

template <class Find>
auto FirmwareUpdater::wait_for_device(Find find) -> decltype(find()) {
    const auto pause_began = clock_->now();
    clock_->sleep_for(REENUMERATION_PAUSE);
    for (;;) {
        const auto listing_began = clock_->now();
        if (auto refreshed = hid_context_.refresh(); !refreshed) {
            return std::unexpected(UpdaterError::HidApi{refreshed.error()});
        }
        const auto listing_took = std::chrono::ceil<std::chrono::milliseconds>(clock_->now() - listing_began);
        auto found = find();
        if (found) return found;
        if (clock_->now() - pause_began >= REENUMERATION_TIMEOUT) {
            // Only now is a refused open the outcome, not a node that udev
            // had yet to hand over.
            if (found.error().template is<UpdaterError::HidApi>()) log_refused_access();
            return found;
        }
        clock_->sleep_for(std::max(REENUMERATION_POLL_INTERVAL, listing_took));
    }
}

std::expected<void, UpdaterError> FirmwareUpdater::jump_to_bootloader() {
    // 0x0416:0x3F00 is the chip maker's stock ID: a bootloader listed before
    // the jump is another product's, never ours to write.
    if (auto refreshed = hid_context_.refresh(); !refreshed) {
        return std::unexpected(UpdaterError::HidApi{refreshed.error()});
    }
    const DevicePaths bootloaders_before = listed_paths(ISP_VENDOR_ID, ISP_PRODUCT_ID);

    const auto report = build_jump_report();
    // The microphone pads the report to its own length; the count says nothing more.
    if (auto written = mic_device_->write(report); !written) {
        spdlog::error("Failed to jump to bootloader: {}", written.error().display_text());
        return std::unexpected(UpdaterError::JumpToBootloader{written.error()});
    }
    mic_device_.reset();
    return wait_for_device([&] { return find_isp_device(bootloaders_before); });
}

void FirmwareUpdater::report_progress(std::size_t continuation_index, std::size_t piece_count) {
    AppMessage message{std::string(message_names::FIRMWARE_UPDATE_PROGRESS),
                       progress_for_piece(continuation_index, piece_count)};
    if (auto submitted = event_sink_->submit(std::move(message)); !submitted) {
        // The identifier names the message, not its value: built only when needed,
        // since this runs before every piece.
        const AppMessage identity{std::string(message_names::FIRMWARE_UPDATE_PROGRESS), ProgressPercentage{}};
        print_to_standard_error("Failed to submit command {}: {}\n", message_identifier(identity), submitted.error());
    }
}

std::expected<void, UpdaterError> FirmwareUpdater::write_image() {
    // A new conversation: the bootloader restarts its own counter at connect
    // and always answers it with 2, so the host starts from 1 as well.
    packet_number_ = 1;
    if (auto r = send_isp_command(ISP_CMD_CONNECT, {}, true); !r) return r;
    std::array<std::uint8_t, 4> sync{};
    isp_report::put_u32(sync, packet_number_);
    if (auto r = send_isp_command(ISP_CMD_SYNC_PACKET_NUMBER, sync, true); !r) return r;

    const std::vector<std::uint8_t> stream = build_aprom_stream();
    const std::span<const std::uint8_t> all(stream);
    const std::size_t piece_count = (stream.size() + ISP_MAX_DATA - 1) / ISP_MAX_DATA;
    if (auto r = send_isp_command(ISP_CMD_UPDATE_APROM, all.first(ISP_MAX_DATA), true); !r) return r;

    for (std::size_t offset = ISP_MAX_DATA, k = 0; offset < stream.size(); offset += ISP_MAX_DATA, ++k) {
        report_progress(k, piece_count);
        const auto piece = all.subspan(offset, std::min(ISP_MAX_DATA, stream.size() - offset));
        // The bootloader restarts once the last byte is written, so the last
        // piece gets no answer.
        const bool last = offset + piece.size() == stream.size();
        if (auto r = send_isp_command(ISP_CMD_CONTINUATION, piece, !last); !r) return r;
    }
    return {};
}

std::expected<MicDeviceInfo, UpdaterError> FirmwareUpdater::update_firmware() {
    if (!isp_device_) {
        if (!mic_device_) return std::unexpected(UpdaterError::MicNotInitialized{});
        if (auto r = jump_to_bootloader(); !r) return std::unexpected(r.error());
    } else if (auto refreshed = hid_context_.refresh(); !refreshed) {
        // Found earlier: what else is on the bus now is what counts below.
        return std::unexpected(UpdaterError::HidApi{refreshed.error()});
    }
    // Microphones listed while ours is a bootloader are other microphones:
    // the outcome is read only from one that appears after it. (On Windows
    // ours may come back at the path it had before the jump; that path was
    // absent meanwhile, so it is not passed over.)
    const DevicePaths other_microphones = listed_paths(MIC_VENDOR_ID, MIC_PRODUCT_ID);
    if (auto r = write_image(); !r) return std::unexpected(r.error());

    isp_device_.reset();
    return wait_for_device([&] { return find_mic_device(other_microphones); });
}
