// libFuzzer target: arbitrary device behaviour against the ISP exchange and
// the update procedure. The input chooses how the simulated microphone
// behaves (start personality, re-enumeration and erase times, report length,
// interfaces) and a list of injected faults (no answer, wrong checksum, stale
// reports, wrong packet numbers, flash write failures, write and read errors,
// short writes, unplugging, devices that never return, open and hid_init
// failures), then runs the engine through one to three updates in virtual
// time. It aborts when a rule of the engine breaks:
//   - each update's reports to the bootloader open a conversation with a
//     connect carrying packet number 1, and go on 3, 5, 7, ... in order (the
//     counter restarts at connect and moves by two per answered exchange);
//   - the handles the engine holds are exactly the handles open on the bus,
//     a successful update holds the microphone and not the bootloader, and
//     once the updater is gone nothing is open and hidapi is shut down;
//   - a reported success leaves the image in flash, unless a flash write
//     fault covers the last piece of that very update (never answered, so no
//     host can see it); a fault on any other piece must end the update.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_image.h"
#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"
#include "sim_microphone.h"

namespace {

class DroppingSink final : public EventSink {
public:
    std::expected<void, SinkError> submit(AppMessage) override { return {}; }
};

[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "engine rule broken: %s\n", rule);
    std::abort();
}

void check(bool holds, const char* rule) {
    if (!holds) broken(rule);
}

std::uint32_t packet_number_of(const std::vector<std::uint8_t>& report) {
    // Report ID, command (4 bytes), packet number (4 bytes, little-endian).
    if (report.size() < 9) broken("a bootloader report shorter than its header");
    return report[5] | report[6] << 8 | report[7] << 16 | static_cast<std::uint32_t>(report[8]) << 24;
}

std::uint32_t command_of(const std::vector<std::uint8_t>& report) {
    return report[1] | report[2] << 8 | report[3] << 16 | static_cast<std::uint32_t>(report[4]) << 24;
}

void check_handles(const FirmwareUpdater& updater) {
    check(hidsim::open_handle_count() == int{updater.has_mic_device()} + int{updater.has_isp_device()},
          "the engine's handles are the bus's open handles");
}

// Whether a flash write fault on the bootloader covers report `index`.
bool flash_fault_covers(const std::vector<hidsim::Fault>& faults, int index) {
    return std::any_of(faults.begin(), faults.end(), [index](const hidsim::Fault& f) {
        return f.kind == hidsim::FaultKind::FlashWriteFailure && f.target == hidsim::Personality::Bootloader &&
               index >= f.at && index < f.at + f.times;
    });
}

bool flash_holds_image() {
    const auto flash = hidsim::flash();
    return flash.size() >= FIRMWARE_IMAGE.size() && std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    hidsim::reset();
    hidsim::use_virtual_time();

    hidsim::DeviceConfig config;
    config.vendor_id = MIC_VENDOR_ID;
    config.product_id = MIC_PRODUCT_ID;
    config.release_number = input.ConsumeIntegralInRange<std::uint16_t>(0x0100, 0x0110);
    config.starts_as = input.ConsumeBool() ? hidsim::Personality::Bootloader : hidsim::Personality::Microphone;
    config.reenumeration_delay = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 15'000));
    config.erase_time = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 3'000));
    config.mic_output_report_length = input.ConsumeIntegralInRange<std::size_t>(13, 65);
    config.mic_interface_count = input.ConsumeIntegralInRange(1, 3);
    hidsim::plug_in(config);

    std::vector<hidsim::Fault> faults;
    const int fault_count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < fault_count; ++i) {
        hidsim::Fault fault{
            .kind = static_cast<hidsim::FaultKind>(
                input.ConsumeIntegralInRange<int>(0, static_cast<int>(hidsim::FaultKind::InitFailure))),
            .target = input.ConsumeBool() ? hidsim::Personality::Bootloader : hidsim::Personality::Microphone,
            .at = input.ConsumeIntegralInRange(0, 3 * isp_reports::PER_UPDATE),
            .times = input.ConsumeIntegralInRange(1, 8),
        };
        hidsim::inject(fault);
        faults.push_back(fault);
    }
    const int updates = input.ConsumeIntegralInRange(1, 3);

    VirtualClock clock;
    DroppingSink sink;
    {
        auto updater = FirmwareUpdater::create(sink, clock);
        if (!updater) {
            check(hidsim::open_handle_count() == 0, "no handle without an updater");
            check(!hidsim::library_initialised(), "hidapi shut down when the updater cannot start");
            return 0;
        }
        if (!updater->find_mic_device()) (void)updater->find_isp_device();
        check_handles(*updater);

        for (int u = 0; u < updates; ++u) {
            const std::size_t reports_before = hidsim::writes_to(hidsim::Personality::Bootloader).size();
            const auto result = updater->update_firmware();
            check_handles(*updater);

            const auto reports = hidsim::writes_to(hidsim::Personality::Bootloader);
            for (std::size_t i = reports_before; i < reports.size(); ++i) {
                const std::uint32_t expected = 1 + 2 * static_cast<std::uint32_t>(i - reports_before);
                check(packet_number_of(reports[i]) == expected, "packet numbers go 1, 3, 5, ... in an update");
                if (i == reports_before) check(command_of(reports[i]) == ISP_CMD_CONNECT, "an update opens with connect");
            }
            if (result) {
                check(updater->has_mic_device() && !updater->has_isp_device(),
                      "after success the microphone is held and the bootloader is not");
                // Faults count reports over the whole run, as writes_to does:
                // after a success, its last report is the update's last piece.
                const int last_piece = static_cast<int>(reports.size()) - 1;
                check(flash_holds_image() || flash_fault_covers(faults, last_piece),
                      "a reported success leaves the image in flash");
            }
        }
    }
    check(hidsim::open_handle_count() == 0, "no handle outlives the updater");
    check(!hidsim::library_initialised(), "hidapi is shut down once the updater is gone");
    return 0;
}
