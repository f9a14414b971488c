#include "ui/app_core/updater_worker.h"

#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "build_config.h"

#include "bus_waits/bus_waits.h"
#include "firmware_updater/firmware_updater.h"
#include "hidsim.h"
#include "log_capture.h"
#include "recording_sink.h"
#include "sim_microphone.h"
#include "worker_harness.h"

#ifndef _WIN32
#include "unwritable_standard_error.h"
#endif

namespace {

using hidsim::FaultKind;
using hidsim::Personality;
using namespace std::chrono_literals;

// The messages as the window receives them, one line each, with every run of
// progress messages folded into one line: "progress x502 0..100".
std::vector<std::string> outline(const std::vector<AppMessage>& messages) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < messages.size();) {
        if (messages[i].name != message_names::FIRMWARE_UPDATE_PROGRESS) {
            lines.push_back(messages[i].name + " " + payload_text(messages[i].payload));
            ++i;
            continue;
        }
        std::size_t end = i;
        bool ascending = true;
        std::uint32_t previous = 0;
        for (; end < messages.size() && messages[end].name == message_names::FIRMWARE_UPDATE_PROGRESS; ++end) {
            const std::uint32_t value = std::get<ProgressPercentage>(messages[end].payload).value;
            ascending = ascending && value >= previous;
            previous = value;
        }
        lines.push_back(fmt::format("progress x{} {}..{}{}", end - i,
                                    std::get<ProgressPercentage>(messages[i].payload).value, previous,
                                    ascending ? "" : " out of order"));
        i = end;
    }
    return lines;
}

// How long a worker that should end is given before the test counts it as hung.
constexpr auto WORKER_END_BOUND = 30s;

// The worker on a thread of its own, owning everything it uses. Leaving the
// scope (a failing ASSERT included) waits a bounded time for it to end: a
// hung worker fails the test and is left behind, instead of blocking the
// test binary for ever or killing it with a joinable thread.
class WorkerThread {
public:
    WorkerThread(std::shared_ptr<MessageRecord> record, UpdateRequestReceiver receiver) {
        std::promise<void> ended;
        ended_ = ended.get_future();
        thread_ = std::thread([record = std::move(record), receiver = std::move(receiver), clock = clock_,
                               ended = std::move(ended)]() mutable {
            run_updater_worker(std::make_unique<RecordingSink>(record), std::move(receiver), {*clock});
            ended.set_value();
        });
    }
    ~WorkerThread() {
        if (ended_within(WORKER_END_BOUND)) {
            thread_.join();
        } else {
            ADD_FAILURE() << "the worker did not end within " << WORKER_END_BOUND.count() << " s";
            thread_.detach();
        }
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool ended_within(std::chrono::seconds bound) {
        return ended_.wait_for(bound) == std::future_status::ready;
    }

private:
    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    std::future<void> ended_;
    std::thread thread_;
};

const std::string VERSION_LINE = "firmware_updater_version FirmwareVersion(263)";
const std::string CONNECTED_104 = "mic_device_state Connected(MicDeviceInfo { version: FirmwareVersion(260) })";
const std::string FULL_PROGRESS = "progress x502 0..100";
const std::string COMPLETE_107 = "firmware_update_complete FirmwareVersion(263)";

class UpdaterWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidsim::reset();
        hidsim::use_virtual_time();
    }
    void TearDown() override { hidsim::reset(); }

    // Queues the requests, closes the channel and runs the worker on this
    // thread: it serves every queued request, then ends.
    void run_worker_with_queued_requests(int requests) { serve_queued_updates(record, requests, WorkerSystem{clock}); }
    void run_worker_with_queued_requests(const std::vector<WorkerRequest>& requests, HidChangeWatch& changes) {
        WorkerSystem system{clock};
        system.hid_changes = [&changes]() -> HidChangeWatch& { return changes; };
        serve_queued_requests(record, requests, system);
    }

    std::vector<std::string> received() { return outline(record->snapshot()); }

    // The one record a worker writes in the end: the closed channel.
    void expect_ended_on_the_closed_channel() {
        EXPECT_EQ(log.records(),
                  (std::vector<LogRecord>{{spdlog::level::warn, "Channel receiver error: Disconnected"}}));
    }

    LogCapture log;
    VirtualClock clock;
    std::shared_ptr<MessageRecord> record = std::make_shared<MessageRecord>();
};

