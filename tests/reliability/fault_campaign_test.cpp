// The fault campaign: every fault the simulated bus can inject, at positions
// spread over the whole transfer, each run through the worker and the window's
// state as in the program, then a fresh start against the same device (the
// user starting the program again a minute later, when the fault has passed).
// One test case per fault and position (--gtest_filter picks one), each with
// its own log file. A run is a mismatch when the outcome, the status line, the
// log or the handles are not what the fault should give; the device is
// stranded when the fresh start cannot find it or cannot update it.
//
// Positions are report numbers to the bootloader (isp_reports: connect, sync,
// the first piece with the APROM command, the continuation pieces, the last
// piece, which is never answered), counted from the carried image. Besides
// fixed positions, a few are drawn from a seeded generator
// (FAULT_CAMPAIGN_SEED to replay another draw).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <optional>
#include <cctype>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "firmware_updater/firmware_image.h"
#include "hidsim.h"
#include "program_log/logging.h"
#include "sim_microphone.h"
#include "ui/app_core/status_text.h"
#include "worker_harness.h"

namespace {

using hidsim::Fault;
using hidsim::FaultKind;
using hidsim::Personality;
using namespace std::chrono_literals;

using isp_reports::CONNECT;
using isp_reports::FIRST_CONTINUATION;
using isp_reports::FIRST_PIECE;
using isp_reports::LAST_ANSWERED_PIECE;
using isp_reports::LAST_PIECE;
using isp_reports::SYNC;
constexpr std::uint32_t DEFAULT_SEED = 20261215;

const std::string COMMUNICATION = "Error: Failed to update firmware. Failed to communicate with the device.";
const std::string CRITICAL = "Failed to update due to a critical error.";
const std::string START_FAILED = "Error: Firmware update failed. Failed to start device.";
const std::string SUCCESS = "Success: Microphone firmware updated to version v1.07";
const std::string COMPLETE = "complete FirmwareVersion(263)";
const std::string WRONG_CHECKSUM = "error IncorrectCommandResponseChecksum(";  // then the two checksums
const std::string WRONG_PACKET = "error IncorrectCommandPacketNumber";

std::string hid_error_text(const char* message) { return fmt::format("error HidApi(Message({:?}))", message); }
const std::string REJECTED = hid_error_text("The device does not recognize the command.");
const std::string NOT_CONNECTED = hid_error_text("The device is not connected.");
const std::string READ_ABORTED = hid_error_text(
    "The I/O operation has been aborted because of either a thread exit or an application request.");

struct Expected {
    std::string outcome;  // "complete ..." or "error <debug text>"; a trailing "(" matches any payload
    std::string status;
};

struct FaultRun {
    std::string kind;
    std::string where;
    std::optional<FaultKind> fault;  // none: the device itself is slow
    std::function<void()> arrange;  // plugs the microphone in and injects the fault
    Expected expected;
    // The device went away (unplugged, or never came back): the user plugs it
    // in again before the fresh start.
    bool replugged = false;
    // Reported as a success with a wrong flash: the fault hits the last
    // piece, which the bootloader never answers, so no host can see it.
    bool undetectable = false;
};

// GoogleTest names the case; this says it in words when one fails.
void PrintTo(const FaultRun& run, std::ostream* out) { *out << run.kind << " at " << run.where; }

void plug_in_microphone() { hidsim::plug_in(microphone_at(0x0104)); }

std::string position_name(int at) {
    switch (at) {
        case CONNECT: return "connect";
        case SYNC: return "sync";
        case FIRST_PIECE: return "first piece";
        case LAST_PIECE: return "last piece";
        default: return fmt::format("piece {}", at - FIRST_PIECE);
    }
}

std::uint32_t campaign_seed() {
    const char* text = std::getenv("FAULT_CAMPAIGN_SEED");
    return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : DEFAULT_SEED;
}

// Connect, sync, the first and the last pieces and their neighbours, and a
// few drawn from the middle of the transfer.
std::vector<int> bootloader_positions(std::uint32_t seed) {
    std::vector<int> positions{CONNECT, SYNC, FIRST_PIECE, FIRST_CONTINUATION, LAST_ANSWERED_PIECE, LAST_PIECE};
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> middle(FIRST_CONTINUATION + 1, LAST_ANSWERED_PIECE - 1);
    for (int i = 0; i < 3; ++i) positions.push_back(middle(generator));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

FaultRun at_bootloader(FaultKind kind, const char* kind_name, int at, Expected expected, int times = 1) {
    return FaultRun{kind_name, position_name(at), kind,
               [=] {
                   plug_in_microphone();
                   hidsim::inject({.kind = kind, .target = Personality::Bootloader, .at = at, .times = times});
               },
               std::move(expected)};
}

FaultRun at_jump_report(FaultKind kind, const char* kind_name, Expected expected) {
    return FaultRun{kind_name, "jump report", kind,
               [=] {
                   plug_in_microphone();
                   hidsim::inject({.kind = kind, .target = Personality::Microphone, .at = 0});
               },
               std::move(expected)};
}

std::vector<FaultRun> campaign(std::uint32_t seed) {
    const std::vector<int> positions = bootloader_positions(seed);
    const Expected success{COMPLETE, SUCCESS};
    const Expected no_bootloader{"error NoIspDevice", CRITICAL};
    const Expected no_microphone{"error NoMicDevice", START_FAILED};
    std::vector<FaultRun> runs;

    for (int at : positions) {
        const bool last = at == LAST_PIECE;
        const bool data = at >= FIRST_PIECE;
        // The last piece is written without waiting for an answer: faults in
        // the answer cannot touch it; one that stops the write leaves the
        // bootloader waiting and the microphone never comes back.
        runs.push_back(at_bootloader(FaultKind::NoAnswer, "no answer", at,
                                     last ? no_microphone : Expected{WRONG_PACKET, COMMUNICATION}));
        runs.push_back(at_bootloader(FaultKind::WrongChecksum, "wrong checksum", at,
                                     last ? success : Expected{WRONG_CHECKSUM, COMMUNICATION}));
        runs.push_back(at_bootloader(FaultKind::StaleReport, "stale report (1 old)", at, success, 1));
        // Four old answers still leave the fifth and last read for the right one.
        runs.push_back(at_bootloader(FaultKind::StaleReport, "stale report (4 old)", at, success, 4));
        runs.push_back(at_bootloader(FaultKind::StaleReport, "stale report (5 old)", at,
                                     last ? success : Expected{WRONG_PACKET, COMMUNICATION}, 5));
        runs.push_back(at_bootloader(FaultKind::WrongPacketNumber, "wrong packet number", at,
                                     last ? success : Expected{WRONG_PACKET, COMMUNICATION}));
        FaultRun flash = at_bootloader(FaultKind::FlashWriteFailure, "flash write failure", at,
                                  !data || last ? success : Expected{WRONG_CHECKSUM, COMMUNICATION});
        flash.undetectable = last;
        runs.push_back(std::move(flash));
        runs.push_back(at_bootloader(FaultKind::WriteError, "write error", at, {REJECTED, CRITICAL}));
        runs.push_back(at_bootloader(FaultKind::ShortWrite, "short write count", at,
                                     {"error IncorrectCommandWriteSize", COMMUNICATION}));
        runs.push_back(at_bootloader(FaultKind::ReadError, "read error", at,
                                     last ? success : Expected{READ_ABORTED, CRITICAL}));
        FaultRun unplug = at_bootloader(FaultKind::Unplug, "unplug mid-transfer", at,
                                   last ? no_microphone : Expected{NOT_CONNECTED, CRITICAL});
        unplug.replugged = true;
        runs.push_back(std::move(unplug));
    }

    // The jump report: the microphone pads it and the count says nothing, but
    // a report it does not act on leaves no bootloader to find.
    runs.push_back(at_jump_report(FaultKind::NoAnswer, "no answer", no_bootloader));
    runs.push_back(at_jump_report(FaultKind::WriteError, "write error",
                                  {"error JumpToBootloader(Message(\"The device does not recognize the command.\"))",
                                   CRITICAL}));
    runs.push_back(at_jump_report(FaultKind::ShortWrite, "short write count", no_bootloader));
    runs.push_back(at_jump_report(FaultKind::ReadError, "read error", success));
    FaultRun unplug_at_jump = at_jump_report(FaultKind::Unplug, "unplug mid-transfer", no_bootloader);
    unplug_at_jump.replugged = true;
    runs.push_back(std::move(unplug_at_jump));

    // Re-enumeration: up to 10 s after the pause began is still in time.
    for (auto delay : {1200ms, 9750ms, 10000ms, 10250ms, 60000ms}) {
        runs.push_back(FaultRun{"bootloader slow to appear", fmt::format("{} ms", delay.count()), std::nullopt,
                           [delay] {
                               auto config = microphone_at(0x0104);
                               config.reenumeration_delay = delay;
                               hidsim::plug_in(config);
                           },
                           delay <= 10s ? success : no_bootloader});
    }
    for (auto target : {Personality::Bootloader, Personality::Microphone}) {
        const bool mic = target == Personality::Microphone;
        runs.push_back(FaultRun{mic ? "microphone never returns" : "bootloader never appears", "after its reset",
                           FaultKind::NeverReturns, [target] {
                               plug_in_microphone();
                               hidsim::inject({.kind = FaultKind::NeverReturns, .target = target});
                           },
                           mic ? no_microphone : no_bootloader, true});
    }

    // Open attempts: the microphone's first is at start, its second after the
    // update; the bootloader's first after the jump. One refusal is retried
    // away; refusals for longer than the re-enumeration bound are reported.
    const Expected refused{"error HidApi(OpenDevice)", CRITICAL};
    struct OpenCase {
        Personality target;
        int at;
        int times;
        const char* where;
        Expected expected;
    };
    // More refusals than the bound leaves room for retries, at any poll interval.
    constexpr int FOR_GOOD = 1'000'000;
    for (const OpenCase& c : std::vector<OpenCase>{
             {Personality::Microphone, 0, 1, "microphone at start", refused},
             {Personality::Microphone, 1, 1, "microphone after the update, once", success},
             {Personality::Microphone, 1, FOR_GOOD, "microphone after the update, for good", refused},
             {Personality::Bootloader, 0, 1, "bootloader after the jump, once", success},
             {Personality::Bootloader, 0, FOR_GOOD, "bootloader after the jump, for good", refused},
         }) {
        runs.push_back(FaultRun{"open failure", c.where, FaultKind::OpenFailure,
                           [c] {
                               plug_in_microphone();
                               hidsim::inject({.kind = FaultKind::OpenFailure, .target = c.target, .at = c.at,
                                               .times = c.times});
                           },
                           c.expected});
    }
    runs.push_back(FaultRun{"hid_init failure", "at start", FaultKind::InitFailure,
                       [] {
                           plug_in_microphone();
                           hidsim::inject({.kind = FaultKind::InitFailure});
                       },
                       {"error HidApi(Initialization)", CRITICAL}});
    return runs;
}

// --- Checks ----------------------------------------------------------------

std::string outcome_of(const std::vector<AppMessage>& handled) {
    for (auto it = handled.rbegin(); it != handled.rend(); ++it) {
        if (it->name == message_names::FIRMWARE_UPDATE_COMPLETE) return "complete " + payload_text(it->payload);
        if (it->name == message_names::UPDATER_ERROR_RESPONSE) return "error " + payload_text(it->payload);
    }
    return "none";
}

bool outcome_matches(const std::string& expected, const std::string& actual) {
    if (expected.ends_with('(')) return actual.starts_with(expected) && actual.ends_with(')');
    return actual == expected;
}

bool flash_holds_image() {
    const auto flash = hidsim::flash();
    return flash.size() >= FIRMWARE_IMAGE.size() && std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

// The program's log file, written through the program's own logger.
class LogFile {
public:
    LogFile() {
        directory_ = std::filesystem::temp_directory_path() /
                     fmt::format("fault-campaign-{:08x}", std::random_device{}());
        installed_ = !install_log_file(directory_).has_value();
    }
    ~LogFile() {
        // The next case installs a log file of its own under the same name.
        spdlog::drop(LOGGER_NAME);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    bool installed() const { return installed_; }
    // What was appended since the last call.
    std::string new_text() {
        std::ifstream in(directory_ / LOG_FILE_NAME, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string added = all.substr(std::min(read_, all.size()));
        read_ = all.size();
        return added;
    }

private:
    std::filesystem::path directory_;
    bool installed_ = false;
    std::size_t read_ = 0;
};

// Whole records only: every line has the record layout and ends in CR LF;
// returns what is wrong, or nothing.
std::string broken_records(const std::string& text) {
    static const std::regex record(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC - (ERROR|WARN|INFO) [^\r\n]*)");
    if (!text.empty() && !text.ends_with("\r\n")) return "the log does not end in a whole line";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with('\r') || !std::regex_match(line.substr(0, line.size() - 1), record)) {
            return "not a whole record: " + line;
        }
    }
    return {};
}

// What one session of the program showed.
struct Session {
    std::vector<std::string> problems;
    std::string outcome;
    std::optional<std::string> status;
    bool found_device = false;
};

// The table printed once the whole campaign has run (the binary on its own;
// CTest runs each case in a process of its own).
struct Tally {
    int runs = 0;
    int recovered = 0;
    int mismatches = 0;
    int stranded = 0;
    int undetectable = 0;
};

class CampaignTable : public ::testing::Environment {
public:
    static Tally& row(const std::string& kind) {
        auto& rows = instance->rows_;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == kind; });
        if (it == rows.end()) it = rows.insert(rows.end(), {kind, Tally{}});
        return it->second;
    }
    void TearDown() override {
        if (rows_.empty()) return;
        std::string report = fmt::format("Fault campaign, seed {} (FAULT_CAMPAIGN_SEED)\n", campaign_seed());
        report += line("fault kind", "runs", "recovered", "mismatches", "stranded", "undetectable");
        Tally total;
        for (const auto& [kind, t] : rows_) {
            report += line(kind, t.runs, t.recovered, t.mismatches, t.stranded, t.undetectable);
            total.runs += t.runs;
            total.recovered += t.recovered;
            total.mismatches += t.mismatches;
            total.stranded += t.stranded;
            total.undetectable += t.undetectable;
        }
        report += line("total", total.runs, total.recovered, total.mismatches, total.stranded, total.undetectable);
        std::fputs(report.c_str(), stdout);
    }
    static CampaignTable* const instance;

private:
    template <class... Cells>
    static std::string line(const std::string& kind, const Cells&... cells) {
        return fmt::format("{:<28} {:>5} {:>10} {:>11} {:>9} {:>13}\n", kind, cells...);
    }
    std::vector<std::pair<std::string, Tally>> rows_;
};

CampaignTable* const CampaignTable::instance =
    static_cast<CampaignTable*>(::testing::AddGlobalTestEnvironment(new CampaignTable));

// "stale report (1 old)" at "piece 97" -> StaleReport1Old_Piece97
std::string case_name(const FaultRun& run) {
    auto words = [](const std::string& text) {
        std::string name;
        bool word_start = true;
        for (char c : text) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                word_start = true;
                continue;
            }
            name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        }
        return name;
    };
    return words(run.kind) + "_" + words(run.where);
}

