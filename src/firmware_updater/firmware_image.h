#pragma once
// The firmware image this program carries, embedded at build time.

#include <array>
#include <cstdint>

inline constexpr std::size_t FIRMWARE_IMAGE_SIZE = 28'120;
extern const std::array<std::uint8_t, FIRMWARE_IMAGE_SIZE> FIRMWARE_IMAGE;