struct StartCase {
    const char* description;
    void (*set_up_bus)();
    std::vector<std::string> expected;
    const char* refused_path;  // the device whose open is refused, or none
};

#ifndef _WIN32
// What the log says when the system refuses to open a device.
LogRecord permission_denied_record(const std::string& path) {
    return {spdlog::level::err,
            "Permission denied opening " + path + ". The udev rule " + build_config::UDEV_RULE_PATH +
                " gives the logged-in user access to the microphone and its bootloader; install it (the package "
                "does), then unplug and replug the microphone."};
}
#endif

TEST_F(UpdaterWorkerTest, AtStartReportsTheImageVersionAndWhatItFinds) {
    const std::vector<StartCase> cases = {
        {"microphone present and opened", [] { hidsim::plug_in(microphone_at(0x0104)); },
         {VERSION_LINE, CONNECTED_104}, nullptr},
        {"microphone listed twice", [] {
             auto config = microphone_at(0x0200);
             config.mic_interface_count = 2;
             hidsim::plug_in(config);
         },
         {VERSION_LINE, "mic_device_state Connected(MicDeviceInfo { version: FirmwareVersion(512) })"}, nullptr},
        {"only the bootloader, opened", [] { hidsim::plug_in(bootloader_only()); },
         {VERSION_LINE, "mic_device_state ConnectedIsp"}, nullptr},
        {"neither present", [] { hidsim::plug_in_other(0x046D, 0xC52B, "/dev/hidraw9"); },
         {VERSION_LINE, "mic_device_state NotConnected"}, nullptr},
        {"bootloader present but not opened", [] {
             hidsim::plug_in(bootloader_only());
             hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Bootloader, .at = 0, .times = 100});
         },
         {VERSION_LINE, "mic_device_state NotConnected"}, "sim:isp"},
        {"microphone present but not opened", [] {
             hidsim::plug_in(microphone_at(0x0104));
             hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Microphone, .at = 0, .times = 100});
         },
         {VERSION_LINE, "updater_error_response HidApi(OpenDevice)"}, "sim:mic:0"},
    };
    for (const StartCase& row : cases) {
        SCOPED_TRACE(row.description);
        hidsim::reset();
        hidsim::use_virtual_time();
        record = std::make_shared<MessageRecord>();
        LogCapture case_log;
        row.set_up_bus();

        run_worker_with_queued_requests(0);

        EXPECT_EQ(received(), row.expected);
        std::vector<LogRecord> expected_log;
#ifndef _WIN32
        // Only hidraw's refusal names the udev rule; Windows has none to name.
        if (row.refused_path != nullptr) {
            expected_log.push_back(permission_denied_record(row.refused_path));
        }
#endif
        expected_log.push_back({spdlog::level::warn, "Channel receiver error: Disconnected"});
        EXPECT_EQ(case_log.records(), expected_log);
    }
}

TEST_F(UpdaterWorkerTest, WithoutTheHidLibraryReportsTheErrorToStandardErrorAndTheWindowThenEnds) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::InitFailure});
    auto [sender, receiver] = make_request_channel();

    ::testing::internal::CaptureStderr();
    bool ended = false;
    {
        // The sender stays alive: the worker must end on its own.
        WorkerThread worker(record, std::move(receiver));
        ended = worker.ended_within(WORKER_END_BOUND);
    }
    const std::string standard_error = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ended);
    EXPECT_EQ(standard_error, "Fatal error: the firmware updater cannot be created: HidApi(Initialization)\n");
    EXPECT_EQ(received(), std::vector<std::string>{"updater_error_response HidApi(Initialization)"});
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(sender.send(UpdateRequest{}).has_value()) << "nobody is left to serve a request";
}

