/*
 * Slides an 18-byte window over the flash one byte at a time, since the descriptor may start at
 * any offset, and stops at the first match.
 */
#include "usb_descriptor.h"

#include <cstddef>

namespace hidsim {

namespace {
constexpr std::size_t DESCRIPTOR_LENGTH = 18;
constexpr std::uint8_t DEVICE_DESCRIPTOR_TYPE = 0x01;

// Low byte first, as USB stores it: 0x16 0x04 reads as 0x0416. The caller must keep offset + 1 in
// range.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}
}  // namespace

std::optional<std::uint16_t> find_release_number(std::span<const std::uint8_t> flash, std::uint16_t vendor_id,
                                                 std::uint16_t product_id) {
    if (flash.size() < DESCRIPTOR_LENGTH) return std::nullopt;
    // The last window starts at size - 18, so the reads up to byte 13 stay inside the flash.
    for (std::size_t i = 0; i + DESCRIPTOR_LENGTH <= flash.size(); ++i) {
        const auto descriptor = flash.subspan(i, DESCRIPTOR_LENGTH);
        if (descriptor[0] == DESCRIPTOR_LENGTH && descriptor[1] == DEVICE_DESCRIPTOR_TYPE &&
            u16_at(descriptor, 8) == vendor_id && u16_at(descriptor, 10) == product_id) {
            return u16_at(descriptor, 12);
        }
    }
    return std::nullopt;
}

}  // namespace hidsim
