// The update writes only to the microphone it reset and reads its outcome
// only from that microphone, whatever else is on the bus or comes and goes
// during the update: a second microphone, or another product's stock
// bootloader (same 0x0416:0x3F00). Every case runs with the system telling
// each device's USB port, and with it telling none (the bus is watched).
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "firmware_updater/firmware_image.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::ListedPosition;
using hidsim::Personality;

constexpr int OURS = 0;  // the microphone the fixture plugs in first

bool untouched(int device) {
    const auto flash = hidsim::flash(device);
    return hidsim::writes_to(Personality::Bootloader, device).empty() &&
           hidsim::writes_to(Personality::Microphone, device).empty() &&
           std::ranges::all_of(flash, [](std::uint8_t b) { return b == 0xFF; });
}

bool holds_the_image(int device) {
    const auto flash = hidsim::flash(device);
    return std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

// Whether the system tells the devices' USB ports.
enum class Ports { Told, NotTold };

class ResetDeviceOnly : public EngineTest, public ::testing::WithParamInterface<Ports> {
protected:
    // The device on USB port `port`, or on one the system does not tell.
    static hidsim::DeviceConfig on_port(hidsim::DeviceConfig config, const char* port) {
        config.port = GetParam() == Ports::Told ? port : "";
        return config;
    }
    FirmwareUpdater updater_with_microphone(std::chrono::milliseconds reenumeration_delay = 500ms) {
        auto config = on_port(microphone_at(0x0104), "usb-1-2");
        config.reenumeration_delay = reenumeration_delay;
        auto updater = make_updater(config);
        EXPECT_TRUE(updater.find_mic_device().has_value());
        return updater;
    }
};

TEST_P(ResetDeviceOnly, ABootloaderListedBeforeTheJumpIsNeverWritten) {
    auto updater = updater_with_microphone();
    // Plugged in after start-up and listed first: only a listing just before
    // the jump knows it was there all along.
    const int foreign = hidsim::plug_in_another(on_port(other_products_bootloader(), "usb-1-3"), ListedPosition::First);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(holds_the_image(OURS));
    EXPECT_TRUE(untouched(foreign));
}

TEST_P(ResetDeviceOnly, OursNeverAppearingIsNoIspDeviceThoughAnotherBootloaderIsListed) {
    auto updater = updater_with_microphone();
    const int foreign = hidsim::plug_in_another(on_port(other_products_bootloader(), "usb-1-3"));
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader, .device = OURS});

    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{E::NoIspDevice{}});
    EXPECT_TRUE(untouched(foreign));
    EXPECT_FALSE(updater.has_isp_device());
}

TEST_P(ResetDeviceOnly, TheOutcomeIsReadFromTheMicrophoneThatWasReset) {
    auto updater = updater_with_microphone();
    const int other = hidsim::plug_in_another(on_port(microphone_at(0x0104), "usb-1-3"));
    // Ours is still re-enumerating at the first look after the pause; the
    // other one is listed. Ours comes back at the path it had before the
    // jump, as a device on the same USB port may on Windows.
    hidsim::set_reenumeration_delay(1500ms, OURS);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(holds_the_image(OURS));

    // The handle kept for the next update is ours: its jump goes to ours.
    ASSERT_TRUE(updater.update_firmware().has_value());
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone, OURS).size(), 2u);
    EXPECT_TRUE(untouched(other));
}

TEST_P(ResetDeviceOnly, OursNotReturningIsNoMicDeviceThoughAnotherMicrophoneIsListed) {
    auto updater = updater_with_microphone();
    const int other = hidsim::plug_in_another(on_port(microphone_at(0x0107), "usb-1-3"));
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Microphone, .device = OURS});

    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{E::NoMicDevice{}});
    EXPECT_TRUE(holds_the_image(OURS));
    EXPECT_TRUE(untouched(other));
    EXPECT_FALSE(updater.has_mic_device());
}