#ifndef _WIN32
TEST_F(UpdaterWorkerTest, WithoutTheHidLibraryAndAnUnwritableStandardErrorTheWindowIsStillTold) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::InitFailure});
    auto [sender, receiver] = make_request_channel();
    bool ended = false;
    {
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        WorkerThread worker(record, std::move(receiver));
        ended = worker.ended_within(WORKER_END_BOUND);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(received(), std::vector<std::string>{"updater_error_response HidApi(Initialization)"});
}
#endif

// Whatever escapes the worker's work ends the worker, not the program: it is
// logged and the window is told as when the updater cannot start, by an
// error that names the worker's failure and its text, not a missing device.
TEST_F(UpdaterWorkerTest, AnExceptionEscapingTheWorkIsLoggedAndReportedToTheWindow) {
    struct Case {
        const char* description;
        std::function<void()> raise;
        const char* logged;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"standard exception", [] { throw std::runtime_error("the sink broke"); },
         "Updater worker error: the sink broke", R"(updater_error_response WorkerFailed("the sink broke"))"},
        {"anything else", [] { throw 42; }, "Updater worker error: unknown exception",
         R"(updater_error_response WorkerFailed("unknown exception"))"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.description);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::plug_in(microphone_at(0x0104));
        record = std::make_shared<MessageRecord>();
        // The first message's delivery throws, once.
        record->after_each = [raise = row.raise, raised = false](const AppMessage&) mutable {
            if (!raised) {
                raised = true;
                raise();
            }
        };
        LogCapture case_log;

        EXPECT_NO_THROW(run_worker_with_queued_requests(1));

        EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, row.reported}));
        EXPECT_EQ(case_log.records(), (std::vector<LogRecord>{{spdlog::level::err, row.logged}}));
        EXPECT_TRUE(hidsim::writes_to(Personality::Microphone).empty()) << "the queued request was not served";
    }
}

TEST_F(UpdaterWorkerTest, AnUpdateReportsProgressThenTheVersionReadBack) {
    hidsim::plug_in(microphone_at(0x0104));

    run_worker_with_queued_requests(1);

    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, CONNECTED_104, FULL_PROGRESS, COMPLETE_107}));
    EXPECT_EQ(hidsim::current_release_number(), 0x0107);
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone).size(), 1u) << "one jump-to-bootloader report";
    expect_ended_on_the_closed_channel();
}

TEST_F(UpdaterWorkerTest, AnUpdateFromTheBootloaderWritesNoJumpReport) {
    hidsim::plug_in(bootloader_only());

    run_worker_with_queued_requests(1);

    EXPECT_EQ(received(),
              (std::vector<std::string>{VERSION_LINE, "mic_device_state ConnectedIsp", FULL_PROGRESS, COMPLETE_107}));
    EXPECT_TRUE(hidsim::writes_to(Personality::Microphone).empty());
    EXPECT_EQ(hidsim::current_release_number(), 0x0107);
    expect_ended_on_the_closed_channel();
}

TEST_F(UpdaterWorkerTest, TwoRequestsBackToBackGiveTwoUpdatesOneAfterTheOther) {
    hidsim::plug_in(microphone_at(0x0104));

    run_worker_with_queued_requests(2);

    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, CONNECTED_104, FULL_PROGRESS, COMPLETE_107,
                                                    FULL_PROGRESS, COMPLETE_107}));
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone).size(), 2u) << "each update starts with a jump";
    expect_ended_on_the_closed_channel();
}

TEST_F(UpdaterWorkerTest, AfterAFailedUpdateTheNextRequestIsStillServed) {
    hidsim::plug_in(microphone_at(0x0104));
    // Bootloader reports: connect 0, sync 1, APROM 2, then continuation k at 3 + k.
    constexpr int CONTINUATION_97 = 3 + 97;
    hidsim::inject({.kind = FaultKind::WrongChecksum, .target = Personality::Bootloader, .at = CONTINUATION_97});

    run_worker_with_queued_requests(2);

    const auto lines = received();
    ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], VERSION_LINE);
    EXPECT_EQ(lines[1], CONNECTED_104);
    EXPECT_EQ(lines[2], "progress x98 0..19") << "progress before the failure only";
    EXPECT_TRUE(lines[3].starts_with("updater_error_response IncorrectCommandResponseChecksum(")) << lines[3];
    EXPECT_EQ(lines[4], FULL_PROGRESS);
    EXPECT_EQ(lines[5], COMPLETE_107);
    expect_ended_on_the_closed_channel();
}

