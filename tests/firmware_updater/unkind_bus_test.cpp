// The update on a bus as unkind as a real one: paths numbered as Linux
// numbers hidraw nodes, devices listed once per top-level collection,
// listings that fail, a bootloader that answers the last piece and goes.
// Ports are told or not as each case says.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "firmware_updater/firmware_image.h"

namespace {

using namespace std::chrono_literals;
using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::Personality;

constexpr int OURS = 0;

// On the bench with no port told, as ours is in these cases.
hidsim::DeviceConfig another_products_bootloader() {
    auto config = other_products_bootloader();
    config.port = "";
    return config;
}

bool untouched(int device) {
    return hidsim::writes_to(Personality::Bootloader, device).empty() &&
           hidsim::writes_to(Personality::Microphone, device).empty();
}

bool holds_the_image(int device) {
    const auto flash = hidsim::flash(device);
    return std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin());
}

const UpdaterError LISTING_FAILED{E::HidApi{HidAccessError::from_message("Failed to get HID device interface list")}};

class UnkindBus : public EngineTest {
protected:
    FirmwareUpdater updater_with_microphone(const hidsim::DeviceConfig& config) {
        auto updater = make_updater(config);
        EXPECT_TRUE(updater.find_mic_device().has_value());
        return updater;
    }
};

// --- One microphone, however the system lists it ------------------------------

struct ListedCase {
    const char* name;
    hidsim::PathStyle paths;
    std::optional<std::string> port;             // ours' port; "": none told
    std::optional<std::string> bootloader_port;  // the bootloader's, where it differs
    int interfaces;
    int collections;
    std::optional<UpdaterError> error;  // none: it updates
};

using Step = UpdateStep::Kind;
// Where an update that got through every piece ends: the return wait, ended or not.
const UpdateStep RETURN_WAIT = UpdateStep::of(Step::MicrophoneWait);
const UpdateStep LAST_PIECE_STEP = UpdateStep::piece_of(isp_reports::PIECES, isp_reports::PIECES);

TEST_F(UnkindBus, OneMicrophoneUpdatesHoweverItIsListed) {
    using hidsim::PathStyle;
    const ListedCase cases[]{
        {"hidraw numbers, no port", PathStyle::Hidraw, "", std::nullopt, 1, 1, std::nullopt},
        {"hidraw numbers, port told", PathStyle::Hidraw, "1-2", std::nullopt, 1, 1, std::nullopt},
        {"hidraw numbers, the bootloader's port not told", PathStyle::Hidraw, "1-2", "", 1, 1, std::nullopt},
        {"hidraw numbers, two interfaces, no port", PathStyle::Hidraw, "", std::nullopt, 2, 1, std::nullopt},
        {"two collections at one path, no port", PathStyle::Fixed, "", std::nullopt, 1, 2, std::nullopt},
        {"two collections, hidraw numbers, no port", PathStyle::Hidraw, "", std::nullopt, 1, 2, std::nullopt},
        {"Windows collection paths, no port", PathStyle::Windows, "", std::nullopt, 1, 3, std::nullopt},
        {"Windows collection paths of two interfaces, no port", PathStyle::Windows, "", std::nullopt, 2, 2,
         std::nullopt},
        // A bootloader on another known port is never ours: nothing is written.
        {"the bootloader on another known port", PathStyle::Hidraw, "1-2", "1-7", 1, 1, UpdaterError{E::NoIspDevice{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.paths = c.paths});
        auto config = microphone_at(0x0104);
        config.port = c.port;
        config.bootloader_port = c.bootloader_port;
        config.mic_interface_count = c.interfaces;
        config.collections = c.collections;
        auto updater = updater_with_microphone(config);

        auto result = updater.update_firmware();
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
            EXPECT_EQ(result->version, FIRMWARE_IMAGE_VERSION);
            EXPECT_TRUE(holds_the_image(OURS));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_TRUE(hidsim::writes_to(Personality::Bootloader, OURS).empty());
            // A bootloader on another port is not ours coming back.
            EXPECT_EQ(updater.update_step(), UpdateStep::of(Step::BootloaderWait));
        }
    }
}

