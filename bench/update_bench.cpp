// CPU cost of the engine's side of an update (report building, checksums,
// progress messages, discovery), on the simulated bus in virtual time.
// Run: build/bench/update_bench
#include <benchmark/benchmark.h>

#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"
#include "sim_microphone.h"

namespace {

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
        hidsim::plug_in(bootloader_only());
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