// The failure's message carries where the engine stopped; the next update's
// outcome is its own.
TEST_F(UpdaterWorkerTest, AFailedUpdatesErrorSaysWhereItStopped) {
    hidsim::plug_in(microphone_at(0x0104));
    // Bootloader report 3 + 97 carries continuation 97: piece 99, the APROM command's being piece 1.
    hidsim::inject({.kind = FaultKind::WrongChecksum, .target = Personality::Bootloader, .at = 3 + 97});

    run_worker_with_queued_requests(2);

    std::vector<std::optional<UpdateStep>> outcomes;
    for (const AppMessage& message : record->snapshot()) {
        if (message.name == message_names::UPDATER_ERROR_RESPONSE ||
            message.name == message_names::FIRMWARE_UPDATE_COMPLETE) {
            outcomes.push_back(message.stopped_at);
        } else {
            EXPECT_EQ(message.stopped_at, std::nullopt) << message.name;
        }
    }
    EXPECT_EQ(outcomes, (std::vector<std::optional<UpdateStep>>{
                            UpdateStep::piece_of(99, isp_reports::PIECES), std::nullopt}));
}

TEST_F(UpdaterWorkerTest, AnUpdateThatFailsBeforeTheTransferSendsNoProgress) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader});

    run_worker_with_queued_requests(2);

    // The microphone was closed for the jump and never came back as the bootloader.
    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, CONNECTED_104, "updater_error_response NoIspDevice",
                                                    "updater_error_response MicNotInitialized"}));
    expect_ended_on_the_closed_channel();
}

TEST_F(UpdaterWorkerTest, ARequestArrivingDuringAnUpdateRunsRightAfterItsResult) {
    hidsim::plug_in(microphone_at(0x0104));
    auto [sender, receiver] = make_request_channel();
    // The window presses again while the first update reports progress.
    std::optional<UpdateRequestSender> window_during_update(sender);
    record->after_each = [&window_during_update](const AppMessage& message) {
        if (window_during_update && message.name == message_names::FIRMWARE_UPDATE_PROGRESS) {
            EXPECT_TRUE(window_during_update->send(UpdateRequest{}).has_value());
            window_during_update.reset();
        }
    };
    bool both_done = false;
    {
        WorkerThread worker(record, std::move(receiver));
        // The sender closes before the worker is waited for, however this block is left.
        UpdateRequestSender window = std::move(sender);
        ASSERT_TRUE(record->wait_for_count(2));
        ASSERT_TRUE(window.send(UpdateRequest{}).has_value());
        both_done = record->wait_for_count(2 + 2 * (502 + 1));
    }

    ASSERT_TRUE(both_done);
    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, CONNECTED_104, FULL_PROGRESS, COMPLETE_107,
                                                    FULL_PROGRESS, COMPLETE_107}));
    expect_ended_on_the_closed_channel();
}

TEST_F(UpdaterWorkerTest, AMicrophonePluggedInAfterTheStartSendsNothing) {
    {
        auto [sender, receiver] = make_request_channel();
        WorkerThread worker(record, std::move(receiver));
        UpdateRequestSender window = std::move(sender);
        ASSERT_TRUE(record->wait_for_count(2));
        hidsim::plug_in(microphone_at(0x0104));
        hidsim::advance(5s);
    }

    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, "mic_device_state NotConnected"}));
    expect_ended_on_the_closed_channel();
}

// --- Between devices: the waits the command line's station asks for -------

// Device notices as a test scripts them: each wait is one step of the script
// (plug in, unplug, ...), then the bus's time moves on by the wait. With
// `notices` false it is a system without notices, and the worker's clock
// does the waiting.
class ScriptedChanges final : public HidChangeWatch {
public:
    ScriptedChanges(bool notices, std::vector<std::function<void()>> steps)
        : notices_(notices), steps_(std::move(steps)) {}

