#pragma once
// The NuMicro ISP bootloader's command handling, modelled on the chip maker's
// reference ISP firmware: its own packet counter, a byte-sum checksum over the
// report as received (with data bytes read back from flash), and an APROM
// write that erases the application flash first.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hidsim {

inline constexpr std::uint32_t ISP_CONNECT = 0xAE;
inline constexpr std::uint32_t ISP_SYNC_PACKET_NUMBER = 0xA4;
inline constexpr std::uint32_t ISP_UPDATE_APROM = 0xA0;
inline constexpr std::uint32_t ISP_CONTINUATION = 0x00;
inline constexpr std::size_t ISP_REPORT_BYTES = 64;  // without the report ID
inline constexpr std::uint8_t ERASED_BYTE = 0xFF;

using IspReport = std::array<std::uint8_t, ISP_REPORT_BYTES>;

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset);
void write_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);

class IspBootloader {
public:
    struct Reply {
        // What it answers. The report that completes the image is answered
        // too, as the chip maker's reference bootloader does just before it
        // restarts; whether that answer is sent is the device's to decide.
        std::optional<IspReport> answer;
        std::chrono::microseconds delay{0};  // work before the answer is sent (the erase)
        bool image_complete = false;
        std::uint32_t image_start = 0;  // the announced range, when complete
        std::uint32_t image_length = 0;
    };

    IspBootloader(std::size_t flash_size, std::chrono::microseconds erase_time);

    // Acts on one 64-byte report. With flash_write_fails the data bytes of
    // this report are stored wrongly (see FaultKind::FlashWriteFailure).
    Reply receive(const IspReport& report, bool flash_write_fails);

    // After a restart the bootloader has forgotten any write in progress.
    void restart();

    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::uint32_t packet_counter() const { return counter_; }

private:
    struct AppromWrite {
        std::uint32_t start = 0;
        std::uint32_t total = 0;
        std::uint32_t written = 0;
    };

    // Programs bytes at the write position and replaces them in the report
    // by what the flash now holds.
    void program(IspReport& report, std::size_t data_offset, std::size_t count, bool fails);

    std::vector<std::uint8_t> flash_;
    std::chrono::microseconds erase_time_;
    std::uint32_t counter_ = 0;
    std::optional<AppromWrite> write_;
};

}  // namespace hidsim
