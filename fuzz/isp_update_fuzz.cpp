// libFuzzer target: arbitrary device behaviour, and a bench where devices
// come and go, against the ISP exchange and the update procedure. The input
// chooses how the simulated microphone behaves (start personality,
// re-enumeration, erase and answer times, report length, interfaces), a list
// of injected faults (no answer, wrong checksum, stale reports, wrong packet
// numbers, flash write failures, write and read errors, short writes,
// unplugging, devices that never return, open and hid_init failures), the
// text hid_error gives for a failure on a handle, answers of its own making
// (any length, any bytes, in place of or before the bootloader's, or none),
// and bystanders: another product's bootloader on the same chip (0416:3F00),
// other microphones with this build's IDs, and one of ours stuck in its
// bootloader, each on a port of its own or on one the system does not tell,
// present from the start or arriving, and leaving, at any moment of the run,
// the transfer and the pauses after each reset included (one on no known
// port is there from the start: arriving while ours is away resetting, it
// could be ours for all anyone can tell).
// After those, the input chooses how unkind the bus is: ours on a port the
// system tells, on none, or with its bootloader on another known port; paths
// numbered as Linux numbers hidraw nodes or named as Windows names
// collections; how many top-level collections ours lists; listings that fail
// at chosen listings, after a chosen report, or at random; whether the
// bootloader answers the last piece (a wrong checksum included), how long it
// stays after answering, and whether a hang-up loses the input still queued;
// and whether a station's waits follow: ours unplugged and the next unit
// plugged in between two listings, on ours' port, another, or none told.
// It then runs the engine through one to three updates in virtual time, and
// aborts when a rule of the engine breaks:
//   - each update's reports to the bootloader open a conversation with a
//     connect carrying packet number 1, and go on 3, 5, 7, ... in order (the
//     counter restarts at connect and moves by two per answered exchange);
//   - the handles the engine holds are exactly the handles open on the bus,
//     a successful update holds the microphone and not the bootloader, and
//     once the updater is gone nothing is open and hidapi is shut down;
//   - a reported success leaves the image in flash, unless a flash write
//     fault covers the last piece of that very update (never answered, so no
//     host can see it) or a report whose answer the input made (a device
//     that lies about its checksum cannot be caught); a fault on any other
//     piece must end the update;
//   - nothing is ever written to a bystander, in either personality;
//   - a success is read only from our microphone: the one handle held is
//     ours, alive, and the version returned is the one it reports;
//   - liveness: with no injected fault, no answer of the input's making, no
//     bystander coming or going, ours' bootloader where it can be told to be
//     ours, and ours back within the bound, every update succeeds with the
//     carried version, and the station finds the unit swapped in and
//     updates it;
//   - a wrong checksum on the last piece, answered while the host can still
//     read it (the bus keeps input after a hang-up, or the bootloader stays
//     on the bus past the moment its answer comes), fails the update that
//     wrote that piece.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "bus_waits/bus_waits.h"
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

// How an answer of the input's making stands to the bootloader's own.
enum class AnswerMaking {
    Instead,  // the input's bytes in place of the answer
    Before,   // the input's bytes, then the answer
    Patched,  // the answer with the input's bytes written over it from an offset, then cut to a length
    None,     // no answer at all
};

struct MadeAnswer {
    AnswerMaking making;
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Reports (numbered as faults count them) whose answers the input made.
using MadeAnswers = std::map<int, MadeAnswer>;

std::vector<std::vector<std::uint8_t>> make_answer(const MadeAnswer& made, std::span<const std::uint8_t> answer) {
    std::vector<std::uint8_t> own(answer.begin(), answer.end());
    switch (made.making) {
        case AnswerMaking::Instead:
            return {made.bytes};
        case AnswerMaking::Before:
            return {made.bytes, own};
        case AnswerMaking::Patched:
            for (std::size_t i = 0; i < made.bytes.size() && made.offset + i < own.size(); ++i) {
                own[made.offset + i] = made.bytes[i];
            }
            own.resize(made.length);
            return {own};
        case AnswerMaking::None:
            return {};
    }
    return {own};
}

MadeAnswers consume_made_answers(FuzzedDataProvider& input) {
    MadeAnswers made;
    const int count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        const int at = input.ConsumeIntegralInRange(0, 3 * isp_reports::PER_UPDATE);
        MadeAnswer answer{
            .making = static_cast<AnswerMaking>(input.ConsumeIntegralInRange(0, static_cast<int>(AnswerMaking::None))),
            .bytes = {},
            .offset = input.ConsumeIntegralInRange<std::size_t>(0, 63),
            .length = input.ConsumeIntegralInRange<std::size_t>(0, 72),
        };
        answer.bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 72));
        made.insert_or_assign(at, std::move(answer));
    }
    return made;
}

