// The update engine against the simulated microphone.
//   BM_UpdateAgainstLatencyModel/<ms>: a whole update in real time against a
//     device that answers 2 ms after each command, erases 2 ms per page and
//     takes <ms> to come back from each reset; counter "ratio" is the measured
//     time divided by the device's floor (tests/hidsim/latency_model.h).
//   BM_EngineExchanges / BM_BareLoopExchanges: host time per ISP exchange for
//     the engine's whole transfer and return from the bootloader, against a
//     bare loop making the same hidapi calls. On virtual time only CPU work
//     counts (the time shown is the thread's CPU time per update, / 505 per
//     exchange); in real time against the latency model, the
//     counter "overhead_us_per_exchange" is what the run took beyond the
//     device's floor, per exchange, wake-ups included.
//   BM_ExchangeCostSideBySide: the two on virtual time in alternating pairs,
//     the comparison bench/run reports (see there why).
// Run: build/bench/update_bench (bench/run runs it with the others).
#include <benchmark/benchmark.h>

#include <hidapi.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "firmware_updater/firmware_image.h"
#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/isp_report.h"
#include "hidsim.h"
#include "sim_microphone.h"

namespace {

using namespace std::chrono_literals;

constexpr int ANSWERED_COMMANDS = 504;  // connect, sync and 502 of the 503 pieces
constexpr int EXCHANGES = 505;

class CountingSink final : public EventSink {
public:
    std::expected<void, SinkError> submit(AppMessage message) override {
        ++count;
        benchmark::DoNotOptimize(message);
        return {};
    }
    std::size_t count = 0;
};

hidsim::DeviceConfig paced_microphone(std::chrono::milliseconds return_time) {
    auto config = microphone_at(0x0104);
    config.reenumeration_delay = return_time;
    config.erase_time = 0ms;
    config.latency = {.answer = 2000us, .erase_per_page = 2000us, .page_size = 512};
    return config;
}

void BM_UpdateAgainstLatencyModel(benchmark::State& state) {
    const auto config = paced_microphone(std::chrono::milliseconds(state.range(0)));
    const auto floor = hidsim::update_floor(config, 2, ANSWERED_COMMANDS, REENUMERATION_PAUSE);
    double measured_total = 0;
    for (auto _ : state) {
        hidsim::reset();
        hidsim::plug_in(config);
        CountingSink sink;
        auto updater = FirmwareUpdater::create(sink);
        if (!updater || !updater->find_mic_device()) {
            state.SkipWithError("no simulated microphone");
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        auto result = updater->update_firmware();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        if (!result) {
            state.SkipWithError("update failed");
            break;
        }
        state.SetIterationTime(took.count());
        measured_total += took.count();
    }
    const double floor_s = std::chrono::duration<double>(floor).count();
    state.counters["floor_s"] = floor_s;
    state.counters["ratio"] = measured_total / static_cast<double>(state.iterations()) / floor_s;
}
BENCHMARK(BM_UpdateAgainstLatencyModel)
    ->Arg(300)
    ->Arg(1300)
    ->Arg(3700)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The microphone already in its bootloader, coming back at once after the
// image; paced by the latency model in real time, or on virtual time where
// only CPU work counts.
hidsim::DeviceConfig waiting_bootloader() {
    auto config = paced_microphone(0ms);
    config.starts_as = hidsim::Personality::Bootloader;
    return config;
}

void prepare_bootloader(bool virtual_time) {
    hidsim::reset();
    if (virtual_time) hidsim::use_virtual_time();
    hidsim::plug_in(waiting_bootloader());
}

// What the device alone needs from the first command to the microphone's return.
const auto TRANSFER_FLOOR = hidsim::update_floor(waiting_bootloader(), 1, ANSWERED_COMMANDS, REENUMERATION_PAUSE);

// Per exchange, what the run took beyond the device's floor.
void report_overhead(benchmark::State& state, double total_seconds) {
    const double floor_s = std::chrono::duration<double>(TRANSFER_FLOOR).count();
    const double per_run = total_seconds / static_cast<double>(state.iterations());
    state.counters["overhead_us_per_exchange"] = (per_run - floor_s) / EXCHANGES * 1e6;
}

// The same hidapi calls with nothing around them: one write and one read per
// command, the packet number and checksum checked, then one listing and one
// open of the returned microphone. Never inlined: bench/run counts its
// instructions with callgrind, which collects by function name.
[[gnu::noinline]] bool bare_update(hid_device* isp, const std::vector<std::uint8_t>& stream) {
    std::uint32_t packet = 1;
    std::array<std::uint8_t, ISP_REPORT_SIZE> report{};
    std::array<std::uint8_t, ISP_RESPONSE_SIZE> answer{};
    const auto exchange = [&](std::uint32_t command, const std::uint8_t* data, std::size_t size, bool answered) {
        report.fill(0);
        isp_report::put_u32(std::span(report).subspan(1, 4), command);
        isp_report::put_u32(std::span(report).subspan(5, 4), packet);
        std::copy(data, data + size, report.begin() + 9);
        if (hid_write(isp, report.data(), report.size()) != static_cast<int>(ISP_REPORT_SIZE)) return false;
        if (!answered) return true;
        if (hid_read_timeout(isp, answer.data(), answer.size(), 1000) <= 0) return false;
        std::uint32_t sum = 0;
        for (auto byte : report) sum += byte;
        if (isp_report::get_u32(std::span(answer).subspan(4, 4)) != packet + 1) return false;
        packet += 2;
        return isp_report::get_u32(std::span(answer).subspan(0, 4)) == sum;
    };
    if (!exchange(ISP_CMD_CONNECT, nullptr, 0, true)) return false;
    std::array<std::uint8_t, 4> sync{};
    isp_report::put_u32(sync, packet);
    if (!exchange(ISP_CMD_SYNC_PACKET_NUMBER, sync.data(), sync.size(), true)) return false;
    for (std::size_t offset = 0; offset < stream.size(); offset += ISP_MAX_DATA) {
        const std::size_t size = std::min(ISP_MAX_DATA, stream.size() - offset);
        const bool last = offset + size == stream.size();
        if (!exchange(offset == 0 ? ISP_CMD_UPDATE_APROM : ISP_CMD_CONTINUATION, stream.data() + offset, size, !last))
            return false;
    }
    hidsim::advance(REENUMERATION_PAUSE);
    hid_device_info* list = hid_enumerate(0, 0);
    hid_device* mic = list ? hid_open_path(list->path) : nullptr;
    hid_free_enumeration(list);
    if (!mic) return false;
    hid_close(mic);
    return true;
}

// What the engine sends after the sync: the image's length, then the image.
const std::vector<std::uint8_t>& bare_stream() {
    static const std::vector<std::uint8_t> stream = [] {
        std::vector<std::uint8_t> bytes(8 + FIRMWARE_IMAGE.size());
        isp_report::put_u32(std::span(bytes).subspan(4, 4), static_cast<std::uint32_t>(FIRMWARE_IMAGE.size()));
        std::copy(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), bytes.begin() + 8);
        return bytes;
    }();
    return stream;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct UpdateTime {
    double wall_s;
    double cpu_s;  // this thread's
};

// Times one update; nothing before or after it counts.
template <typename Update>
std::optional<UpdateTime> timed(Update&& update) {
    const auto wall_began = std::chrono::steady_clock::now();
    const double cpu_began = thread_cpu_seconds();
    const bool ok = update();
    const UpdateTime took{std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_began).count(),
                          thread_cpu_seconds() - cpu_began};
    return ok ? std::optional(took) : std::nullopt;
}

// The engine's whole transfer and return from the bootloader.
std::optional<UpdateTime> engine_update(bool virtual_time) {
    prepare_bootloader(virtual_time);
    VirtualClock virtual_clock;
    CountingSink sink;
    auto updater = FirmwareUpdater::create(sink, virtual_time ? static_cast<Clock&>(virtual_clock) : system_clock());
    if (!updater || !updater->find_isp_device()) return std::nullopt;
    return timed([&] { return updater->update_firmware().has_value(); });
}

// The bare loop over the same hidapi calls.
std::optional<UpdateTime> bare_loop_update(bool virtual_time) {
    prepare_bootloader(virtual_time);
    hid_init();
    hid_device* isp = hid_open_path("sim:isp");
    auto took = isp ? timed([&] { return bare_update(isp, bare_stream()); }) : std::nullopt;
    if (isp) hid_close(isp);
    hid_exit();
    return took;
}

// One of the two alone: on virtual time the thread's CPU time, in real time
// against the latency model the wall time and what it took beyond the floor.
template <std::optional<UpdateTime> (*Update)(bool), bool VirtualTime>
void BM_Exchanges(benchmark::State& state) {
    double total_wall_s = 0;
    for (auto _ : state) {
        const auto took = Update(VirtualTime);
        if (!took) {
            state.SkipWithError("update failed");
            break;
        }
        state.SetIterationTime(VirtualTime ? took->cpu_s : took->wall_s);
        total_wall_s += took->wall_s;
    }
    if (!VirtualTime) report_overhead(state, total_wall_s);
}
BENCHMARK(BM_Exchanges<engine_update, true>)
    ->Name("BM_EngineExchanges/virtual_time")
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchanges<engine_update, false>)
    ->Name("BM_EngineExchanges/real_time")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchanges<bare_loop_update, true>)
    ->Name("BM_BareLoopExchanges/virtual_time")
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchanges<bare_loop_update, false>)
    ->Name("BM_BareLoopExchanges/real_time")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The engine and the bare loop side by side on virtual time, in pairs whose