class FaultCampaign : public ::testing::TestWithParam<FaultRun> {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_.installed());
        log_.new_text();
        hidsim::reset();
        hidsim::use_virtual_time();
    }
    void TearDown() override { hidsim::reset(); }

    // One session of the program, the Update button pressed once the device is found.
    Session run_session(bool allow_downgrade) {
        Session seen;
        WorkerSession session(WorkerSystem{clock_}, allow_downgrade);
        if (!session.handle_start_up()) seen.problems.push_back("no start-up report");
        const MicDeviceState device = session.state().mic_device_state;
        seen.found_device = device.is<MicDeviceState::Connected>() || device.is<MicDeviceState::ConnectedIsp>();
        if (seen.found_device) {
            if (!can_update(session.state())) seen.problems.push_back("the Update button is not offered");
            if (!session.update()) seen.problems.push_back("no outcome of the update");
        }
        seen.outcome = outcome_of(session.handled());
        seen.status = status_text(session.state());
        session.close_and_join();

        if (hidsim::open_handle_count() != 0) seen.problems.push_back("handles left open after the worker ended");
        if (hidsim::library_initialised()) seen.problems.push_back("the HID library left initialised");
        const std::string logged = log_.new_text();
        if (std::string broken = broken_records(logged); !broken.empty()) seen.problems.push_back(broken);
        const std::string outcome_record =
            seen.outcome.starts_with("error ") ? "ERROR UPDATER_ERROR_RESPONSE: " + seen.outcome.substr(6)
            : seen.outcome.starts_with("complete ") ? "INFO FIRMWARE_UPDATE_COMPLETE: " + seen.outcome.substr(9)
                                                    : "";
        if (!outcome_record.empty() && logged.find(outcome_record + "\r\n") == std::string::npos) {
            seen.problems.push_back("the outcome is not in the log: " + outcome_record);
        }
        return seen;
    }

    LogFile log_;
    VirtualClock clock_;
};