// hid_error's text for a failure on a handle: any code points, surrogates
// and an empty text included, as other hidapi versions and platforms give.
std::optional<std::wstring> consume_error_text(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return std::nullopt;
    std::wstring text;
    const int length = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(input.ConsumeIntegralInRange<std::uint32_t>(0, 0x10FFFF)));
    return text;
}

enum class BystanderKind {
    OtherProductsBootloader,  // another product on the same chip, in its stock bootloader
    OtherMicrophone,          // a microphone with this build's IDs, at some version
    StuckMicrophone,          // one of ours left in its bootloader
};

// Arrivals and departures are scheduled from "now" up to this far ahead:
// beyond the longest update (a device slow to return after both resets).
constexpr int LONGEST_MOMENT_MS = 25'000;

// How a bystander may move.
enum class Roaming {
    Free,            // it may stay, leave, arrive, or arrive and leave again
    ArrivesLater,    // it is not listed now: it arrives (and may leave again)
    StaysOrLeaves,   // it never arrives anew
};

// Schedules a bystander's coming and going from now on: it stays as it is,
// leaves at some moment, arrives at some moment (off the bus until then), or
// arrives and leaves again.
enum Move { Stays, Leaves, Arrives, ArrivesAndLeaves };

// Returns how it moves.
Move move_bystander(FuzzedDataProvider& input, int device, Roaming roaming) {
    const int move = roaming == Roaming::ArrivesLater    ? input.ConsumeIntegralInRange(2, 3)
                     : roaming == Roaming::StaysOrLeaves ? input.ConsumeIntegralInRange(0, 1)
                                                         : input.ConsumeIntegralInRange(0, 3);
    if (move == Stays) return Stays;
    const auto moment = [&](int least) {
        return hidsim::Moment{.after = std::chrono::milliseconds(input.ConsumeIntegralInRange(least, LONGEST_MOMENT_MS))};
    };
    if (move == Leaves) {
        hidsim::leave_at(moment(0), device);
        return Leaves;
    }
    hidsim::arrive_at(moment(roaming == Roaming::ArrivesLater ? 1 : 0), device);
    // A departure waits for the arrival, so its moment counts from now all the same.
    if (move == ArrivesAndLeaves) hidsim::leave_at(moment(0), device);
    return static_cast<Move>(move);
}

// Where ours is plugged in, as the system tells it.
enum class OursPort {
    Told,
    NotTold,
    // The bootloader shows up on another known port than the microphone:
    // no update can tell it is ours, so none is written.
    OtherPerPersonality,
};

struct Unkindness {
    OursPort port = OursPort::Told;
    hidsim::BusOptions bus;
    int collections = 1;
    bool answers_last_piece = false;
    bool last_piece_wrong_checksum = false;
    std::chrono::milliseconds stays_after_answering{0};
    // The station after the updates: ours unplugged this long after the
    // departure wait begins, the next unit plugged in this long after that.
    bool station = false;
    std::chrono::milliseconds unplugged_after{1};
    std::chrono::milliseconds next_after{0};
    enum class NextPort { OursPort, Another, NotTold } next_port = NextPort::OursPort;
};

