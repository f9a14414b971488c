// The fault campaign: every fault the simulated bus can inject, at positions
// spread over the whole transfer, each run through the worker and the window's
// state as in the program, then a fresh start against the same device (the
// user starting the program again a minute later, when the fault has passed). A run counts as a mismatch
// when the outcome, the status line, the log or the handles are not what the
// fault should give; the device is stranded when the fresh start cannot find
// it or cannot update it.
//
// Positions are report numbers to the bootloader: 0 connect, 1 sync, 2 the
// first piece (the APROM command), 3..504 the continuation pieces, 504 the
// last piece, which is never answered. Besides fixed positions, a few are
// drawn from a seeded generator (FAULT_CAMPAIGN_SEED to replay another draw).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firmware_updater/firmware_image.h"
#include "hidsim.h"
#include "logging.h"
#include "sim_microphone.h"
#include "ui/app_core/status_text.h"
#include "worker_session.h"

namespace {

using hidsim::Fault;
using hidsim::FaultKind;
using hidsim::Personality;
using namespace std::chrono_literals;

constexpr int CONNECT = 0;
constexpr int SYNC = 1;
constexpr int FIRST_PIECE = 2;
constexpr int FIRST_CONTINUATION = 3;
constexpr int LAST_ANSWERED_PIECE = 503;
constexpr int LAST_PIECE = 504;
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
    std::function<void()> arrange;  // plugs the microphone in and injects the fault
    Expected expected;
    // The device went away (unplugged, or never came back): the user plugs it
    // in again before the fresh start.
    bool replugged = false;
    // Reported as a success with a wrong flash: the fault hits the last
    // piece, which the bootloader never answers, so no host can see it.
    bool undetectable = false;
};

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
    return FaultRun{kind_name, position_name(at),
               [=] {
                   plug_in_microphone();
                   hidsim::inject({.kind = kind, .target = Personality::Bootloader, .at = at, .times = times});
               },
               std::move(expected)};
}

