// The HIDSIM setting of the preloaded build.

#include <gtest/gtest.h>

#include <hidapi.h>

#include "hidsim_env.h"

namespace {

using namespace std::chrono_literals;
using hidsim::FaultKind;
using hidsim::Personality;

const hidsim::DeviceConfig DEFAULTS{.vendor_id = 0x1209, .product_id = 0x0001, .release_number = 0x0100};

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
        ASSERT_TRUE(settings) << c.text << ": " << settings.error();
        ASSERT_EQ(settings->device.has_value(), c.starts_as.has_value()) << c.text;
        if (!settings->device) continue;
        EXPECT_EQ(settings->device->starts_as, *c.starts_as) << c.text;
        EXPECT_EQ(settings->device->release_number, c.release_number) << c.text;
        EXPECT_EQ(settings->device->vendor_id, 0x1209) << c.text;
    }
}

TEST(HidsimEnv, DeviceSettings) {
    const auto settings = hidsim::parse_env_settings(
        "mic=0x0104,delay_ms=800,erase_ms=300,vid=0x0483,pid=0x5750,report_len=33,interfaces=2,flash_size=0x8000,"
        "answer_us=1500,erase_page_us=2500,page_size=2048",
        DEFAULTS);
    ASSERT_TRUE(settings) << settings.error();
    const auto& device = *settings->device;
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
    EXPECT_TRUE(settings->faults.empty());
}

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
    };
    for (const auto& c : cases) {
        const auto settings = hidsim::parse_env_settings(std::string("mic,") + c.item, DEFAULTS);
        ASSERT_TRUE(settings) << c.item << ": " << settings.error();
        ASSERT_EQ(settings->faults.size(), 1u) << c.item;
        const auto& f = settings->faults.front();
        EXPECT_EQ(f.kind, c.fault.kind) << c.item;
        EXPECT_EQ(f.target, c.fault.target) << c.item;
        EXPECT_EQ(f.at, c.fault.at) << c.item;
        EXPECT_EQ(f.times, c.fault.times) << c.item;
    }
}

TEST(HidsimEnv, RejectsWhatItCannotRead) {
    for (const char* text : {"", "microphone", "mic=0x10000", "mic=abc", "delay_ms=5", "mic,delay_ms=", "mic,delay_ms=-1",
                             "mic,colour=red", "mic,fault=Gremlin", "mic,fault=NoAnswer@usb:1", "mic,fault=NoAnswer@isp:x",
                             "mic,interfaces=0", "mic,page_size=0", "mic,answer_us=-1", "mic,,delay_ms=5"}) {
        const auto settings = hidsim::parse_env_settings(text, DEFAULTS);
        EXPECT_FALSE(settings) << '"' << text << '"';
    }
}

TEST(HidsimEnv, ApplyPlugsInAndInjects) {
    const auto settings = hidsim::parse_env_settings("isp,fault=OpenFailure@isp:0", DEFAULTS);
    ASSERT_TRUE(settings);
    hidsim::apply(*settings);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Bootloader);
    EXPECT_EQ(hid_open_path("sim:isp"), nullptr);
    hid_device* isp = hid_open_path("sim:isp");
    EXPECT_NE(isp, nullptr);
    hid_close(isp);
    hidsim::reset();
}

}  // namespace
