#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_image.h"
#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/isp_report.h"
#include "standard_error.h"

namespace {

// Flash address 0, image length, image: what the bootloader writes to APROM.
// The stream takes more than the APROM command's own piece: the last piece
// is always a continuation.
static_assert(8 + FIRMWARE_IMAGE_SIZE > ISP_MAX_DATA);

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

std::expected<void, UpdaterError> FirmwareUpdater::list_bus() {
    const auto began = clock_->now();
    for (;;) {
        auto refreshed = hid_context_.refresh();
        if (refreshed) return {};
        if (clock_->now() - began >= REENUMERATION_TIMEOUT) {
            return std::unexpected(UpdaterError::HidApi{refreshed.error()});
        }
        clock_->sleep_for(REENUMERATION_POLL_INTERVAL);
    }
}

template <class Open>
auto FirmwareUpdater::wait_for_reset_device(ResetDeviceWatch& watch, Clock::time_point pause_began,
                                            UpdaterError not_found, Open open)
    -> decltype(open(std::declval<const HidDeviceEntry&>())) {
    using Found = decltype(open(std::declval<const HidDeviceEntry&>()));
    for (;;) {
        const auto listing_began = clock_->now();
        const auto refreshed = hid_context_.refresh();
        const auto listing_took = std::chrono::ceil<std::chrono::milliseconds>(clock_->now() - listing_began);
        Found found{std::unexpected(not_found)};
        bool open_failed = false;
        if (!refreshed) {
            // A listing that failed tells nothing: neither that ours is back
            // nor that it is not. Only the last try's failure is the outcome.
            found = Found{std::unexpected(UpdaterError::HidApi{refreshed.error()})};
        } else {
            const auto verdict = watch.look(hid_context_.devices());
            if (!verdict.rivals.empty()) {
                // Never a guess: what cannot be told to be ours is not written
                // to, nor its version taken for the outcome.
                spdlog::warn("{} devices could be the one that was reset ({}) and no USB port tells them apart: {}",
                             verdict.rivals.size(), fmt::join(verdict.rivals, ", "),
                             not_found.is<UpdaterError::NoIspDevice>() ? "nothing is written"
                                                                      : "none is taken for the updated microphone");
                return Found{std::unexpected(not_found)};
            }
            if (verdict.ours) {
                found = open(*verdict.ours);
                if (found) return found;
                open_failed = true;
            }
        }
        if (clock_->now() - pause_began >= REENUMERATION_TIMEOUT) {
            // Only now is a refused open the outcome, not a node that udev
            // had yet to hand over.
            if (open_failed && found.error().template is<UpdaterError::HidApi>()) log_refused_access();
            return found;
        }
        clock_->sleep_for(std::max(REENUMERATION_POLL_INTERVAL, listing_took));
    }
}

std::expected<void, UpdaterError> FirmwareUpdater::jump_to_bootloader() {
    // Listed just before the jump: while the microphone is still listed,
    // every bootloader on the bus is another product's (the chip maker's
    // stock 0x0416:0x3F00), never ours to write. Without a listing nothing
    // is known of them, so nothing is written.
    if (auto listed = list_bus(); !listed) return std::unexpected(listed.error());
    ResetDeviceWatch jumping(port_listed_for(device_->path, device_->port), device_->path,
                             {MIC_VENDOR_ID, MIC_PRODUCT_ID}, {ISP_VENDOR_ID, ISP_PRODUCT_ID});
    jumping.observe(hid_context_.devices());

    const auto report = build_jump_report();
    // The microphone pads the report to its own length; the count says nothing more.
    if (auto written = device_->handle.write(report); !written) {
        spdlog::error("Failed to jump to bootloader: {}", written.error().display_text());
        return std::unexpected(UpdaterError::JumpToBootloader{written.error()});
    }
    device_.reset();
    update_step_ = UpdateStep::of(UpdateStep::Kind::BootloaderWait);
    const auto pause_began = clock_->now();
    clock_->sleep_for(REENUMERATION_PAUSE);
    auto opened = wait_for_reset_device(jumping, pause_began, UpdaterError::NoIspDevice{},
                                        [&](const HidDeviceEntry& entry) {
                                            return open_as(entry, DevicePersonality::Bootloader);
                                        });
    // The bootloader sits on the port the microphone was reset on.
    if (opened && device_->port.empty()) device_->port = jumping.port();
    return opened;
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

std::expected<FirmwareUpdater::LastPiece, UpdaterError> FirmwareUpdater::write_image(ResetDeviceWatch& returning) {
    // A new conversation: the bootloader restarts its own counter at connect
    // and always answers it with 2, so the host starts from 1 as well.
    packet_number_ = 1;
    update_step_ = UpdateStep::of(UpdateStep::Kind::Connect);
    if (auto r = send_isp_command(ISP_CMD_CONNECT, {}, true); !r) return std::unexpected(r.error());
    std::array<std::uint8_t, 4> sync{};
    isp_report::put_u32(sync, packet_number_);
    update_step_ = UpdateStep::of(UpdateStep::Kind::Sync);
    if (auto r = send_isp_command(ISP_CMD_SYNC_PACKET_NUMBER, sync, true); !r) return std::unexpected(r.error());

    const std::vector<std::uint8_t> stream = build_aprom_stream();
    const std::span<const std::uint8_t> all(stream);
    const std::size_t piece_count = (stream.size() + ISP_MAX_DATA - 1) / ISP_MAX_DATA;
    update_step_ = UpdateStep::piece_of(1, piece_count);
    if (auto r = send_isp_command(ISP_CMD_UPDATE_APROM, all.first(ISP_MAX_DATA), true); !r) {
        return std::unexpected(r.error());
    }
    std::size_t offset = ISP_MAX_DATA;
    std::size_t k = 0;
    for (; offset + ISP_MAX_DATA < stream.size(); offset += ISP_MAX_DATA, ++k) {
        report_progress(k, piece_count);
        update_step_ = UpdateStep::piece_of(k + 2, piece_count);
        if (auto r = send_isp_command(ISP_CMD_CONTINUATION, all.subspan(offset, ISP_MAX_DATA), true); !r) {
            return std::unexpected(r.error());
        }
    }

    // Whatever is listed while the bootloader is still ours is not the
    // microphone coming back. Listed before the last piece, not after: the
    // bootloader may answer and restart the moment the last byte is written,
    // and nothing may come between that write and listening for the answer.
    report_progress(k, piece_count);
    update_step_ = UpdateStep::piece_of(piece_count, piece_count);
    if (auto listed = list_bus(); !listed) return std::unexpected(listed.error());
    returning.observe(hid_context_.devices());
    auto sent = write_isp_command(ISP_CMD_CONTINUATION, all.subspan(offset));
    if (!sent) return std::unexpected(sent.error());
    return LastPiece{*sent, clock_->now()};
}

std::expected<void, UpdaterError> FirmwareUpdater::listen_for_last_answer(const LastPiece& last_piece) {
    const auto pause_ends = last_piece.written_at + REENUMERATION_PAUSE;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pause_ends - clock_->now());
        if (left <= std::chrono::milliseconds::zero()) return {};
        std::array<std::uint8_t, ISP_RESPONSE_SIZE> response{};
        // A read that waits takes the answer the moment it comes, before the
        // bootloader goes: on Linux a read after the hang-up fails, even with
        // the answer still queued.
        auto read = device_->handle.read(response, static_cast<int>(std::min(LAST_PIECE_LISTEN_INTERVAL, left).count()));
        // A failed read is the bootloader gone, restarting: nothing more to hear.
        if (!read) break;
        if (*read == 0) continue;
        // Checked as every other piece's answer: a wrong checksum is the
        // last write failing.
        if (auto answered = check_answer(last_piece.report, response)) {
            if (!*answered) return *answered;
            break;
        }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pause_ends - clock_->now());
    if (left > std::chrono::milliseconds::zero()) clock_->sleep_for(left);
    return {};
}

