#pragma once
// Shared pieces of the engine tests: a simulated bus on virtual time, a
// clock that follows it, and a sink that records what the engine reports.

#include <chrono>
#include <mutex>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"
#include "sim_microphone.h"

class RecordingSink final : public EventSink {
public:
    std::expected<void, SinkError> submit(AppMessage message) override {
        std::lock_guard lock(mutex);
        if (refuse) return std::unexpected(SinkError{"event loop closed"});
        messages.push_back(std::move(message));
        return {};
    }
    std::vector<std::uint32_t> progress_values() const;

    mutable std::mutex mutex;
    std::vector<AppMessage> messages;
    bool refuse = false;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in the microphone (or its bootloader) and creates the updater.
    FirmwareUpdater make_updater(const hidsim::DeviceConfig& config = {});

    VirtualClock clock;
    RecordingSink sink;
};

// Failures name the step in words ("piece 400 of 503"), not its bytes.
inline void PrintTo(const UpdateStep& step, std::ostream* out) { *out << fmt::format("{}", step); }

// A command report as handed to the HID write: report ID 0, then 64 bytes.
std::vector<std::uint8_t> report_of(std::uint32_t command, std::uint32_t packet_number,
                                    std::vector<std::uint8_t> data = {});
