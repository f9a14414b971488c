// Where an update stops: the step the engine was in when a fault ended it,
// for a fault at each step of the update.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

using hidsim::FaultKind;
using hidsim::Personality;
using K = UpdateStep::Kind;

// Runs whole firmware updates on the simulated bus and checks which step the updater names as the
// one it ended in. Each table row gives a starting device, an optional fault and the expected
// step. The parameterised test opens the device, sees that no step is recorded yet, injects the
// fault, runs the update and compares. Two more tests cover an update begun with no device open,
// and the wording and stable name of the steps.
constexpr std::size_t kPieces = isp_reports::PIECES;

// Bootloader report r carries piece r - 1 (the APROM command's is piece 1).
constexpr int report_of_piece(int piece) { return isp_reports::FIRST_PIECE + piece - 1; }

struct StopCase {
    const char* name;
    bool from_bootloader;          // the update starts with the microphone in its bootloader
    // Empty for the run that nothing disturbs.
    std::optional<hidsim::Fault> fault;
    bool succeeds;
    // Success and a microphone that never returns both end in MicrophoneWait, so the step alone
    // does not tell them apart; succeeds does.
    UpdateStep step;               // where it stopped (or, on success, the last step)
};

class UpdateStopsAt : public EngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UpdateStopsAt, TheStepTheFaultHit) {
    const StopCase& c = GetParam();
    // The release number 0x0104 differs from the image's, but these rows look only at the step,
    // not at the version that comes back.
    auto updater = make_updater(c.from_bootloader ? bootloader_only() : microphone_at(0x0104));
    if (c.from_bootloader) {
        ASSERT_TRUE(updater.find_isp_device().has_value());
    } else {
        ASSERT_TRUE(updater.find_mic_device().has_value());
    }
    EXPECT_EQ(updater.update_step(), std::nullopt) << "no update has run yet";
    // Injected only after the device has been found and opened, so the fault can hit nothing but
    // the update itself.
    if (c.fault) hidsim::inject(*c.fault);

    const auto result = updater.update_firmware();

    // The error is read only when there is one: calling error() on a result that holds a value is
    // undefined.
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "succeeded" : fmt::format("{}", result.error()));
    // Fatal on failure, because the next check dereferences the optional.
    ASSERT_TRUE(updater.update_step().has_value());
    // Comparing the formatted text makes a mismatch print both steps in words; the check after it
    // compares the values themselves.
    EXPECT_EQ(fmt::format("{}", *updater.update_step()), fmt::format("{}", c.step));
    EXPECT_EQ(updater.update_step(), c.step);
}

