// The HIDSIM setting of the preloaded build.

#include <gtest/gtest.h>

#include <hidapi.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hidsim_env.h"

namespace {

using namespace std::chrono_literals;
using hidsim::FaultKind;
using hidsim::Personality;

// Base values handed to each parse_env_settings call in these tests. An item in the text overrides
// one field and the rest come from here: "mic" is expected with release 0x0100 and vendor 0x1209,
// while "mic=0x0104" changes the release alone.
const hidsim::DeviceConfig DEFAULTS{.vendor_id = 0x1209, .product_id = 0x0001, .release_number = 0x0100};

// Runs one device word at a time through the parser. "isp" starts as the bootloader and "mic" as
// the microphone, and the number after "mic=" is the release in hexadecimal or decimal: 263 is
// 0x0107. Blanks around the text are dropped.
TEST(HidsimEnv, WhatIsPluggedIn) {
    struct Case {
        const char* text;
        std::optional<Personality> starts_as;
        std::uint16_t release_number;
    };
    const Case cases[]{
        {"none", std::nullopt, 0},
        {"isp", Personality::Bootloader, 0x0100},
        {"mic", Personality::Microphone, 0x0100},
        {"mic=0x0104", Personality::Microphone, 0x0104},
        {"mic=263", Personality::Microphone, 263},
        {" mic=0x0104 ", Personality::Microphone, 0x0104},
    };
    for (const auto& c : cases) {
        const auto settings = hidsim::parse_env_settings(c.text, DEFAULTS);
        // The streamed text is evaluated only when the assertion fails, so error() is not asked of
        // a good result.
        ASSERT_TRUE(settings) << c.text << ": " << settings.error();
        // An ASSERT, since front() below needs one device to be there. For "none" the expected
        // count is 0 and the loop goes on to the next case before reaching it.
        ASSERT_EQ(settings->devices.size(), c.starts_as ? 1u : 0u) << c.text;
        if (!c.starts_as) continue;
        const auto& device = settings->devices.front();
        EXPECT_EQ(device.config.starts_as, *c.starts_as) << c.text;
        EXPECT_EQ(device.config.release_number, c.release_number) << c.text;
        EXPECT_EQ(device.config.vendor_id, 0x1209) << c.text;
        // Without arrive or leave items both moments stay empty: the device is on the bus from the
        // start and no departure is scheduled.
        EXPECT_FALSE(device.arrive) << c.text;
        EXPECT_FALSE(device.leave) << c.text;
    }
}

TEST(HidsimEnv, DeviceSettings) {
    // The two literals join into one setting, so the comma that ends the first is the separator
    // between flash_size and answer_us. The numbers all differ, which makes a key stored in the
    // wrong field show up.
    const auto settings = hidsim::parse_env_settings(
        "mic=0x0104,delay_ms=800,erase_ms=300,vid=0x0483,pid=0x5750,report_len=33,interfaces=2,flash_size=0x8000,"
        "answer_us=1500,erase_page_us=2500,page_size=2048,raise_on_open=TERM",
        DEFAULTS);
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_EQ(settings->devices.size(), 1u);
    const auto& device = settings->devices.front().config;
    // The key's suffix gives the unit: delay_ms=800 becomes 800ms, while answer_us=1500 below
    // becomes 1500us.
    EXPECT_EQ(device.reenumeration_delay, 800ms);
    EXPECT_EQ(device.erase_time, 300ms);
    EXPECT_EQ(device.vendor_id, 0x0483);
    EXPECT_EQ(device.product_id, 0x5750);
    EXPECT_EQ(device.mic_output_report_length, 33u);
    EXPECT_EQ(device.mic_interface_count, 2);
    EXPECT_EQ(device.flash_size, 0x8000u);
    EXPECT_EQ(device.latency.answer, 1500us);
    EXPECT_EQ(device.latency.erase_per_page, 2500us);
    EXPECT_EQ(device.latency.page_size, 2048u);
    // The signal is written without its SIG prefix. Not every name is taken: the rejection test
    // below has KILL refused.
    EXPECT_EQ(device.raise_on_open, SIGTERM);
    EXPECT_TRUE(settings->faults.empty());
}

// A fault reads KIND, then optionally @TARGET, :AT and xTIMES. What is left out becomes the
// bootloader, report 0 and once. In "0x10x3" the first x belongs to the hexadecimal number, giving
// at 16 and times 3. "isp" and "bootloader" name the same target, as do "mic" and "microphone".
TEST(HidsimEnv, Faults) {
    struct Case {
        const char* item;
        hidsim::Fault fault;
    };
    const Case cases[]{
        {"fault=NoAnswer@bootloader:10", {FaultKind::NoAnswer, Personality::Bootloader, 10, 1}},
        {"fault=WrongChecksum@isp:0x10x3", {FaultKind::WrongChecksum, Personality::Bootloader, 16, 3}},
        {"fault=WriteError@mic:0", {FaultKind::WriteError, Personality::Microphone, 0, 1}},
        {"fault=OpenFailure@microphone", {FaultKind::OpenFailure, Personality::Microphone, 0, 1}},
        {"fault=InitFailure", {FaultKind::InitFailure, Personality::Bootloader, 0, 1}},
        {"fault=NeverReturns@mic", {FaultKind::NeverReturns, Personality::Microphone, 0, 1}},
        {"fault=FlashWriteFailure@bootloader:502x2", {FaultKind::FlashWriteFailure, Personality::Bootloader, 502, 2}},
        {"fault=LastPieceWrongChecksum", {FaultKind::LastPieceWrongChecksum, Personality::Bootloader, 0, 1}},
    };
    for (const auto& c : cases) {
        // A device word has to come first, so each fault item is put behind "mic,". A microphone
        // may carry faults aimed at the bootloader, because the same device can turn into one.
        const auto settings = hidsim::parse_env_settings(std::string("mic,") + c.item, DEFAULTS);
        ASSERT_TRUE(settings) << c.item << ": " << settings.error();
        ASSERT_EQ(settings->faults.size(), 1u) << c.item;
        const auto& f = settings->faults.front();
        EXPECT_EQ(f.kind, c.fault.kind) << c.item;
        EXPECT_EQ(f.target, c.fault.target) << c.item;
        EXPECT_EQ(f.at, c.fault.at) << c.item;
        EXPECT_EQ(f.times, c.fault.times) << c.item;
        // The device index comes from the part of the text in which the fault stands; here there
        // is one part, hence 0.
        EXPECT_EQ(f.device, 0) << c.item;
    }
}

TEST(HidsimEnv, RejectsWhatItCannotRead) {
    // Each text has one thing wrong. Among them are a release that does not fit 16 bits (0x10000),
    // a key before any device word, an empty item between two commas, an empty part between two
    // semicolons, "none" beside another device, and a percentage above 100. A new key with a
    // limited range deserves an entry here with a value just outside it.
    for (const char* text : {"", "microphone", "mic=0x10000", "mic=abc", "delay_ms=5", "mic,delay_ms=", "mic,delay_ms=-1",
                             "mic,colour=red", "mic,fault=Gremlin", "mic,fault=NoAnswer@usb:1", "mic,fault=NoAnswer@isp:x",
                             "mic,interfaces=0", "mic,page_size=0", "mic,answer_us=-1", "mic,,delay_ms=5",
                             // several devices, and when they come and go
                             "mic;", ";mic", "mic;;mic", "none;mic", "mic;none", "mic;delay_ms=5", "mic;isp,colour=red",
                             "mic,arrive_ms=", "mic,arrive_ms=-1", "mic,arrive_ms=soon", "mic,arrive_file=",
                             "mic,leave_ms=0x", "mic,leave_file=", "mic;mic,fault=Gremlin",
                             "mic,raise_on_open=", "mic,raise_on_open=KILL",
                             // the bus's own settings
                             "bus,paths=linux;mic", "bus,list_fail=x;mic", "bus,list_fail_on=usb:3;mic",
                             "bus,list_fail_percent=101;mic", "bus,hangup=drop;mic", "bus,colour=red;mic",
                             "mic,collections=0", "mic,isp_port=", "bus;;mic"}) {
        const auto settings = hidsim::parse_env_settings(text, DEFAULTS);
        // The text is printed in quotes so that the empty one can still be seen in a failure
        // message.
        EXPECT_FALSE(settings) << '"' << text << '"';
    }
}

// Compares the messages word for word, so rewording one in the parser means changing it here. The
// "device N: " prefix, counted from 0, appears when the text has several devices; a single device
// gets none, and an error in the bus part begins with "bus: ".
TEST(HidsimEnv, ErrorsNameTheItemAndTheDevice) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[]{
        {"mic,colour=red", "cannot read \"colour=red\""},
        {"microphone", "the first item must be mic, mic=RELEASE, isp or none, not \"microphone\""},
        {"mic=abc", "cannot read \"mic=abc\""},
        {"bus,colour=red;mic", "bus: cannot read \"colour=red\""},
        {"mic;mic,leave_ms=soon", "device 1: cannot read \"leave_ms=soon\""},
        {"mic,arrive_file=;isp", "device 0: cannot read \"arrive_file=\""},
        {"mic;isp;none", "device 2: the first item must be mic, mic=RELEASE or isp (none only alone), not \"none\""},
    };
    for (const auto& c : cases) {
        const auto settings = hidsim::parse_env_settings(c.text, DEFAULTS);
        // Must come before error() is read, which has a meaning only when parsing failed.
        ASSERT_FALSE(settings) << c.text;
        EXPECT_EQ(settings.error(), c.error) << c.text;
    }
}

