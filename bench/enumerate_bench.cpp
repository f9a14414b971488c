// What one listing of the HID devices costs with the system's hidapi (hidraw
// backend on Linux), as the engine's wait for a returning device pays it on
// every poll. Whatever devices the machine has are listed.
// Run: build/bench/enumerate_bench
#include <benchmark/benchmark.h>

#include <hidapi.h>

namespace {

void BM_EnumerateSystemHidapi(benchmark::State& state) {
    hid_init();
    int devices = 0;
    for (auto _ : state) {
        hid_device_info* list = hid_enumerate(0, 0);
        devices = 0;
        for (auto* node = list; node != nullptr; node = node->next) ++devices;
        hid_free_enumeration(list);
    }
    state.counters["devices"] = devices;
    hid_exit();
}
BENCHMARK(BM_EnumerateSystemHidapi)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