Unkindness consume_unkindness(FuzzedDataProvider& input) {
    Unkindness u;
    u.port = static_cast<OursPort>(input.ConsumeIntegralInRange(0, 2));
    u.bus.paths = static_cast<hidsim::PathStyle>(input.ConsumeIntegralInRange(0, 2));
    u.collections = input.ConsumeIntegralInRange(1, 3);
    const int failures = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < failures; ++i) {
        hidsim::ListingFailure failure{.at = input.ConsumeIntegralInRange(0, 600), .times = input.ConsumeIntegralInRange(1, 20)};
        if (input.ConsumeBool()) {
            failure.after = hidsim::Moment::Report{
                input.ConsumeBool() ? hidsim::Personality::Bootloader : hidsim::Personality::Microphone,
                input.ConsumeIntegralInRange(0, isp_reports::PER_UPDATE)};
            failure.at = input.ConsumeIntegralInRange(0, 3);
        }
        u.bus.listing_failures.push_back(failure);
    }
    u.bus.listing_failure_percent = input.ConsumeBool() ? input.ConsumeIntegralInRange(1, 30) : 0;
    u.bus.seed = input.ConsumeIntegral<std::uint32_t>();
    u.bus.hangup_loses_input = input.ConsumeBool();
    u.answers_last_piece = input.ConsumeBool();
    u.last_piece_wrong_checksum = input.ConsumeBool();
    u.stays_after_answering = std::chrono::milliseconds(input.ConsumeBool() ? input.ConsumeIntegralInRange(1, 100) : 0);
    u.station = input.ConsumeBool();
    u.unplugged_after = std::chrono::milliseconds(input.ConsumeIntegralInRange(1, 900));
    u.next_after = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 400));
    u.next_port = static_cast<Unkindness::NextPort>(input.ConsumeIntegralInRange(0, 2));
    return u;
}

hidsim::DeviceConfig bystander_config(BystanderKind kind, std::uint16_t release) {
    hidsim::DeviceConfig config;
    config.vendor_id = MIC_VENDOR_ID;
    config.product_id = MIC_PRODUCT_ID;
    config.release_number = release;
    switch (kind) {
        case BystanderKind::OtherProductsBootloader:
            // Its own application's IDs, which the bus never lists while it sits in its bootloader.
            config.vendor_id = static_cast<std::uint16_t>(MIC_VENDOR_ID ^ 0x5A5A);
            config.product_id = static_cast<std::uint16_t>(MIC_PRODUCT_ID ^ 0xA5A5);
            config.starts_as = hidsim::Personality::Bootloader;
            break;
        case BystanderKind::OtherMicrophone:
            config.starts_as = hidsim::Personality::Microphone;
            break;
        case BystanderKind::StuckMicrophone:
            config.starts_as = hidsim::Personality::Bootloader;
            break;
    }
    return config;
}

void check_untouched(int bystander) {
    check(hidsim::writes_to(hidsim::Personality::Microphone, bystander).empty() &&
              hidsim::writes_to(hidsim::Personality::Bootloader, bystander).empty(),
          "nothing is written to a bystander");
}

void check_success_read_from_ours(const MicDeviceInfo& info) {
    const auto handles = hidsim::open_handles();
    check(handles.size() == 1 && handles[0].personality == hidsim::Personality::Microphone && handles[0].device == 0,
          "a success holds our microphone, not a bystander");
    check(handles[0].alive, "a success holds a microphone that is still there");
    check(info.version.value == hidsim::current_release_number(0),
          "a success reports the version our microphone reports");
}