// Checks that moments stay with their own device while the faults of all devices end up in one
// list, in the order of the text. The last number in an expected fault is the device index: the
// third part's FlashWriteFailure has 2. Blanks around commas and semicolons are dropped.
TEST(HidsimEnv, SeveralDevicesWithTheirMomentsAndFaults) {
    struct Expected {
        Personality starts_as;
        std::uint16_t release_number;
        std::optional<hidsim::Moment> arrive;
        std::optional<hidsim::Moment> leave;
    };
    struct Case {
        const char* text;
        std::vector<Expected> devices;
        std::vector<hidsim::Fault> faults;
    };
    const Case cases[]{
        {"mic=0x0104,arrive_ms=3000", {{Personality::Microphone, 0x0104, hidsim::Moment{3000ms, ""}, std::nullopt}}, {}},
        {"isp,leave_ms=0x10,delay_ms=5", {{Personality::Bootloader, 0x0100, std::nullopt, hidsim::Moment{16ms, ""}}}, {}},
        // Both ways for one moment: whichever comes first.
        {"mic,arrive_ms=50,arrive_file=/d/p", {{Personality::Microphone, 0x0100, hidsim::Moment{50ms, "/d/p"}, std::nullopt}}, {}},
        {"mic=0x0104,leave_file=/d/gone0;mic=0x0107,arrive_file=/d/plug1,leave_file=/d/gone1;"
         "mic=0x0104,arrive_file=/d/plug2,fault=FlashWriteFailure@bootloader:100",
         {{Personality::Microphone, 0x0104, std::nullopt, hidsim::Moment{std::nullopt, "/d/gone0"}},
          {Personality::Microphone, 0x0107, hidsim::Moment{std::nullopt, "/d/plug1"}, hidsim::Moment{std::nullopt, "/d/gone1"}},
          {Personality::Microphone, 0x0104, hidsim::Moment{std::nullopt, "/d/plug2"}, std::nullopt}},
         {{FaultKind::FlashWriteFailure, Personality::Bootloader, 100, 1, 2}}},
        {" mic , fault=NoAnswer@isp:3 ; isp ,fault=WriteError@isp:1x2,fault=Unplug@isp:7",
         {{Personality::Microphone, 0x0100, std::nullopt, std::nullopt},
          {Personality::Bootloader, 0x0100, std::nullopt, std::nullopt}},
         {{FaultKind::NoAnswer, Personality::Bootloader, 3, 1, 0},
          {FaultKind::WriteError, Personality::Bootloader, 1, 2, 1},
          {FaultKind::Unplug, Personality::Bootloader, 7, 1, 1}}},
    };
    // Equal when both are absent, or both are present with the same time and file. The first test
    // guarantees that b holds a value whenever a does, so b can be dereferenced. The report of a
    // moment is not compared; MomentsByReport checks that.
    const auto same_moment = [](const std::optional<hidsim::Moment>& a, const std::optional<hidsim::Moment>& b) {
        return a.has_value() == b.has_value() && (!a || (a->after == b->after && a->file == b->file));
    };
    for (const auto& c : cases) {
        const auto settings = hidsim::parse_env_settings(c.text, DEFAULTS);
        ASSERT_TRUE(settings) << c.text << ": " << settings.error();
        // Stops here on a wrong count, because the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(settings->devices.size(), c.devices.size()) << c.text;
        for (std::size_t i = 0; i < c.devices.size(); ++i) {
            const auto& got = settings->devices[i];
            const auto& want = c.devices[i];
            EXPECT_EQ(got.config.starts_as, want.starts_as) << c.text << ", device " << i;
            EXPECT_EQ(got.config.release_number, want.release_number) << c.text << ", device " << i;
            EXPECT_TRUE(same_moment(got.arrive, want.arrive)) << c.text << ", device " << i << " arriving";
            EXPECT_TRUE(same_moment(got.leave, want.leave)) << c.text << ", device " << i << " leaving";
        }
        ASSERT_EQ(settings->faults.size(), c.faults.size()) << c.text;
        for (std::size_t i = 0; i < c.faults.size(); ++i) {
            const auto& got = settings->faults[i];
            const auto& want = c.faults[i];
            EXPECT_EQ(got.kind, want.kind) << c.text << ", fault " << i;
            EXPECT_EQ(got.target, want.target) << c.text << ", fault " << i;
            EXPECT_EQ(got.at, want.at) << c.text << ", fault " << i;
            EXPECT_EQ(got.times, want.times) << c.text << ", fault " << i;
            EXPECT_EQ(got.device, want.device) << c.text << ", fault " << i;
        }
    }
}

