/*
 * Works out from a device's configuration how long its erase takes and the least time a whole
 * update needs.
 */
#include "latency_model.h"

#include <algorithm>

#include "hidsim.h"

namespace hidsim {

std::chrono::microseconds erase_duration(const DeviceConfig& config) {
    // A page size of 0 counts as 1, which keeps the division below defined.
    const std::size_t page = std::max<std::size_t>(config.latency.page_size, 1);
    // Rounds up: 1000 bytes in 512-byte pages are 2 pages.
    const auto pages = static_cast<long>((config.flash_size + page - 1) / page);
    return std::chrono::duration_cast<std::chrono::microseconds>(config.erase_time) +
           pages * config.latency.erase_per_page;
}

std::chrono::microseconds update_floor(const DeviceConfig& config, int resets, int answered_commands,
                                       std::chrono::milliseconds host_pause) {
    const std::chrono::microseconds per_reset = std::max<std::chrono::microseconds>(host_pause, config.reenumeration_delay);
    return resets * per_reset + answered_commands * config.latency.answer + erase_duration(config);
}

}  // namespace hidsim