    bool wait(std::chrono::milliseconds at_most) override {
        waits.push_back(at_most);
        if (waits.size() <= steps_.size()) steps_[waits.size() - 1]();
        // A worker that would wait for ever: everything leaves, so the test
        // ends and its count of waits tells.
        if (waits.size() == RUNAWAY_WAITS) {
            for (int device = 0; device < 8; ++device) hidsim::unplug(device);
        }
        if (!notices_) return false;
        hidsim::advance(at_most);
        return true;
    }

    static constexpr std::size_t RUNAWAY_WAITS = 100;
    std::vector<std::chrono::milliseconds> waits;

private:
    bool notices_;
    std::vector<std::function<void()>> steps_;
};

const std::string NOT_CONNECTED = "mic_device_state NotConnected";

TEST_F(UpdaterWorkerTest, AMicrophonePluggedInWhileWaitingIsReportedAndTheBusIsListedEverySecond) {
    for (const bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "with device notices" : "without device notices");
        hidsim::reset();
        hidsim::use_virtual_time();
        record = std::make_shared<MessageRecord>();
        clock.sleeps.clear();
        const auto plug_in = [] { hidsim::plug_in(microphone_at(0x0104)); };
        ScriptedChanges changes(notices, {[] {}, [] {}, plug_in});

        run_worker_with_queued_requests({AwaitArrivalRequest{}}, changes);

        EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, NOT_CONNECTED, CONNECTED_104}));
        EXPECT_EQ(changes.waits, (std::vector<std::chrono::milliseconds>(3, BUS_LISTING_INTERVAL)))
            << "listed once after each wait, found after the third";
        EXPECT_EQ(clock.sleeps, notices ? std::vector<std::chrono::milliseconds>{}
                                        : std::vector<std::chrono::milliseconds>(3, BUS_LISTING_INTERVAL));
    }
}

// The station's round: update, wait for it to be unplugged, take the next.
// A microphone plugged in beside the first while it is still there is
// listed when the wait for the next begins, so it is passed over like any
// bystander; the next is the one plugged in after.
TEST_F(UpdaterWorkerTest, AfterAnUpdateTheNextMicrophoneIsTakenOnlyOnceTheFirstIsUnplugged) {
    hidsim::plug_in(microphone_at(0x0104));
    int beside = -1;
    int next = -1;
    ScriptedChanges changes(true, {[&] { beside = hidsim::plug_in_another(microphone_at(0x0104)); }, [] {},
                                   [] { hidsim::unplug(0); },
                                   [&] { next = hidsim::plug_in_another(microphone_at(0x0104)); }});

    run_worker_with_queued_requests(
        {UpdateRequest{}, AwaitDepartureRequest{}, AwaitArrivalRequest{}, UpdateRequest{}}, changes);

    EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, CONNECTED_104, FULL_PROGRESS, COMPLETE_107,
                                                    NOT_CONNECTED, CONNECTED_104, FULL_PROGRESS, COMPLETE_107}));
    EXPECT_EQ(changes.waits.size(), 4u) << "the departure took three waits, the arrival one";
    ASSERT_EQ(next, 2);
    EXPECT_EQ(hidsim::current_release_number(next), 0x0107);
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone, 0).size(), 1u) << "the first was updated once";
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone, next).size(), 1u);
    EXPECT_TRUE(hidsim::writes_to(Personality::Microphone, beside).empty()) << "the one beside was passed over";
    EXPECT_EQ(hidsim::current_release_number(beside), 0x0104);
}

hidsim::DeviceConfig without_port(hidsim::DeviceConfig config) {
    config.port = "";
    return config;
}

bool never_written(int device) {
    return hidsim::writes_to(Personality::Microphone, device).empty() &&
           hidsim::writes_to(Personality::Bootloader, device).empty();
}

