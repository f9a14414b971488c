/*
 * Prepares the simulated bus for each engine test and supplies the shared helpers. Before a test
 * the simulator is cleared and then switched to virtual time; make_updater plugs the device in
 * before creating the updater, and the simulator is cleared again after the test body.
 */
#include "engine_fixture.h"

std::vector<std::uint32_t> RecordingSink::progress_values() const {
    std::lock_guard lock(mutex);
    std::vector<std::uint32_t> values;
    for (const auto& m : messages) {
        if (m.name == message_names::FIRMWARE_UPDATE_PROGRESS) {
            values.push_back(std::get<ProgressPercentage>(m.payload).value);
        }
    }
    return values;
}

void EngineTest::SetUp() {
    hidsim::reset();
    hidsim::use_virtual_time();
}

void EngineTest::TearDown() { hidsim::reset(); }

FirmwareUpdater EngineTest::make_updater(const hidsim::DeviceConfig& config) {
    hidsim::plug_in(config);
    auto updater = FirmwareUpdater::create(sink, clock);
    if (!updater) {
        ADD_FAILURE() << "FirmwareUpdater::create failed: " << fmt::format("{}", updater.error());
        // There is no updater to return by value, so the run stops after the reason is recorded.
        std::abort();
    }
    return std::move(*updater);
}

std::vector<std::uint8_t> report_of(std::uint32_t command, std::uint32_t packet_number,
                                    std::vector<std::uint8_t> data) {
    // Command and packet number go in low byte first: 0xAE with packet 1 sets report[1] = 0xAE and
    // report[5] = 1. Data starts at byte 9, which leaves room for at most 56 bytes.
    std::vector<std::uint8_t> report(65, 0);
    for (int i = 0; i < 4; ++i) {
        report[1 + i] = static_cast<std::uint8_t>(command >> (8 * i));
        report[5 + i] = static_cast<std::uint8_t>(packet_number >> (8 * i));
    }
    std::copy(data.begin(), data.end(), report.begin() + 9);
    return report;
}
