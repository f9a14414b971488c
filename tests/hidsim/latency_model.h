#pragma once
// How long the simulated microphone takes to act, and the least time an update
// can therefore take against it (the floor that benchmarks compare with).
//
// Answers are readable a set time after their command is written (one USB
// frame out, one frame in); erasing the application flash takes a set time per
// page on top of DeviceConfig::erase_time; each reset takes
// DeviceConfig::reenumeration_delay before the other personality is listed.

#include <chrono>
#include <cstddef>

namespace hidsim {

struct Latency {
    // From a command's write until its answer can be read.
    std::chrono::microseconds answer{2000};
    // Erase time per flash page of `page_size` bytes.
    std::chrono::microseconds erase_per_page{0};
    std::size_t page_size = 512;
};

struct DeviceConfig;

// Time the bootloader spends erasing the whole application flash.
std::chrono::microseconds erase_duration(const DeviceConfig& config);

// The least time an update can take against this device: every reset costs
// the later of the host's fixed pause and the device's return, then each
// answered command its answer latency, plus the erase.
std::chrono::microseconds update_floor(const DeviceConfig& config, int resets, int answered_commands,
                                       std::chrono::milliseconds host_pause);

}  // namespace hidsim