// --- Listings that fail -----------------------------------------------------

// Another product's bootloader sits on the bench from the start and no port
// is told: a listing that fails must never let it pass for ours.
struct FailedListingCase {
    const char* name;
    hidsim::ListingFailure failure;
    std::chrono::milliseconds reenumeration_delay;
    // None: the update succeeds; else its error.
    std::optional<UpdaterError> error;
    // Reports written to ours' bootloader: none, all but the last, or all.
    std::size_t reports_to_ours;
    // Where the update stopped; where it ended, when it succeeded.
    UpdateStep step;
};

constexpr int FOREVER = 1'000'000;
constexpr std::size_t ALL = isp_reports::PER_UPDATE;
constexpr std::size_t ALL_BUT_THE_LAST = isp_reports::LAST_PIECE;
// The listings the update makes: create's is listing 0, the one before the jump 1.
constexpr int BEFORE_THE_JUMP = 1;
constexpr hidsim::Moment::Report THE_JUMP{Personality::Microphone, 0};
constexpr hidsim::Moment::Report PIECE_BEFORE_THE_LAST{Personality::Bootloader, isp_reports::LAST_ANSWERED_PIECE};
constexpr hidsim::Moment::Report THE_LAST_PIECE{Personality::Bootloader, isp_reports::LAST_PIECE};

TEST_F(UnkindBus, AFailedListingTellsNothing) {
    const FailedListingCase cases[]{
        {"before the jump", {.at = BEFORE_THE_JUMP}, 500ms, std::nullopt, ALL, RETURN_WAIT},
        // Ours is not back at the first look after the pause: had the failed
        // listing been taken for an empty bus, the other bootloader would be
        // the one that appeared after ours left.
        {"before the jump, ours slow to come back", {.at = BEFORE_THE_JUMP}, 1500ms, std::nullopt, ALL, RETURN_WAIT},
        {"before the jump, every time", {.at = BEFORE_THE_JUMP, .times = FOREVER}, 500ms, LISTING_FAILED, 0, UpdateStep::of(Step::Jump)},
        {"first of the reset wait", {.at = 0, .after = THE_JUMP}, 500ms, std::nullopt, ALL, RETURN_WAIT},
        {"the reset wait's first 3 s", {.at = 0, .times = 150, .after = THE_JUMP}, 500ms, std::nullopt, ALL, RETURN_WAIT},
        {"the whole reset wait", {.at = 0, .times = FOREVER, .after = THE_JUMP}, 500ms, LISTING_FAILED, 0, UpdateStep::of(Step::BootloaderWait)},
        {"before the last piece", {.at = 0, .after = PIECE_BEFORE_THE_LAST}, 500ms, std::nullopt, ALL, RETURN_WAIT},
        {"before the last piece, every time", {.at = 0, .times = FOREVER, .after = PIECE_BEFORE_THE_LAST}, 500ms,
         LISTING_FAILED, ALL_BUT_THE_LAST, LAST_PIECE_STEP},
        {"first after the last piece", {.at = 0, .after = THE_LAST_PIECE}, 500ms, std::nullopt, ALL, RETURN_WAIT},
        {"the return wait's first 3 s", {.at = 0, .times = 150, .after = THE_LAST_PIECE}, 1500ms, std::nullopt, ALL, RETURN_WAIT},
        {"the whole return wait", {.at = 0, .times = FOREVER, .after = THE_LAST_PIECE}, 500ms, LISTING_FAILED, ALL, RETURN_WAIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.paths = hidsim::PathStyle::Hidraw, .listing_failures = {c.failure}});
        auto config = microphone_at(0x0104);
        config.port = "";
        config.reenumeration_delay = c.reenumeration_delay;
        auto updater = updater_with_microphone(config);
        const int bystander = hidsim::plug_in_another(another_products_bootloader());

        auto result = updater.update_firmware();
        EXPECT_TRUE(untouched(bystander));
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
            EXPECT_EQ(result->version, FIRMWARE_IMAGE_VERSION);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        }
        EXPECT_EQ(hidsim::writes_to(Personality::Bootloader, OURS).size(), c.reports_to_ours);
        EXPECT_EQ(holds_the_image(OURS), c.reports_to_ours == ALL);
        EXPECT_EQ(updater.update_step(), c.step);
    }
}

