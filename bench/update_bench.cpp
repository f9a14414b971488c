// CPU cost of the engine's side of an update (report building, checksums,
// progress messages, discovery), on the simulated bus in virtual time.
// Run: build/bench/update_bench
#include <benchmark/benchmark.h>

#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"

namespace {

class VirtualClock final : public Clock {
public:
    time_point now() override { return hidsim::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { hidsim::advance(duration); }
};

class CountingSink final : public EventSink {
public:
    std::expected<void, SinkError> submit(AppMessage) override {
        ++count;
        return {};
    }
    std::size_t count = 0;
};

void BM_FullUpdateFromBootloader(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::DeviceConfig config;
        config.vendor_id = MIC_VENDOR_ID;
        config.product_id = MIC_PRODUCT_ID;
        config.starts_as = hidsim::Personality::Bootloader;
        hidsim::plug_in(config);
        VirtualClock clock;
        CountingSink sink;
        auto updater = FirmwareUpdater::create(sink, clock);
        if (!updater || !updater->find_isp_device()) {
            state.SkipWithError("no simulated bootloader");
            break;
        }
        state.ResumeTiming();
        auto result = updater->update_firmware();
        benchmark::DoNotOptimize(result);
        if (!result) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations() * 505);  // ISP commands per update
}
BENCHMARK(BM_FullUpdateFromBootloader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