// Piece rows name their fault by report index: piece 400 travels in report 401, since the connect
// and sync commands take reports 0 and 1. LastPieceWrongChecksum needs no index, as the simulation
// applies it to whichever report completes the image. Row names become test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateStopsAt,
    ::testing::Values(
        StopCase{"JumpReportRefused", false, hidsim::Fault{.kind = FaultKind::WriteError, .target = Personality::Microphone},
                 false, UpdateStep::of(K::Jump)},
        StopCase{"BootloaderNeverAppears", false,
                 hidsim::Fault{.kind = FaultKind::NeverReturns, .target = Personality::Bootloader}, false,
                 UpdateStep::of(K::BootloaderWait)},
        StopCase{"ConnectUnanswered", false,
                 hidsim::Fault{.kind = FaultKind::NoAnswer, .at = isp_reports::CONNECT}, false,
                 UpdateStep::of(K::Connect)},
        StopCase{"ConnectUnansweredFromTheBootloader", true,
                 hidsim::Fault{.kind = FaultKind::NoAnswer, .at = isp_reports::CONNECT}, false,
                 UpdateStep::of(K::Connect)},
        StopCase{"SyncWrongChecksum", false,
                 hidsim::Fault{.kind = FaultKind::WrongChecksum, .at = isp_reports::SYNC}, false,
                 UpdateStep::of(K::Sync)},
        StopCase{"FirstPieceWriteError", false,
                 hidsim::Fault{.kind = FaultKind::WriteError, .at = report_of_piece(1)}, false,
                 UpdateStep::piece_of(1, kPieces)},
        StopCase{"SecondPieceWrongChecksum", false,
                 hidsim::Fault{.kind = FaultKind::WrongChecksum, .at = report_of_piece(2)}, false,
                 UpdateStep::piece_of(2, kPieces)},
        StopCase{"Piece400WrongChecksum", false,
                 hidsim::Fault{.kind = FaultKind::WrongChecksum, .at = report_of_piece(400)}, false,
                 UpdateStep::piece_of(400, kPieces)},
        StopCase{"UnpluggedAtTheLastAnsweredPiece", false,
                 hidsim::Fault{.kind = FaultKind::Unplug, .at = isp_reports::LAST_ANSWERED_PIECE}, false,
                 UpdateStep::piece_of(kPieces - 1, kPieces)},
        StopCase{"LastPieceWriteError", false,
                 hidsim::Fault{.kind = FaultKind::WriteError, .at = isp_reports::LAST_PIECE}, false,
                 UpdateStep::piece_of(kPieces, kPieces)},
        // The answer heard in the pause after the last piece is that piece's.
        StopCase{"LastPieceAnsweredWithAWrongChecksum", false,
                 hidsim::Fault{.kind = FaultKind::LastPieceWrongChecksum}, false,
                 UpdateStep::piece_of(kPieces, kPieces)},
        StopCase{"MicrophoneNeverReturns", false,
                 hidsim::Fault{.kind = FaultKind::NeverReturns, .target = Personality::Microphone}, false,
                 UpdateStep::of(K::MicrophoneWait)},
        StopCase{"Succeeds", false, std::nullopt, true, UpdateStep::of(K::MicrophoneWait)}),
    [](const auto& info) { return std::string(info.param.name); });

// An update asked for with no device left open (the last one failed and
// closed it) never gets past the jump.
TEST_F(EngineTest, AnUpdateWithNoDeviceStopsAtTheJump) {
    auto updater = make_updater(microphone_at(0x0104));
    ASSERT_TRUE(updater.find_mic_device().has_value());
    // The jump succeeds and the microphone leaves the bus, but no bootloader follows, so the first
    // update ends with neither device open.
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader});
    ASSERT_FALSE(updater.update_firmware().has_value());

    const auto again = updater.update_firmware();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), UpdaterError{UpdaterError::MicNotInitialized{}});
    // The first update stopped in BootloaderWait, so finding Jump here also shows that the second
    // one recorded its own step instead of leaving the old one.
    EXPECT_EQ(updater.update_step(), UpdateStep::of(K::Jump));
}

TEST(UpdateStepText, EachStepInPlainWordsAndAStableName) {
    struct Row {
        UpdateStep step;
        const char* text;
        const char* name;
    };
    // The 503 matches the real image: of 28,120 bytes the first piece takes 48, the next 501 take
    // 56 each, and the last takes the remaining 16.
    const Row rows[]{
        {UpdateStep::of(K::Jump), "the jump to the bootloader", "jump"},
        {UpdateStep::of(K::BootloaderWait), "the wait for the bootloader", "bootloader_wait"},
        {UpdateStep::of(K::Connect), "the connect command", "connect"},
        {UpdateStep::of(K::Sync), "the sync command", "sync"},
        {UpdateStep::piece_of(400, 503), "piece 400 of 503", "piece"},
        {UpdateStep::of(K::MicrophoneWait), "the wait for the microphone to come back", "microphone_wait"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fmt::format("{}", row.step), row.text);
        // The name depends on the kind alone, so it stays the same whichever piece the update had
        // reached.
        EXPECT_EQ(update_step_name(row.step.kind), row.name);
    }
}

}  // namespace