TEST_F(UnkindBus, AnEmptyBusIsNoFailedListing) {
    // hidapi returns NULL for both and says which through hid_error(NULL).
    {
        auto updater = FirmwareUpdater::create(sink, clock);
        ASSERT_TRUE(updater.has_value());
        EXPECT_EQ(updater->find_mic_device().error(), UpdaterError{E::NoMicDevice{}});
    }
    hidsim::set_bus_options({.listing_failures = {{.at = 1}}});
    auto updater = FirmwareUpdater::create(sink, clock);
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error(), LISTING_FAILED);
}

TEST_F(UnkindBus, AFailedListingBeforeTheJumpWritesNothingAtAll) {
    hidsim::set_bus_options({.listing_failures = {{.at = BEFORE_THE_JUMP, .times = FOREVER}}});
    auto updater = updater_with_microphone(microphone_at(0x0104));
    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LISTING_FAILED);
    // Not even the jump: the microphone is still itself, and still held.
    EXPECT_TRUE(untouched(OURS));
    EXPECT_TRUE(updater.has_mic_device());
}

// --- The last piece -------------------------------------------------------

TEST_F(UnkindBus, TheFirstReadAfterTheLastPieceComesAtOnceHoweverSlowListingIs) {
    // Listing takes 100 ms, as it may on Windows.
    hidsim::set_bus_options({.listing_time = 100ms});
    auto config = microphone_at(0x0104);
    config.answers_last_piece = true;
    auto updater = updater_with_microphone(config);
    ASSERT_TRUE(updater.update_firmware().has_value());
    const auto figure = hidsim::last_piece_to_first_read();
    ASSERT_TRUE(figure.has_value());
    EXPECT_EQ(*figure, 0us);
    // Nor is the bus listed during the pause that follows.
    EXPECT_GE(hidsim::last_piece_to_next_listing(), REENUMERATION_PAUSE);
}

struct LastAnswerCase {
    const char* name;
    bool hangup_loses_input;
    std::chrono::milliseconds stays_after_answering;
    bool fails;
};

TEST_F(UnkindBus, AWrongChecksumOnTheLastPieceIsHeardIfTheReadComesFirst) {
    const LastAnswerCase cases[]{
        {"input kept, gone at once", false, 0ms, true},
        {"input kept, gone after 50 ms", false, 50ms, true},
        // As on Linux: the read after the hang-up fails before it reads.
        {"input lost, gone at once", true, 0ms, false},
        {"input lost, gone after 50 ms", true, 50ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.listing_time = 100ms, .hangup_loses_input = c.hangup_loses_input});
        auto config = microphone_at(0x0104);
        config.answers_last_piece = true;
        config.leaves_after_last_answer = c.stays_after_answering;
        auto updater = updater_with_microphone(config);
        hidsim::inject({.kind = FaultKind::LastPieceWrongChecksum});

        auto result = updater.update_firmware();
        EXPECT_TRUE(holds_the_image(OURS));
        if (c.fails) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().is<E::IncorrectCommandResponseChecksum>()) << fmt::format("{}", result.error());
            // The answer is the last piece's, heard in the pause after it.
            EXPECT_EQ(updater.update_step(), LAST_PIECE_STEP);
        } else {
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(updater.update_step(), RETURN_WAIT);
        }
    }
}

}  // namespace
