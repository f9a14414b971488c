#pragma once
// Finding the microphone's USB device descriptor in its application flash.

#include <cstdint>
#include <optional>
#include <span>

namespace hidsim {

// The bcdDevice of the first 18-byte device descriptor (0x12 0x01 ...) whose
// idVendor and idProduct are the given ones; none when there is no such
// descriptor.
std::optional<std::uint16_t> find_release_number(std::span<const std::uint8_t> flash, std::uint16_t vendor_id,
                                                 std::uint16_t product_id);

}  // namespace hidsim