FaultRun at_jump_report(FaultKind kind, const char* kind_name, Expected expected) {
    return FaultRun{kind_name, "jump report",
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
        runs.push_back(FaultRun{"bootloader slow to appear", fmt::format("{} ms", delay.count()),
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
                           [target] {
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
        runs.push_back(FaultRun{"open failure", c.where,
                           [c] {
                               plug_in_microphone();
                               hidsim::inject({.kind = FaultKind::OpenFailure, .target = c.target, .at = c.at,
                                               .times = c.times});
                           },
                           c.expected});
    }
    runs.push_back(FaultRun{"hid_init failure", "at start",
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

struct Tally {
    int runs = 0;
    int recovered = 0;
    int mismatches = 0;
    int stranded = 0;
    int undetectable = 0;
};

class FaultCampaign : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_.installed());
        log_.new_text();
    }
    void TearDown() override { hidsim::reset(); }

    // One session of the program; mismatches go to `problems`.
    void run_session(bool allow_downgrade, bool expect_update, std::vector<std::string>& problems,
                     std::string& outcome, std::optional<std::string>& status, bool& found_device) {
        WorkerSession session(allow_downgrade, clock_);
        if (!session.handle_start_up()) problems.push_back("no start-up report");
        const MicDeviceState device = session.state().mic_device_state;
        found_device = device.is<MicDeviceState::Connected>() || device.is<MicDeviceState::ConnectedIsp>();
        if (found_device && expect_update) {
            if (!can_update(session.state())) problems.push_back("the Update button is not offered");
            if (!session.update()) problems.push_back("no outcome of the update");
        }
        outcome = outcome_of(session.handled());
        status = status_text(session.state());
        session.close_and_join();

        if (hidsim::open_handle_count() != 0) problems.push_back("handles left open after the worker ended");
        if (hidsim::library_initialised()) problems.push_back("the HID library left initialised");
        const std::string logged = log_.new_text();
        if (std::string broken = broken_records(logged); !broken.empty()) problems.push_back(broken);
        const std::string outcome_record =
            outcome.starts_with("error ") ? "ERROR UPDATER_ERROR_RESPONSE: " + outcome.substr(6)
            : outcome.starts_with("complete ") ? "INFO FIRMWARE_UPDATE_COMPLETE: " + outcome.substr(9)
                                               : "";
        if (!outcome_record.empty() && logged.find(outcome_record + "\r\n") == std::string::npos) {
            problems.push_back("the outcome is not in the log: " + outcome_record);
        }
    }

    LogFile log_;
    VirtualClock clock_;
};

TEST_F(FaultCampaign, EveryFaultEndsAsItShouldAndLeavesTheDeviceUpdatable) {
    const std::uint32_t seed = campaign_seed();
    std::map<std::string, Tally> table;
    std::vector<std::string> kinds_in_order;
    std::vector<std::string> findings;

    for (const FaultRun& run : campaign(seed)) {
        hidsim::reset();
        hidsim::use_virtual_time();
        run.arrange();
        if (!table.contains(run.kind)) kinds_in_order.push_back(run.kind);
        Tally& tally = table[run.kind];
        ++tally.runs;

        std::vector<std::string> problems;
        std::string outcome;
        std::optional<std::string> status;
        bool found = false;
        run_session(false, true, problems, outcome, status, found);
        if (!outcome_matches(run.expected.outcome, outcome)) {
            problems.push_back(fmt::format("outcome {}, expected {}", outcome, run.expected.outcome));
        }
        if (status != run.expected.status) {
            problems.push_back(fmt::format("status {:?}, expected {:?}", status.value_or("(none)"), run.expected.status));
        }
        if (outcome == COMPLETE && !flash_holds_image()) {
            if (run.undetectable) {
                ++tally.undetectable;
            } else {
                problems.push_back("reported complete, but the flash does not hold the image");
            }
        } else if (run.undetectable) {
            problems.push_back("the fault did not reach the flash");
        }
        if (!problems.empty()) ++tally.mismatches;

        // The user starts the program again a minute later, with the device
        // plugged in again if it had gone away.
        hidsim::clear_faults();
        hidsim::set_reenumeration_delay(hidsim::DeviceConfig{}.reenumeration_delay);
        if (run.replugged) hidsim::replug();
        hidsim::advance(60s);
        std::vector<std::string> fresh_problems;
        std::string fresh_outcome;
        std::optional<std::string> fresh_status;
        run_session(true, true, fresh_problems, fresh_outcome, fresh_status, found);
        const bool recovered = found && fresh_problems.empty() && fresh_outcome == COMPLETE && flash_holds_image() &&
                               hidsim::current_release_number() == 0x0107;
        if (recovered) {
            ++tally.recovered;
        } else {
            ++tally.stranded;
            fresh_problems.push_back(fmt::format("fresh start: device {}, outcome {}", found ? "found" : "not found",
                                                 fresh_outcome));
        }
        for (const auto& p : problems) findings.push_back(fmt::format("{} at {}: {}", run.kind, run.where, p));
        for (const auto& p : fresh_problems) findings.push_back(fmt::format("{} at {}: {}", run.kind, run.where, p));
    }

    std::string report = fmt::format("Fault campaign, seed {} (FAULT_CAMPAIGN_SEED)\n", seed);
    report += fmt::format("{:<28} {:>5} {:>10} {:>11} {:>9} {:>13}\n", "fault kind", "runs", "recovered", "mismatches",
                          "stranded", "undetectable");
    Tally total;
    for (const auto& kind : kinds_in_order) {
        const Tally& t = table[kind];
        report += fmt::format("{:<28} {:>5} {:>10} {:>11} {:>9} {:>13}\n", kind, t.runs, t.recovered, t.mismatches,
                              t.stranded, t.undetectable);
        total.runs += t.runs;
        total.recovered += t.recovered;
        total.mismatches += t.mismatches;
        total.stranded += t.stranded;
        total.undetectable += t.undetectable;
    }
    report += fmt::format("{:<28} {:>5} {:>10} {:>11} {:>9} {:>13}\n", "total", total.runs, total.recovered,
                          total.mismatches, total.stranded, total.undetectable);
    std::fputs(report.c_str(), stdout);
    for (const auto& finding : findings) ADD_FAILURE() << finding;
    EXPECT_EQ(total.mismatches, 0);
    EXPECT_EQ(total.stranded, 0);
}

}  // namespace
