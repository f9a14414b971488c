#pragma once
// The engine on the simulated bus: a clock that follows the bus's virtual
// time, and the microphone as this build knows it.

#include <chrono>
#include <cstdint>
#include <vector>

#include "firmware_updater/firmware_image.h"
#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"

// Engine time is the simulated bus's virtual time, so a 10 s wait costs
// nothing and the device sees the same clock. Records the waits asked for.
class VirtualClock final : public Clock {
public:
    time_point now() override { return hidsim::now(); }
    void sleep_for(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        hidsim::advance(duration);
    }
    std::vector<std::chrono::milliseconds> sleeps;
};

// The microphone with this build's IDs, running firmware `release`.
inline hidsim::DeviceConfig microphone_at(std::uint16_t release) {
    hidsim::DeviceConfig config;
    config.vendor_id = MIC_VENDOR_ID;
    config.product_id = MIC_PRODUCT_ID;
    config.release_number = release;
    return config;
}

// The same microphone, left in its bootloader.
inline hidsim::DeviceConfig bootloader_only() {
    auto config = microphone_at(0x0104);
    config.starts_as = hidsim::Personality::Bootloader;
    return config;
}

// Another product built on the same chip, sitting in its stock bootloader:
// it shares the bootloader's IDs, so only where it is tells it from ours.
inline hidsim::DeviceConfig other_products_bootloader() {
    hidsim::DeviceConfig config;
    config.vendor_id = 0x1234;
    config.product_id = 0x5678;
    config.starts_as = hidsim::Personality::Bootloader;
    return config;
}

// The reports one update sends the bootloader, counted from the image this
// build carries: connect, sync, then the APROM stream (start address and
// length, four bytes each, then the image) in pieces of ISP_MAX_DATA bytes,
// the first with the APROM command, the rest as continuations. The last
// piece is never answered: the bootloader restarts once it is written.
namespace isp_reports {
inline constexpr int CONNECT = 0;
inline constexpr int SYNC = 1;
inline constexpr int FIRST_PIECE = 2;
inline constexpr int FIRST_CONTINUATION = 3;
inline constexpr int APROM_HEADER_SIZE = 8;
inline constexpr int PIECES = static_cast<int>((APROM_HEADER_SIZE + FIRMWARE_IMAGE_SIZE + ISP_MAX_DATA - 1) / ISP_MAX_DATA);
inline constexpr int PER_UPDATE = FIRST_PIECE + PIECES;
inline constexpr int LAST_PIECE = PER_UPDATE - 1;
inline constexpr int LAST_ANSWERED_PIECE = LAST_PIECE - 1;
}  // namespace isp_reports