// Bystanders on the bench, there before the wait began: another product's
// bootloader and a reference microphone. The wait for a microphone passes
// over them (even a bootloader the start-up search had taken, for want of
// anything else), and only the one plugged in during the wait is opened and
// updated.
TEST_F(UpdaterWorkerTest, WaitingForAMicrophonePassesOverWhatWasListedWhenTheWaitBegan) {
    struct Case {
        const char* description;
        std::vector<hidsim::DeviceConfig> bystanders;
        std::string found_at_start;
    };
    const Case cases[]{
        {"another product's bootloader", {other_products_bootloader()}, "mic_device_state ConnectedIsp"},
        {"a reference microphone at v1.07", {microphone_at(0x0107)},
         "mic_device_state Connected(MicDeviceInfo { version: FirmwareVersion(263) })"},
        {"both, on no known port", {without_port(other_products_bootloader()), without_port(microphone_at(0x0107))},
         "mic_device_state Connected(MicDeviceInfo { version: FirmwareVersion(263) })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        hidsim::reset();
        hidsim::use_virtual_time();
        record = std::make_shared<MessageRecord>();
        std::vector<int> bystanders;
        for (const auto& config : c.bystanders) bystanders.push_back(hidsim::plug_in_another(config));
        int next = -1;
        ScriptedChanges changes(true, {[] {}, [&] { next = hidsim::plug_in_another(microphone_at(0x0104)); }});

        run_worker_with_queued_requests({AwaitArrivalRequest{}, UpdateRequest{}}, changes);

        EXPECT_EQ(received(), (std::vector<std::string>{VERSION_LINE, c.found_at_start, CONNECTED_104, FULL_PROGRESS,
                                                        COMPLETE_107}));
        EXPECT_EQ(changes.waits.size(), 2u) << "found at the look after the second wait";
        EXPECT_EQ(hidsim::current_release_number(next), 0x0107);
        for (const int bystander : bystanders) EXPECT_TRUE(never_written(bystander)) << "device " << bystander;
    }
}

// The wait for the unplug watches the device last handled, never
// bystanders: after an update, and after one whose bootloader never came
// back (no handle in hand), where the unit is given the bounded wait for a
// reset to show up again, then counted as gone.
TEST_F(UpdaterWorkerTest, WaitingForTheUnplugWatchesOnlyTheDeviceLastHandled) {
    struct Case {
        const char* description;
        hidsim::DeviceConfig ours;
        std::optional<hidsim::Fault> fault;
        std::string outcome;
        std::size_t waits;  // until the wait for the unplug ends
    };
    constexpr auto RESET_BOUND_WAITS = static_cast<std::size_t>(REENUMERATION_TIMEOUT / BUS_LISTING_INTERVAL);
    const Case cases[]{
        {"updated, then unplugged", microphone_at(0x0104), std::nullopt, COMPLETE_107, 2},
        {"updated, on no known port, then unplugged", without_port(microphone_at(0x0104)), std::nullopt, COMPLETE_107,
         2},
        {"its bootloader never came back", microphone_at(0x0104),
         hidsim::Fault{.kind = FaultKind::NeverReturns, .target = Personality::Bootloader},
         "updater_error_response NoIspDevice", RESET_BOUND_WAITS},
        {"never came back after the image", microphone_at(0x0104),
         hidsim::Fault{.kind = FaultKind::NeverReturns, .target = Personality::Microphone},
         "updater_error_response NoMicDevice", RESET_BOUND_WAITS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        hidsim::reset();
        hidsim::use_virtual_time();
        record = std::make_shared<MessageRecord>();
        hidsim::plug_in(c.ours);
        if (c.fault) hidsim::inject(*c.fault);
        const std::vector<int> bystanders{hidsim::plug_in_another(other_products_bootloader()),
                                          hidsim::plug_in_another(microphone_at(0x0107)),
                                          hidsim::plug_in_another(without_port(microphone_at(0x0107)))};
        ScriptedChanges changes(true, {[] {}, [] { hidsim::unplug(0); }});

        run_worker_with_queued_requests({UpdateRequest{}, AwaitDepartureRequest{}}, changes);

        const auto lines = received();
        ASSERT_GE(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_EQ(lines[lines.size() - 2], c.outcome);
        EXPECT_EQ(lines.back(), NOT_CONNECTED);
        EXPECT_EQ(changes.waits.size(), c.waits);
        for (const int bystander : bystanders) EXPECT_TRUE(never_written(bystander)) << "device " << bystander;
    }
}

// A unit whose update ended without it coming back, and which shows up
// again on its port while the station waits for it to be unplugged, is the
// same unit: the wait goes on until it leaves, and the next device is the
// one plugged in after.
TEST_F(UpdaterWorkerTest, AUnitReturningLateOnItsPortIsTheSameUnitLeavingNotTheNext) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Microphone});
    int next = -1;
    ScriptedChanges changes(true, {[] {}, [] { hidsim::replug(0); }, [] {}, [] { hidsim::unplug(0); },
                                   [&] { next = hidsim::plug_in_another(microphone_at(0x0104)); }});

    run_worker_with_queued_requests(
        {UpdateRequest{}, AwaitDepartureRequest{}, AwaitArrivalRequest{}, UpdateRequest{}}, changes);

    EXPECT_EQ(received(),
              (std::vector<std::string>{VERSION_LINE, CONNECTED_104, FULL_PROGRESS, "updater_error_response NoMicDevice",
                                        NOT_CONNECTED, CONNECTED_104, FULL_PROGRESS, COMPLETE_107}));
    EXPECT_EQ(changes.waits.size(), 5u) << "back at the second wait, gone at the fourth, the next at the fifth";
    ASSERT_EQ(next, 1);
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone, 0).size(), 1u) << "the late unit was not updated again";
    EXPECT_EQ(hidsim::current_release_number(next), 0x0107);
}