// A port has three states: no item leaves it unset, "none" makes it an empty string, and other
// text is kept as written. Colons, dots and dashes inside a port do not split it. PortsApplied
// shows what unset and empty lead to on the bus.
TEST(HidsimEnv, Ports) {
    struct Case {
        const char* text;
        std::vector<std::optional<std::string>> ports;  // per device: DeviceConfig::port
    };
    const Case cases[]{
        {"mic", {std::nullopt}},
        {"mic,port=1-2.3", {"1-2.3"}},
        {"isp,port=none", {""}},
        {"mic,port=usb-0000:00:14.0-2;isp,port=none;mic", {"usb-0000:00:14.0-2", "", std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto settings = hidsim::parse_env_settings(c.text, DEFAULTS);
        ASSERT_TRUE(settings) << c.text << ": " << settings.error();
        ASSERT_EQ(settings->devices.size(), c.ports.size()) << c.text;
        for (std::size_t i = 0; i < c.ports.size(); ++i) {
            EXPECT_EQ(settings->devices[i].config.port, c.ports[i]) << c.text << ", device " << i;
        }
    }
    // An empty value is refused, so having no port has to be spelled "none".
    EXPECT_FALSE(hidsim::parse_env_settings("mic,port=", DEFAULTS));
}

TEST(HidsimEnv, AnswerLast) {
    // The first element is a written-out std::pair because the list's type is deduced from it; the
    // braces after it then convert to that type.
    for (const auto& [text, answers] : {std::pair{"mic", false}, {"mic,answer_last=1", true}, {"isp,answer_last=0", false}}) {
        const auto settings = hidsim::parse_env_settings(text, DEFAULTS);
        ASSERT_TRUE(settings) << text;
        EXPECT_EQ(settings->devices.front().config.answers_last_piece, answers) << text;
    }
    // The value has to be 0 or 1, and the key alone does not count as yes.
    EXPECT_FALSE(hidsim::parse_env_settings("mic,answer_last=yes", DEFAULTS));
    EXPECT_FALSE(hidsim::parse_env_settings("mic,answer_last", DEFAULTS));
}

TEST(HidsimEnv, PortsApplied) {
    const auto settings = hidsim::parse_env_settings("mic,port=1-2;isp,port=none;mic", DEFAULTS);
    ASSERT_TRUE(settings);
    // From here the settings live on the bus, which the whole process shares. The reset at the end
    // takes them off again for the next test.
    hidsim::apply(*settings);
    EXPECT_EQ(hidsim::port_of_path("sim:mic:0"), "1-2");
    // "none" gives a device without a known port, whereas device 2, whose text has no port item,
    // gets the default port of its index.
    EXPECT_EQ(hidsim::port_of_path("sim:isp1"), std::nullopt);
    EXPECT_EQ(hidsim::port_of_path("sim:mic2:0"), hidsim::default_port(2));
    hidsim::reset();
}

// A moment can also be a numbered report, written TARGET:N with N in decimal or hexadecimal. It
// needs its number: "arrive_on=isp" is refused below, although a fault may leave the number out.
TEST(HidsimEnv, MomentsByReport) {
    const auto settings = hidsim::parse_env_settings("mic;isp,arrive_on=mic:0,leave_on=bootloader:0x10", DEFAULTS);
    ASSERT_TRUE(settings) << settings.error();
    const auto& device = settings->devices.at(1);
    // Checks both levels before the dereferences below: that there is a moment, and that it is
    // given by a report.
    ASSERT_TRUE(device.arrive && device.arrive->report);
    EXPECT_EQ(device.arrive->report->target, Personality::Microphone);
    EXPECT_EQ(device.arrive->report->at, 0);
    EXPECT_FALSE(device.arrive->after);
    ASSERT_TRUE(device.leave && device.leave->report);
    EXPECT_EQ(device.leave->report->target, Personality::Bootloader);
    EXPECT_EQ(device.leave->report->at, 16);
    for (const char* text : {"mic,arrive_on=isp", "mic,arrive_on=usb:1", "mic,arrive_on=isp:x", "mic,leave_on="}) {
        EXPECT_FALSE(hidsim::parse_env_settings(text, DEFAULTS)) << text;
    }
}

TEST(HidsimEnv, ApplyPlugsInAndInjects) {
    const auto settings = hidsim::parse_env_settings("isp,fault=OpenFailure@isp:0", DEFAULTS);
    ASSERT_TRUE(settings);
    hidsim::apply(*settings);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Bootloader);
    // The fault has at 0 and times 1, so the first open is refused and the second one below
    // succeeds.
    EXPECT_EQ(hid_open_path("sim:isp"), nullptr);
    hid_device* isp = hid_open_path("sim:isp");
    EXPECT_NE(isp, nullptr);
    hid_close(isp);
    hidsim::reset();
}

// A station's run: one microphone after another, each brought and taken
// away by a file the test creates.
TEST(HidsimEnv, ApplySchedulesTheDevicesComingAndGoing) {
    // The clock count in the name keeps runs apart, so a file left by an earlier run cannot
    // trigger a moment in this one.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("hidsim_env_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const auto file = [&](const char* name) { return (dir / name).string(); };
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // next call looks at the bus.
    const auto create = [&](const char* name) { std::ofstream(dir / name).put('x'); };

    const auto settings = hidsim::parse_env_settings(
        "mic=0x0104,leave_file=" + file("gone0") + ";mic=0x0107,arrive_file=" + file("plug1") + ",leave_file=" +
            file("gone1") + ";isp,arrive_file=" + file("plug2") + ",fault=OpenFailure@isp:0",
        DEFAULTS);
    ASSERT_TRUE(settings) << settings.error();
    hidsim::apply(*settings);
    // Looks at all three devices in one go, so each step can compare the whole bus with what
    // should be there.
    const auto listed = [] {
        return std::vector{hidsim::listed_personality(0), hidsim::listed_personality(1), hidsim::listed_personality(2)};
    };
    const std::optional<Personality> none;
    EXPECT_EQ(listed(), (std::vector{std::optional(Personality::Microphone), none, none}));

    // Device 1 arrives while device 0 is still present, so both are listed until their own files
    // take them away.
    create("plug1");
    EXPECT_EQ(listed(), (std::vector{std::optional(Personality::Microphone), std::optional(Personality::Microphone), none}));
    EXPECT_EQ(hidsim::current_release_number(1), 0x0107);
    create("gone0");
    create("gone1");
    EXPECT_EQ(listed(), (std::vector{none, none, none}));

    create("plug2");
    EXPECT_EQ(listed(), (std::vector{none, none, std::optional(Personality::Bootloader)}));
    // The fault given in device 2's part is device 2's.
    EXPECT_EQ(hid_open_path("sim:isp2"), nullptr);
    hid_device* isp = hid_open_path("sim:isp2");
    EXPECT_NE(isp, nullptr);
    hid_close(isp);

    // The bus is reset first, which drops the schedule, and then the directory with the files it
    // was given is removed.
    hidsim::reset();
    std::filesystem::remove_all(dir);
}

}  // namespace