TEST_P(FaultCampaign, EndsAsItShouldAndLeavesTheDeviceUpdatable) {
    const FaultRun& run = GetParam();
    Tally& tally = CampaignTable::row(run.kind);
    ++tally.runs;
    run.arrange();

    Session first = run_session(false);
    if (!outcome_matches(run.expected.outcome, first.outcome)) {
        first.problems.push_back(fmt::format("outcome {}, expected {}", first.outcome, run.expected.outcome));
    }
    if (first.status != run.expected.status) {
        first.problems.push_back(
            fmt::format("status {:?}, expected {:?}", first.status.value_or("(none)"), run.expected.status));
    }
    if (first.outcome == COMPLETE && !flash_holds_image()) {
        if (run.undetectable) {
            ++tally.undetectable;
        } else {
            first.problems.push_back("reported complete, but the flash does not hold the image");
        }
    } else if (run.undetectable) {
        first.problems.push_back("the fault did not reach the flash");
    }
    if (!first.problems.empty()) ++tally.mismatches;
    for (const auto& p : first.problems) ADD_FAILURE() << p;

    // The user starts the program again a minute later, with the device
    // plugged in again if it had gone away.
    hidsim::clear_faults();
    hidsim::set_reenumeration_delay(hidsim::DeviceConfig{}.reenumeration_delay);
    if (run.replugged) hidsim::replug();
    hidsim::advance(60s);
    Session fresh = run_session(true);
    if (fresh.outcome != COMPLETE) fresh.problems.push_back("outcome " + fresh.outcome);
    if (fresh.status != SUCCESS) fresh.problems.push_back(fmt::format("status {:?}", fresh.status.value_or("(none)")));
    if (!flash_holds_image()) fresh.problems.push_back("the flash does not hold the image");
    if (hidsim::current_release_number() != 0x0107) fresh.problems.push_back("the microphone is not at v1.07");
    if (fresh.found_device && fresh.problems.empty()) {
        ++tally.recovered;
    } else {
        ++tally.stranded;
        if (!fresh.found_device) fresh.problems.push_back("the device is not found");
    }
    for (const auto& p : fresh.problems) ADD_FAILURE() << "fresh start: " << p;
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultCampaign, ::testing::ValuesIn(campaign(campaign_seed())),
                         [](const ::testing::TestParamInfo<FaultRun>& info) { return case_name(info.param); });

// What the campaign must hold, whatever the seed: every kind of fault the bus
// can inject, on the bootloader at every fixed position, and names that tell
// the cases apart (GoogleTest would refuse two alike).
TEST(FaultCampaignPlan, CoversEveryFaultKindAndEveryFixedPosition) {
    const std::vector<FaultRun> runs = campaign(campaign_seed());
    ASSERT_FALSE(runs.empty());
    for (int kind = 0; kind <= static_cast<int>(FaultKind::InitFailure); ++kind) {
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const FaultRun& r) {
            return r.fault == static_cast<FaultKind>(kind);
        })) << "no run injects fault kind " << kind;
    }
    for (int at : {CONNECT, SYNC, FIRST_PIECE, FIRST_CONTINUATION, LAST_ANSWERED_PIECE, LAST_PIECE}) {
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const FaultRun& r) {
            return r.fault == FaultKind::FlashWriteFailure && r.where == position_name(at);
        })) << "no run at " << position_name(at);
    }
}

}  // namespace