// A failed update leaves the microphone in its bootloader, open. The station
// waits for that bootloader to go, and the next update is written to the
// next microphone, never through the handle kept from the first.
TEST_F(UpdaterWorkerTest, AfterAFailedUpdateTheBootloaderLeftBehindMustGoAndIsNeverWrittenAgain) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::WrongChecksum, .target = Personality::Bootloader, .at = 50});
    ScriptedChanges changes(true, {[] {}, [] { hidsim::unplug(0); },
                                   [] { hidsim::plug_in_another(microphone_at(0x0104)); }});

    run_worker_with_queued_requests(
        {UpdateRequest{}, AwaitDepartureRequest{}, AwaitArrivalRequest{}, UpdateRequest{}}, changes);

    const auto lines = received();
    ASSERT_EQ(lines.size(), 8u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(lines[3].starts_with("updater_error_response IncorrectCommandResponseChecksum(")) << lines[3];
    EXPECT_EQ(lines[4], NOT_CONNECTED) << "only once the bootloader was unplugged";
    EXPECT_EQ(lines[5], CONNECTED_104);
    EXPECT_EQ(lines[7], COMPLETE_107);
    EXPECT_EQ(changes.waits.size(), 3u);
    EXPECT_EQ(hidsim::writes_to(Personality::Bootloader, 0).size(), 51u) << "nothing more went to the first";
    EXPECT_EQ(hidsim::current_release_number(1), 0x0107);
}

// udev applies the rule that lets the user open the node a moment after the
// node is listed: an open refused then is tried again, for as long as after
// a reset, and only a refusal that lasts is reported.
TEST_F(UpdaterWorkerTest, AnArrivedMicrophoneRefusedAtFirstIsOpenedOnceItMayBe) {
    struct Case {
        const char* description;
        int refused_opens;
        std::string expected;
    };
    const Case cases[]{
        {"refused for the first 25 tries (half a second)", 25, CONNECTED_104},
        {"refused for good", 100'000, "updater_error_response HidApi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        hidsim::reset();
        hidsim::use_virtual_time();
        record = std::make_shared<MessageRecord>();
        ScriptedChanges changes(true, {[&] {
            hidsim::plug_in(microphone_at(0x0104));
            hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Microphone, .times = c.refused_opens});
        }});

        run_worker_with_queued_requests({AwaitArrivalRequest{}}, changes);

        const auto lines = received();
        ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(lines[2].starts_with(c.expected)) << lines[2];
    }
}

}  // namespace