// The bus part comes first and is not a device: the two parts after it are devices 0 and 1. Its
// failures are kept in the order of the text: "2x3" means three listings from number 2 on,
// "isp:503" ties a failure to report 503 of the bootloader.
TEST(HidsimEnv, BusSettings) {
    const auto settings = hidsim::parse_env_settings(
        "bus,paths=hidraw,list_fail=2x3,list_fail_on=isp:503,list_fail_percent=10,seed=9,list_ms=80,hangup=lose;"
        "mic,collections=2,isp_port=none,leave_after_answer_ms=40;isp",
        DEFAULTS);
    ASSERT_TRUE(settings) << settings.error();
    const hidsim::BusOptions& bus = settings->bus;
    EXPECT_EQ(bus.paths, hidsim::PathStyle::Hidraw);
    ASSERT_EQ(bus.listing_failures.size(), 2u);
    EXPECT_EQ(bus.listing_failures[0].at, 2);
    EXPECT_EQ(bus.listing_failures[0].times, 3);
    // A failure given by a listing number has no report to wait for. The presence of this field
    // tells the two kinds apart.
    EXPECT_FALSE(bus.listing_failures[0].after);
    ASSERT_TRUE(bus.listing_failures[1].after);
    EXPECT_EQ(bus.listing_failures[1].after->target, Personality::Bootloader);
    EXPECT_EQ(bus.listing_failures[1].after->at, 503);
    EXPECT_EQ(bus.listing_failure_percent, 10);
    EXPECT_EQ(bus.seed, 9u);
    EXPECT_EQ(bus.listing_time, std::chrono::milliseconds(80));
    EXPECT_TRUE(bus.hangup_loses_input);
    ASSERT_EQ(settings->devices.size(), 2u);
    EXPECT_EQ(settings->devices[0].config.collections, 2);
    // "none" is stored as an empty string, in the same way as for port.
    EXPECT_EQ(settings->devices[0].config.bootloader_port, "");
    EXPECT_EQ(settings->devices[0].config.leaves_after_last_answer, std::chrono::milliseconds(40));
    // Bus settings alone: nothing plugged in; without them, the bus as it always was.
    const auto alone = hidsim::parse_env_settings("bus,paths=windows", DEFAULTS);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->devices.empty());
    EXPECT_EQ(alone->bus.paths, hidsim::PathStyle::Windows);
    const auto plain = hidsim::parse_env_settings("mic", DEFAULTS);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bus.paths, hidsim::PathStyle::Fixed);
    EXPECT_TRUE(plain->bus.listing_failures.empty());
    EXPECT_FALSE(plain->bus.hangup_loses_input);
}
