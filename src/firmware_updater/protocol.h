#pragma once
// The microphone's and its NuMicro ISP bootloader's side of the wire: their
// IDs, the ISP commands and report sizes, the jump report, and how long a
// device takes to come back from a reset.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "build_config.h"

inline constexpr std::uint16_t MIC_VENDOR_ID = build_config::MIC_VENDOR_ID_VALUE;
inline constexpr std::uint16_t MIC_PRODUCT_ID = build_config::MIC_PRODUCT_ID_VALUE;
inline constexpr std::uint16_t ISP_VENDOR_ID = 0x0416;
inline constexpr std::uint16_t ISP_PRODUCT_ID = 0x3F00;

// NuMicro ISP protocol.
inline constexpr std::uint32_t ISP_CMD_CONNECT = 0x000000AE;
inline constexpr std::uint32_t ISP_CMD_SYNC_PACKET_NUMBER = 0x000000A4;
inline constexpr std::uint32_t ISP_CMD_UPDATE_APROM = 0x000000A0;
inline constexpr std::uint32_t ISP_CMD_CONTINUATION = 0x00000000;
inline constexpr std::size_t ISP_MAX_DATA = 56;
inline constexpr std::size_t ISP_REPORT_SIZE = 65;    // report ID + 64-byte report
inline constexpr std::size_t ISP_RESPONSE_SIZE = 64;  // asked of each read
inline constexpr std::chrono::milliseconds ISP_READ_TIMEOUT{1000};
inline constexpr int ISP_READ_ATTEMPTS = 5;

// Jump-to-bootloader report (report ID, vendor, product, image length).
inline constexpr std::uint8_t JUMP_TO_BOOTLOADER_REPORT_ID = 0xA1;
inline constexpr std::size_t JUMP_TO_BOOTLOADER_REPORT_SIZE = 13;

// The fixed wait for the device to re-enumerate after it resets.
inline constexpr std::chrono::milliseconds REENUMERATION_PAUSE{1000};
// After that wait, a device that is not back yet is looked for again this
// often, until this long after the wait began: devices differ in how fast
// they come back from a reset. Short, so a returning device is noticed within
// a frame or two of a USB enumeration; where listing the devices is itself slow
// (Windows), the poll waits at least as long as the last listing took, so it
// never spends more than half the wait enumerating.
inline constexpr std::chrono::milliseconds REENUMERATION_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds REENUMERATION_TIMEOUT{10'000};
// During the pause after the last piece, the host listens for an answer in
// reads of at most this long, from the moment the piece is written: the
// maker's reference bootloader answers the last piece just before it
// restarts.
inline constexpr std::chrono::milliseconds LAST_PIECE_LISTEN_INTERVAL{20};