TEST_P(ResetDeviceOnly, FromTheBootloaderAMicrophoneAlreadyListedIsNotTheOutcome) {
    auto updater = make_updater(on_port(bootloader_only(), "usb-1-2"));
    ASSERT_TRUE(updater.find_isp_device().has_value());
    // Plugged in while the window waited: not in the list of start-up.
    const int other = hidsim::plug_in_another(on_port(microphone_at(0x0104), "usb-1-3"), ListedPosition::First);
    hidsim::set_reenumeration_delay(1500ms, OURS);

    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(untouched(other));
}

// --- Devices that come while the update runs ---------------------------------

// When a device arrives, counted in reports the update sent: to the
// microphone (the jump) and to our bootloader, before the arrival.
struct Arrival {
    int jumps_before = 0;
    int isp_reports_before = 0;
    int isp_reports_after = 0;
};

// Traces the bus to tell when `device` arrived in the update's course.
class ArrivalWatch {
public:
    explicit ArrivalWatch(int device) : arrived_line_("device " + std::to_string(device) + " arrived") {
        hidsim::on_trace([this](std::string_view line) {
            // With several devices on the bus, each write names its device.
            if (line.find("(device 0)") != std::string_view::npos) {
                if (line.starts_with("write to the microphone")) ++jumps_;
                if (line.starts_with("write to the bootloader")) ++isp_reports_;
            }
            if (line.starts_with(arrived_line_)) at_arrival_ = Arrival{jumps_, isp_reports_, 0};
        });
    }
    ~ArrivalWatch() { hidsim::on_trace(nullptr); }
    bool arrived() const { return at_arrival_.has_value(); }
    Arrival arrival() const {
        Arrival arrival = at_arrival_.value_or(Arrival{});
        arrival.isp_reports_after = isp_reports_ - arrival.isp_reports_before;
        return arrival;
    }

private:
    std::string arrived_line_;
    int jumps_ = 0;
    int isp_reports_ = 0;
    std::optional<Arrival> at_arrival_;
};

// Moments after the update begins (virtual time). The jump's pause ends at
// 1 s, when ours is listed as a bootloader (after 500 ms); the erase takes
// 300 ms and each piece 2 ms, so the write runs from about 1.0 s to 2.3 s.
constexpr auto DURING_THE_PAUSE_AFTER_THE_JUMP = 600ms;
constexpr auto DURING_THE_WRITE = 1600ms;
// Ours slow to come back (1.5 s after each reset): the write runs from about
// 1.5 s to 2.8 s, and the first look after the last piece finds ours not
// back yet.
constexpr auto SLOW_TO_RETURN = 1500ms;
constexpr auto DURING_THE_WRITE_WHEN_SLOW = 2200ms;

// Takes the device off the bus until `after` from now.
void arrives_after(std::chrono::milliseconds after, int device) { hidsim::arrive_at({.after = after}, device); }

struct NewcomerCase {
    const char* name;
    bool ours_returns;
    std::uint16_t newcomer_release;
};

class MicrophonePluggedInDuringTheWrite : public ResetDeviceOnly {};