// order alternates: this machine's speed drifts by up to 2x from one second
// to the next, so timing all of one and then all of the other compares the
// machine with itself. The counters are the medians per exchange of the
// thread's CPU time and the median of the pairs' ratios.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_ExchangeCostSideBySide(benchmark::State& state) {
    std::vector<double> engine, bare, ratios;
    for (auto _ : state) {
        const bool engine_first = state.iterations() % 2 == 0;
        const auto first = engine_first ? engine_update(true) : bare_loop_update(true);
        const auto second = engine_first ? bare_loop_update(true) : engine_update(true);
        if (!first || !second) {
            state.SkipWithError("update failed");
            return;
        }
        const double engine_s = (engine_first ? first : second)->cpu_s;
        const double bare_s = (engine_first ? second : first)->cpu_s;
        engine.push_back(engine_s);
        bare.push_back(bare_s);
        ratios.push_back(engine_s / bare_s);
    }
    state.counters["engine_us_per_exchange"] = median(engine) / EXCHANGES * 1e6;
    state.counters["bare_us_per_exchange"] = median(bare) / EXCHANGES * 1e6;
    state.counters["ratio"] = median(ratios);
    state.counters["pairs"] = static_cast<double>(ratios.size());
}
BENCHMARK(BM_ExchangeCostSideBySide)->Iterations(401)->Unit(benchmark::kMillisecond);

// One listing on the simulated bus (the microphone and two other devices).
void BM_EnumerateSimulated(benchmark::State& state) {
    hidsim::reset();
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    hidsim::plug_in_other(0x046D, 0xC31C, "sim:keyboard");
    hidsim::plug_in(microphone_at(0x0104));
    for (auto _ : state) {
        hid_device_info* list = hid_enumerate(0, 0);
        benchmark::DoNotOptimize(list);
        hid_free_enumeration(list);
    }
    hidsim::reset();
}
BENCHMARK(BM_EnumerateSimulated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
