#pragma once
// Byte layout of NuMicro ISP reports as this program sends and reads them.

#include <array>
#include <cstdint>
#include <span>

#include "firmware_updater/protocol.h"

namespace isp_report {

using CommandBuffer = std::array<std::uint8_t, ISP_REPORT_SIZE>;

inline void put_u32(std::span<std::uint8_t> out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get_u32(std::span<const std::uint8_t> in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Report ID 0, command, packet number, data, zero padding.
inline CommandBuffer build_command(std::uint32_t command, std::uint32_t packet_number,
                                   std::span<const std::uint8_t> data) {
    CommandBuffer buffer{};
    put_u32(std::span(buffer).subspan(1, 4), command);
    put_u32(std::span(buffer).subspan(5, 4), packet_number);
    std::copy(data.begin(), data.end(), buffer.begin() + 9);
    return buffer;
}

// The byte sum the device echoes: over all 65 bytes (the report ID adds nothing).
inline std::uint32_t checksum(std::span<const std::uint8_t> buffer) {
    std::uint32_t sum = 0;
    for (std::uint8_t byte : buffer) sum += byte;
    return sum;
}

}  // namespace isp_report
