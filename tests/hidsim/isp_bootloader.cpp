/*
 * Plays the device's side of a firmware update: each 64-byte report handed to receive is acted on
 * and answered, and its image data goes into a flash array. An update command opens write_, and
 * continuations append to it through program until the announced length is reached. program also
 * puts the stored bytes back into the working copy of the report, so it has to run before the
 * checksum is summed. The packet counter and write_ carry over from report to report until restart
 * clears them.
 */
#include "isp_bootloader.h"

#include <algorithm>
#include <numeric>

namespace hidsim {

namespace {
constexpr std::size_t DATA_OFFSET = 8;
constexpr std::size_t DATA_BYTES = 56;
constexpr std::size_t APROM_HEADER_BYTES = 8;  // start address, total length
}  // namespace

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void write_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

IspBootloader::IspBootloader(std::size_t flash_size, std::chrono::microseconds erase_time)
    : flash_(flash_size, ERASED_BYTE), erase_time_(erase_time) {}

void IspBootloader::restart() {
    write_.reset();
    counter_ = 0;
}

// Needs an engaged write_: receive calls it only after setting or testing it.
void IspBootloader::program(IspReport& report, std::size_t data_offset, std::size_t count, bool fails) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t address = std::size_t{write_->start} + write_->written + i;
        std::uint8_t value = report[data_offset + i];
        // One wrong bit is enough to show: 0x41 ends up as 0x40 in erased flash, and the checksum
        // comes out one lower.
        if (fails && i == 0) value ^= 0x01;
        if (address < flash_.size()) {
            // NOR flash: programming only clears bits.
            flash_[address] &= value;
            report[data_offset + i] = flash_[address];
        } else {
            report[data_offset + i] = ERASED_BYTE;
        }
    }
    write_->written += static_cast<std::uint32_t>(count);
}

IspBootloader::Reply IspBootloader::receive(const IspReport& received, bool flash_write_fails) {
    Reply reply;
    IspReport report = received;  // what the checksum is taken over
    switch (read_u32_le(report, 0)) {
        case ISP_CONNECT:
            counter_ = 1;
            break;
        case ISP_SYNC_PACKET_NUMBER:
            counter_ = read_u32_le(report, DATA_OFFSET);
            break;
        case ISP_UPDATE_APROM: {
            std::fill(flash_.begin(), flash_.end(), ERASED_BYTE);
            reply.delay = erase_time_;
            write_ = AppromWrite{read_u32_le(report, DATA_OFFSET), read_u32_le(report, DATA_OFFSET + 4), 0};
            // The two header words leave room for 48 data bytes: an image of 100 bytes puts 48
            // here and 52 in the next continuation.
            const std::size_t count = std::min<std::size_t>(DATA_BYTES - APROM_HEADER_BYTES, write_->total);
            program(report, DATA_OFFSET + APROM_HEADER_BYTES, count, flash_write_fails);
            break;
        }
        case ISP_CONTINUATION:
            if (write_) {
                // written never exceeds total, because both callers cap count by what is left, so
                // the subtraction cannot wrap.
                const std::size_t count = std::min<std::size_t>(DATA_BYTES, write_->total - write_->written);
                program(report, DATA_OFFSET, count, flash_write_fails);
            }
            break;
        default:
            // Other ISP commands (read config, erase, ...) are answered but do nothing here.
            break;
    }

    if (write_ && write_->written >= write_->total) {
        // The bootloader restarts into the application after this report.
        reply.image_complete = true;
        reply.image_start = write_->start;
        reply.image_length = write_->total;
        write_.reset();
    }

    const std::uint32_t checksum = std::accumulate(report.begin(), report.end(), std::uint32_t{0});
    IspReport answer{};
    write_u32_le(answer, 0, checksum & 0xFFFF);
    // After a connect the counter is 1, so the answer carries 2 and the next report finds 3.
    write_u32_le(answer, 4, counter_ + 1);
    counter_ += 2;
    reply.answer = answer;
    return reply;
}

}  // namespace hidsim