// The station after a healthy update: ours is unplugged and the next unit
// plugged in between two of the station's listings (no device notices), on
// ours' port, another, or none told. The next unit is found, updated, and
// nothing else is written. Listings no longer fail here: a failed listing
// hiding both the unplug and the plug-in leaves the two waits nothing to tell
// them by, which is no fault of theirs.
void run_station(FirmwareUpdater& updater, const Unkindness& unkind, hidsim::DeviceConfig next,
                 const std::vector<int>& bystanders) {
    hidsim::BusOptions bus = unkind.bus;
    bus.listing_failures.clear();
    bus.listing_failure_percent = 0;
    hidsim::set_bus_options(bus);
    next.release_number = 0x0104;
    next.starts_as = hidsim::Personality::Microphone;
    next.collections = unkind.collections;
    next.answers_last_piece = unkind.answers_last_piece;
    next.leaves_after_last_answer = unkind.stays_after_answering;
    switch (unkind.next_port) {
        case Unkindness::NextPort::OursPort:
            next.port = unkind.port == OursPort::NotTold ? "" : "usb-ours";
            break;
        case Unkindness::NextPort::Another:
            next.port = unkind.port == OursPort::NotTold ? "" : "usb-next";
            break;
        case Unkindness::NextPort::NotTold:
            next.port = "";
            break;
    }
    const int next_unit = hidsim::plug_in_another(next);
    hidsim::arrive_at({.after = std::chrono::hours(24)}, next_unit);
    const std::size_t ours_reports = hidsim::writes_to(hidsim::Personality::Microphone).size();

    hidsim::leave_at({.after = unkind.unplugged_after}, 0);
    hidsim::arrive_at({.after = unkind.unplugged_after + unkind.next_after}, next_unit);
    BusWaits waits(updater);
    BusWaitStop never_stopped(no_hid_change_watch(), updater.clock());
    waits.wait_for_departure(never_stopped);
    waits.wait_for_arrival(never_stopped);
    const auto arrived = waits.open_arrived_device();
    check(arrived.has_value() && std::holds_alternative<MicDeviceState::Connected>(arrived->value),
          "liveness: the station finds the unit swapped in");
    const auto result = updater.update_firmware();
    check(result.has_value() && result->version == FIRMWARE_IMAGE_VERSION,
          "liveness: the station updates the unit swapped in");
    for (const int bystander : bystanders) check_untouched(bystander);
    check(hidsim::writes_to(hidsim::Personality::Microphone).size() == ours_reports,
          "the station writes nothing to the unit unplugged");
    const auto flash = hidsim::flash(next_unit);
    check(std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin()),
          "the unit swapped in holds the image");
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
    // To see what the bus did for one input: ISP_FUZZ_TRACE=1 isp_update_fuzz INPUT.
    if (std::getenv("ISP_FUZZ_TRACE")) {
        hidsim::on_trace([](std::string_view line) {
            std::fprintf(stderr, "bus: %.*s\n", static_cast<int>(line.size()), line.data());
        });
    }

    hidsim::DeviceConfig config;
    config.vendor_id = MIC_VENDOR_ID;
    config.product_id = MIC_PRODUCT_ID;
    config.release_number = input.ConsumeIntegralInRange<std::uint16_t>(0x0100, 0x0110);
    config.starts_as = input.ConsumeBool() ? hidsim::Personality::Bootloader : hidsim::Personality::Microphone;
    config.reenumeration_delay = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 15'000));
    config.erase_time = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 3'000));
    config.mic_output_report_length = input.ConsumeIntegralInRange<std::size_t>(13, 65);
    config.mic_interface_count = input.ConsumeIntegralInRange(1, 3);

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

    // Read after what the input has said since before bystanders existed,
    // so earlier seeds still mean what they meant.
    config.latency.answer = std::chrono::microseconds(input.ConsumeIntegralInRange(0, 4'000));
    hidsim::plug_in(config);
    hidsim::set_device_error_text(consume_error_text(input));
    const MadeAnswers made_answers = consume_made_answers(input);
    std::set<int> answers_made;
    hidsim::on_answer([&](int device, int report, std::span<const std::uint8_t> answer) {
        const auto found = made_answers.find(report);
        if (device != 0 || found == made_answers.end()) return std::vector<std::vector<std::uint8_t>>{{answer.begin(), answer.end()}};
        answers_made.insert(report);
        return make_answer(found->second, answer);
    });

    struct Bystander {
        int device;
        Roaming roaming;
    };
    std::vector<Bystander> bystanders;
    bool bystanders_moved = false;
    bool bystander_arrives = false;
    const int bystander_count = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < bystander_count; ++i) {
        const auto kind = static_cast<BystanderKind>(
            input.ConsumeIntegralInRange(0, static_cast<int>(BystanderKind::StuckMicrophone)));
        auto bystander = bystander_config(kind, input.ConsumeIntegralInRange<std::uint16_t>(0x0100, 0x0110));
        // The search takes a microphone before a bootloader: with ours in its
        // bootloader at start, a microphone already there would be the one
        // the user chose. It arrives later instead.
        Roaming roaming = config.starts_as == hidsim::Personality::Bootloader && kind == BystanderKind::OtherMicrophone
                              ? Roaming::ArrivesLater
                              : Roaming::Free;
        // On a port of its own, or on one the system does not tell. One on
        // no known port that arrives while ours is off the bus (resetting)
        // could be ours for all anyone can tell, so such a bystander is on
        // the bench from the start, listed beside ours, and may only leave.
        if (roaming == Roaming::Free && input.ConsumeBool()) {
            bystander.port = "";
            roaming = Roaming::StaysOrLeaves;
        }
        // Listed after ours, so the start-up search, which keeps the first
        // entry, finds ours.
        const int device = hidsim::plug_in_another(bystander);
        const Move move = move_bystander(input, device, roaming);
        bystanders_moved |= move != Stays;
        bystander_arrives |= move == Arrives || move == ArrivesAndLeaves;
        // Once it has arrived, it may move freely in later updates, unless it is on no known port.
        if (roaming == Roaming::ArrivesLater) roaming = Roaming::Free;
        bystanders.push_back({device, roaming});
    }

    // Read after everything above, so earlier seeds still mean what they meant.
    Unkindness unkind = consume_unkindness(input);
    // Where ours' port is not told, any device arriving while ours is away
    // resetting could be ours for all anyone can tell: bystanders then are
    // on the bench from the start and may only leave.
    if (unkind.port == OursPort::NotTold) {
        if (bystander_arrives) unkind.port = OursPort::Told;
        for (auto& bystander : bystanders) bystander.roaming = Roaming::StaysOrLeaves;
    }
    hidsim::set_bus_options(unkind.bus);
    hidsim::reconfigure([&](hidsim::DeviceConfig& ours) {
        ours.port = unkind.port == OursPort::NotTold ? "" : "usb-ours";
        if (unkind.port == OursPort::OtherPerPersonality) ours.bootloader_port = "usb-elsewhere";
        ours.collections = unkind.collections;
        ours.answers_last_piece = unkind.answers_last_piece;
        ours.leaves_after_last_answer = unkind.stays_after_answering;
    });
    if (unkind.last_piece_wrong_checksum) hidsim::inject({.kind = hidsim::FaultKind::LastPieceWrongChecksum});
    // What must then succeed: nothing but the bus's own unkindness in the way.
    const bool healthy = faults.empty() && !unkind.last_piece_wrong_checksum && made_answers.empty() &&
                         !bystanders_moved && unkind.port != OursPort::OtherPerPersonality &&
                         config.reenumeration_delay <= std::chrono::milliseconds(8'000);
    // A wrong checksum the host can hear: nothing else in the way of it.
    const bool wrong_last_heard = faults.empty() && unkind.last_piece_wrong_checksum && made_answers.empty() &&
                                  (!unkind.bus.hangup_loses_input || unkind.stays_after_answering > config.latency.answer);

    VirtualClock clock;
    DroppingSink sink;
    {
        auto updater = FirmwareUpdater::create(sink, clock);
        if (!updater) {
            check(hidsim::open_handle_count() == 0, "no handle without an updater");
            check(!hidsim::library_initialised(), "hidapi shut down when the updater cannot start");
            return 0;
        }
        // As the worker's start-up search: a bootloader only when no microphone
        // is listed (one that cannot be opened is an error, not a reason to
        // take whatever bootloader is there).
        if (const auto mic = updater->find_mic_device(); !mic && mic.error().is<UpdaterError::NoMicDevice>()) {
            (void)updater->find_isp_device();
        }
        check_handles(*updater);

        check(!healthy || updater->has_mic_device() || updater->has_isp_device(), "liveness: ours is found at start");
        bool moved_since = false;
        for (int u = 0; u < updates; ++u) {
            if (u > 0) {
                for (const auto& bystander : bystanders) {
                    moved_since |= move_bystander(input, bystander.device, bystander.roaming) != Stays;
                }
            }
            const std::size_t reports_before = hidsim::writes_to(hidsim::Personality::Bootloader).size();
            const auto result = updater->update_firmware();
            check_handles(*updater);
            for (const auto& bystander : bystanders) check_untouched(bystander.device);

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
                const bool a_lie_covers_a_flash_fault =
                    std::any_of(answers_made.begin(), answers_made.end(),
                                [&](int report) { return flash_fault_covers(faults, report); });
                check(flash_holds_image() || flash_fault_covers(faults, last_piece) || a_lie_covers_a_flash_fault,
                      "a reported success leaves the image in flash");
                check_success_read_from_ours(*result);
            }
            if (healthy && !moved_since) {
                check(result.has_value(), "liveness: a healthy update succeeds");
                check(result && result->version == FIRMWARE_IMAGE_VERSION, "liveness: it returns the carried version");
            }
            if (wrong_last_heard && reports.size() - reports_before == static_cast<std::size_t>(isp_reports::PER_UPDATE)) {
                check(!result && result.error().is<UpdaterError::IncorrectCommandResponseChecksum>(),
                      "a wrong checksum heard on the last piece fails the update");
            }
        }
        if (healthy && !moved_since && unkind.station) {
            std::vector<int> devices;
            for (const auto& bystander : bystanders) devices.push_back(bystander.device);
            run_station(*updater, unkind, config, devices);
        }
    }
    check(hidsim::open_handle_count() == 0, "no handle outlives the updater");
    check(!hidsim::library_initialised(), "hidapi is shut down once the updater is gone");
    return 0;
}