std::expected<MicDeviceInfo, UpdaterError> FirmwareUpdater::update_firmware() {
    update_step_ = UpdateStep::of(has_isp_device() ? UpdateStep::Kind::Connect : UpdateStep::Kind::Jump);
    if (!has_isp_device()) {
        if (!has_mic_device()) return std::unexpected(UpdaterError::MicNotInitialized{});
        if (auto r = jump_to_bootloader(); !r) return std::unexpected(r.error());
    } else if (auto listed = list_bus(); !listed) {
        // Found earlier: what else is on the bus now is what counts below.
        return std::unexpected(listed.error());
    }
    // The microphone comes back on the bootloader's port. Microphones listed
    // while ours is a bootloader are other microphones. (On Windows ours may
    // come back at the path it had before the jump; that path was absent
    // meanwhile, so it is not passed over.)
    ResetDeviceWatch returning(port_listed_for(device_->path, device_->port), device_->path,
                               {ISP_VENDOR_ID, ISP_PRODUCT_ID}, {MIC_VENDOR_ID, MIC_PRODUCT_ID});
    returning.observe(hid_context_.devices());
    auto last_piece = write_image(returning);
    if (!last_piece) return std::unexpected(last_piece.error());

    // The fixed pause runs from the last write; listening starts at once.
    if (auto heard = listen_for_last_answer(*last_piece); !heard) {
        return std::unexpected(heard.error());
    }
    device_.reset();
    update_step_ = UpdateStep::of(UpdateStep::Kind::MicrophoneWait);
    return wait_for_reset_device(returning, last_piece->written_at, UpdaterError::NoMicDevice{},
                                 [&](const HidDeviceEntry& entry) -> std::expected<MicDeviceInfo, UpdaterError> {
                                     if (auto opened = open_as(entry, DevicePersonality::Microphone); !opened) {
                                         return std::unexpected(opened.error());
                                     }
                                     return MicDeviceInfo{FirmwareVersion{entry.release_number}};
                                 });
}