TEST_P(MicrophonePluggedInDuringTheWrite, IsNeverTheOutcome) {
    // Another version than ours comes back with, so that its being read shows;
    // the image's own version when ours never returns, so that taking it for
    // ours would read as a success.
    for (const NewcomerCase c : {NewcomerCase{"ours returns", true, 0x0105},
                                 NewcomerCase{"ours never returns", false, FIRMWARE_IMAGE_VERSION.value}}) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        auto updater = updater_with_microphone(SLOW_TO_RETURN);
        const int newcomer = hidsim::plug_in_another(on_port(microphone_at(c.newcomer_release), "usb-1-3"));
        arrives_after(DURING_THE_WRITE_WHEN_SLOW, newcomer);
        if (!c.ours_returns) {
            hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Microphone, .device = OURS});
        }
        const ArrivalWatch watch(newcomer);

        auto result = updater.update_firmware();
        ASSERT_TRUE(watch.arrived());
        EXPECT_GT(watch.arrival().isp_reports_before, 100);
        EXPECT_GT(watch.arrival().isp_reports_after, 100);
        if (c.ours_returns) {
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
            EXPECT_EQ(result->version, FIRMWARE_IMAGE_VERSION);
            // The handle kept for the next update is ours.
            ASSERT_TRUE(updater.update_firmware().has_value());
            EXPECT_EQ(hidsim::writes_to(Personality::Microphone, OURS).size(), 2u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), UpdaterError{E::NoMicDevice{}});
        }
        EXPECT_TRUE(holds_the_image(OURS));
        EXPECT_TRUE(untouched(newcomer));
    }
}

struct BystanderCase {
    const char* name;
    std::chrono::milliseconds arrives_after;
    bool during_the_pause;  // else during the write
};

class ForeignBootloaderArriving : public ResetDeviceOnly {};

TEST_P(ForeignBootloaderArriving, IsNeverWritten) {
    for (const BystanderCase c : {BystanderCase{"during the pause after the jump", DURING_THE_PAUSE_AFTER_THE_JUMP, true},
                                  BystanderCase{"during the write", DURING_THE_WRITE, false}}) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        const LogCapture log;
        auto updater = updater_with_microphone();
        const int foreign = hidsim::plug_in_another(on_port(other_products_bootloader(), "usb-1-3"), ListedPosition::First);
        arrives_after(c.arrives_after, foreign);
        const ArrivalWatch watch(foreign);

        auto result = updater.update_firmware();
        ASSERT_TRUE(watch.arrived());
        EXPECT_EQ(watch.arrival().jumps_before, 1);
        EXPECT_EQ(watch.arrival().isp_reports_before == 0, c.during_the_pause);
        EXPECT_TRUE(untouched(foreign));
        const bool ambiguous = c.during_the_pause && GetParam() == Ports::NotTold;
        if (ambiguous) {
            // Two bootloaders appeared after ours left, on no known port:
            // neither is written, and one record says why.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), UpdaterError{E::NoIspDevice{}});
            EXPECT_TRUE(hidsim::writes_to(Personality::Bootloader, OURS).empty());
            const auto records = log.records();
            ASSERT_EQ(std::ranges::count(records, spdlog::level::warn, &LogRecord::level), 1);
            const auto warning = std::ranges::find(records, spdlog::level::warn, &LogRecord::level);
            EXPECT_EQ(warning->message,
                      "2 devices could be the one that was reset (sim:isp, sim:isp1) and no USB port tells them "
                      "apart: nothing is written");
            EXPECT_FALSE(updater.has_isp_device());
        } else {
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
            EXPECT_EQ(result->version, FIRMWARE_IMAGE_VERSION);
            EXPECT_TRUE(holds_the_image(OURS));
            EXPECT_TRUE(std::ranges::none_of(log.records(), [](const LogRecord& r) { return r.level >= spdlog::level::warn; }));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, ResetDeviceOnly, ::testing::Values(Ports::Told, Ports::NotTold),
                         [](const auto& info) { return info.param == Ports::Told ? "PortsTold" : "NoPortsTold"; });
INSTANTIATE_TEST_SUITE_P(Ports, MicrophonePluggedInDuringTheWrite, ::testing::Values(Ports::Told, Ports::NotTold),
                         [](const auto& info) { return info.param == Ports::Told ? "PortsTold" : "NoPortsTold"; });
INSTANTIATE_TEST_SUITE_P(Ports, ForeignBootloaderArriving, ::testing::Values(Ports::Told, Ports::NotTold),
                         [](const auto& info) { return info.param == Ports::Told ? "PortsTold" : "NoPortsTold"; });

}  // namespace
