// The whole update: jump, bootloader, connect, sync, every piece, return of the microphone.
#include <algorithm>
#include <optional>
#include <span>
#include <sstream>

#include <gmock/gmock.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "build_config.h"
#include "engine_fixture.h"
#include "firmware_updater/firmware_image.h"

#ifndef _WIN32
#include "unwritable_standard_error.h"
#endif

namespace {

using namespace std::chrono_literals;
using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::Personality;
using ::testing::ElementsAre;

constexpr std::size_t kCommandsPerUpdate = isp_reports::PER_UPDATE;
constexpr int kFirstContinuation = isp_reports::FIRST_CONTINUATION;

// Routes the process-wide logger into a string for one test.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        // A fixed line end: spdlog's default is CR LF on Windows.
        sink->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

std::vector<std::uint8_t> image_bytes(std::size_t from, std::size_t count) {
    return {FIRMWARE_IMAGE.begin() + from, FIRMWARE_IMAGE.begin() + from + count};
}

std::uint32_t command_of(const std::vector<std::uint8_t>& report) {
    return report[1] | report[2] << 8 | report[3] << 16 | static_cast<std::uint32_t>(report[4]) << 24;
}

class UpdateFirmware : public EngineTest {
protected:
    FirmwareUpdater updater_with_microphone(hidsim::DeviceConfig config = microphone_at(0x0104)) {
        auto updater = make_updater(config);
        EXPECT_TRUE(updater.find_mic_device().has_value());
        return updater;
    }
    FirmwareUpdater updater_in_bootloader() {
        auto updater = make_updater(bootloader_only());
        EXPECT_TRUE(updater.find_isp_device().has_value());
        return updater;
    }
    static std::vector<std::vector<std::uint8_t>> isp_sent() { return hidsim::writes_to(Personality::Bootloader); }
    static std::vector<std::vector<std::uint8_t>> mic_sent() { return hidsim::writes_to(Personality::Microphone); }
};

TEST_F(UpdateFirmware, FromTheMicrophoneWritesTheImageAndReturnsTheNewVersion) {
    auto updater = updater_with_microphone();
    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_EQ(hidsim::current_release_number(), 0x0107);

    const auto flash = hidsim::flash();
    ASSERT_GE(flash.size(), FIRMWARE_IMAGE.size());
    EXPECT_TRUE(std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), flash.begin()));

    // Jump report: report ID, vendor, product, image length 28,120 as u64.
    const std::vector<std::uint8_t> jump = {0xA1,
                                            static_cast<std::uint8_t>(MIC_VENDOR_ID),
                                            static_cast<std::uint8_t>(MIC_VENDOR_ID >> 8),
                                            static_cast<std::uint8_t>(MIC_PRODUCT_ID),
                                            static_cast<std::uint8_t>(MIC_PRODUCT_ID >> 8),
                                            0xD8, 0x6D, 0, 0, 0, 0, 0, 0};
    EXPECT_THAT(mic_sent(), ElementsAre(jump));

    const auto sent = isp_sent();
    ASSERT_EQ(sent.size(), kCommandsPerUpdate);
    EXPECT_EQ(sent[0], report_of(ISP_CMD_CONNECT, 1));
    EXPECT_EQ(sent[1], report_of(ISP_CMD_SYNC_PACKET_NUMBER, 3, {3, 0, 0, 0}));
    auto first_piece = std::vector<std::uint8_t>{0, 0, 0, 0, 0xD8, 0x6D, 0, 0};
    const auto head = image_bytes(0, 48);
    first_piece.insert(first_piece.end(), head.begin(), head.end());
    EXPECT_EQ(sent[2], report_of(ISP_CMD_UPDATE_APROM, 5, first_piece));
    EXPECT_EQ(sent[3], report_of(ISP_CMD_CONTINUATION, 7, image_bytes(48, 56)));
    // Last piece: 16 image bytes, 40 zero bytes, and no answer awaited, so the
    // counter stays where the piece before it left it.
    EXPECT_EQ(sent.back(), report_of(ISP_CMD_CONTINUATION, 1009, image_bytes(28'104, 16)));
    EXPECT_EQ(updater.packet_number(), 1009u);
    for (std::size_t i = 3; i < sent.size(); ++i) ASSERT_EQ(command_of(sent[i]), ISP_CMD_CONTINUATION) << i;

    EXPECT_THAT(clock.sleeps, ElementsAre(1000ms, 1000ms));
    EXPECT_TRUE(updater.has_mic_device());
    EXPECT_FALSE(updater.has_isp_device());
    EXPECT_EQ(hidsim::open_handle_count(), 1);
}

TEST_F(UpdateFirmware, ReportsProgressBeforeEachContinuationPiece) {
    auto updater = updater_with_microphone();
    ASSERT_TRUE(updater.update_firmware().has_value());
    const auto values = sink.progress_values();
    ASSERT_EQ(values.size(), 502u);
    EXPECT_THAT(std::vector(values.begin(), values.begin() + 4), ElementsAre(0, 0, 0, 1));
    EXPECT_EQ(values.back(), 100u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // Progress is all the engine reports; results are the worker's business.
    EXPECT_EQ(sink.messages.size(), values.size());
}

TEST_F(UpdateFirmware, FromTheBootloaderStartsWithConnect) {
    auto updater = updater_in_bootloader();
    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    EXPECT_TRUE(mic_sent().empty());
    EXPECT_EQ(isp_sent().front(), report_of(ISP_CMD_CONNECT, 1));
    EXPECT_THAT(clock.sleeps, ElementsAre(1000ms));
}

TEST_F(UpdateFirmware, WithNeitherDeviceOpenNothingIsSent) {
    auto updater = make_updater(microphone_at(0x0104));
    EXPECT_EQ(updater.update_firmware().error(), UpdaterError{E::MicNotInitialized{}});
    EXPECT_TRUE(mic_sent().empty());
    EXPECT_TRUE(isp_sent().empty());
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(UpdateFirmware, FailedJumpIsLoggedAndKeepsTheMicrophoneOpen) {
    LogCapture log;
    auto updater = updater_with_microphone();
    hidsim::inject({.kind = FaultKind::WriteError, .target = Personality::Microphone, .at = 0});
    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    const auto* jump = result.error().get_if<E::JumpToBootloader>();
    ASSERT_NE(jump, nullptr) << fmt::format("{}", result.error());
    EXPECT_EQ(log.text(), "error Failed to jump to bootloader: " + jump->error.display_text() + "\n");
    EXPECT_TRUE(updater.has_mic_device());
    EXPECT_TRUE(clock.sleeps.empty());
}

// Devices differ in how long they take to come back from a reset; only one
// that stays away past the bound is an error. After the 1 s pause the device
// is looked for every poll interval, so it is noticed within one interval.
struct ReturnCase {
    const char* name;
    std::chrono::milliseconds delay;
};

class DeviceReturn : public UpdateFirmware, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(DeviceReturn, IsAwaitedUpToTheBound) {
    auto config = bootloader_only();
    config.reenumeration_delay = GetParam().delay;
    auto updater = make_updater(config);
    ASSERT_TRUE(updater.find_isp_device().has_value());
    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps[0], REENUMERATION_PAUSE);
    std::chrono::milliseconds waited{0};
    for (auto sleep : clock.sleeps) waited += sleep;
    for (std::size_t i = 1; i < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], REENUMERATION_POLL_INTERVAL);
    // Found at the first look after it came back: not before, not a poll later.
    EXPECT_GE(waited, GetParam().delay);
    EXPECT_LT(waited, std::max(GetParam().delay, REENUMERATION_PAUSE) + REENUMERATION_POLL_INTERVAL);
}

INSTANTIATE_TEST_SUITE_P(Delays, DeviceReturn,
                         ::testing::Values(ReturnCase{"WithinThePause", 900ms}, ReturnCase{"After1300ms", 1300ms},
                                           ReturnCase{"After1810ms", 1810ms},
                                           ReturnCase{"JustBeforeTheBound", 9900ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFirmware, DeviceNodeNotYetOpenableIsRetried) {
    auto updater = updater_with_microphone();
    // The bootloader is listed but refuses the first two opens, as a node
    // does until udev has applied the rule.
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Bootloader, .at = 0, .times = 2});
    LogCapture log;
    auto result = updater.update_firmware();
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_THAT(clock.sleeps,
                ElementsAre(1000ms, REENUMERATION_POLL_INTERVAL, REENUMERATION_POLL_INTERVAL, 1000ms));
    // A refusal that the next try overcame is not the outcome: nothing to report.
    EXPECT_EQ(log.text(), "");
}

// A device that does not come back from its reset as one the update can
// use: the bootloader after the jump, the microphone after the last piece.
// The wait for it is bounded the same way for both; a node that refuses to
// open until the end is named, with the udev rule, in one record.
struct NotBackCase {
    const char* name;
    Personality target;
    FaultKind kind;
    int first_failing_open;  // for OpenFailure: the microphone's open 0 was at start
    E::Value expected;
    const char* refused_path;  // the node the refusal record names; none when nothing refused
};

// A failing row is reported by its name, not its bytes.
void PrintTo(const NotBackCase& c, std::ostream* os) { *os << c.name; }

class NotBack : public UpdateFirmware, public ::testing::WithParamInterface<NotBackCase> {};

TEST_P(NotBack, FailsWithItsErrorAfterTheBound) {
    const auto& c = GetParam();
    auto updater = updater_with_microphone();
    hidsim::inject({.kind = c.kind, .target = c.target, .at = c.first_failing_open, .times = 1000});
    // The bootloader says when it holds the whole announced image, just before it restarts.
    std::optional<std::vector<std::uint8_t>> image_written;
    hidsim::on_image_written(
        [&image_written](std::span<const std::uint8_t> bytes) { image_written.emplace(bytes.begin(), bytes.end()); });
    LogCapture log;

    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{c.expected});
    EXPECT_FALSE(updater.has_mic_device());
    EXPECT_FALSE(updater.has_isp_device());

    const bool microphone = c.target == Personality::Microphone;
    if (microphone) {
        ASSERT_TRUE(image_written.has_value()) << "the transfer did not end";
        EXPECT_TRUE(std::ranges::equal(*image_written, FIRMWARE_IMAGE));
    } else {
        EXPECT_TRUE(isp_sent().empty());
        EXPECT_FALSE(image_written.has_value());
    }
    // Its pause (after the jump, or after the last piece): 1 s, then a poll
    // every interval until 10 s after it began, and no longer.
    const std::size_t pause = microphone ? 1 : 0;
    ASSERT_GT(clock.sleeps.size(), pause);
    EXPECT_EQ(clock.sleeps[pause], REENUMERATION_PAUSE);
    std::chrono::milliseconds waited{0};
    for (std::size_t i = pause; i < clock.sleeps.size(); ++i) waited += clock.sleeps[i];
    EXPECT_GE(waited, REENUMERATION_TIMEOUT);
    EXPECT_LT(waited, REENUMERATION_TIMEOUT + REENUMERATION_POLL_INTERVAL);

    const std::string text = log.text();
#ifdef _WIN32
    // Windows has no udev rule to name.
    EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
#else
    if (c.refused_path == nullptr) {
        EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
    } else {
        // Refused at every try for 10 s; the log names the missing permission and its rule once.
        const std::string record = std::string("error Permission denied opening ") + c.refused_path +
                                   ". The udev rule " + build_config::UDEV_RULE_PATH +
                                   " gives the logged-in user access";
        EXPECT_NE(text.find(record), std::string::npos) << text;
        EXPECT_EQ(text.find("Permission denied"), text.rfind("Permission denied")) << text;
    }
#endif
}

const UpdaterError::Value kOpenRefused{E::HidApi{HidAccessError::of(HidAccessError::Kind::OpenDevice)}};

INSTANTIATE_TEST_SUITE_P(
    AfterTheReset, NotBack,
    ::testing::Values(
        NotBackCase{"BootloaderNeverAppears", Personality::Bootloader, FaultKind::NeverReturns, 0, E::NoIspDevice{},
                    nullptr},
        NotBackCase{"MicrophoneNeverReturns", Personality::Microphone, FaultKind::NeverReturns, 0, E::NoMicDevice{},
                    nullptr},
        NotBackCase{"BootloaderCannotBeOpened", Personality::Bootloader, FaultKind::OpenFailure, 0, kOpenRefused,
                    "sim:isp"},
        NotBackCase{"MicrophoneCannotBeOpened", Personality::Microphone, FaultKind::OpenFailure, 1, kOpenRefused,
                    "sim:mic:0"}),
    [](const auto& info) { return std::string(info.param.name); });

// An ISP failure at any step stops the update there and leaves the
// bootloader open, with the counter as far as the answered commands took it.
struct StepFailure {
    const char* name;
    FaultKind kind;
    int report;  // bootloader report index the fault hits
    E::Value expected;
    std::uint32_t packet_number_after;
    std::size_t progress_messages;
};

class IspStepFailure : public UpdateFirmware, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(IspStepFailure, StopsTheUpdateAndKeepsTheBootloaderOpen) {
    const auto& step = GetParam();
    auto updater = updater_with_microphone();
    hidsim::inject({.kind = step.kind, .target = Personality::Bootloader, .at = step.report});
    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value.index(), step.expected.index()) << fmt::format("{}", result.error());
    EXPECT_EQ(updater.packet_number(), step.packet_number_after);
    EXPECT_EQ(isp_sent().size(), static_cast<std::size_t>(step.report + 1));
    EXPECT_EQ(sink.progress_values().size(), step.progress_messages);
    EXPECT_TRUE(updater.has_isp_device());
    EXPECT_FALSE(updater.has_mic_device());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IspStepFailure,
    ::testing::Values(
        StepFailure{"ConnectUnanswered", FaultKind::NoAnswer, 0, E::IncorrectCommandPacketNumber{}, 1, 0},
        StepFailure{"ConnectWrongPacketNumber", FaultKind::WrongPacketNumber, 0, E::IncorrectCommandPacketNumber{},
                    1, 0},
        StepFailure{"SyncWrongChecksum", FaultKind::WrongChecksum, 1, E::IncorrectCommandResponseChecksum{}, 5, 0},
        StepFailure{"AppromWriteError", FaultKind::WriteError, 2, E::HidApi{}, 5, 0},
        StepFailure{"AppromShortWrite", FaultKind::ShortWrite, 2, E::IncorrectCommandWriteSize{}, 5, 0},
        StepFailure{"PieceFlashWriteFails", FaultKind::FlashWriteFailure, kFirstContinuation + 97,
                    E::IncorrectCommandResponseChecksum{}, 1 + 2 * 101, 98},
        StepFailure{"PieceReadError", FaultKind::ReadError, kFirstContinuation + 200, E::HidApi{}, 1 + 2 * 203,
                    201},
        StepFailure{"UnpluggedMidTransfer", FaultKind::Unplug, kFirstContinuation + 300, E::HidApi{}, 1 + 2 * 303,
                    301}),
    [](const auto& info) { return std::string(info.param.name); });

// The last piece is not waited for, but listened for during the pause that
// follows: the maker's reference bootloader answers it with the checksum over
// what it read back from flash, and a wrong one there is the write failing.
struct LastPieceCase {
    const char* name;
    bool answers_last_piece;
    std::optional<FaultKind> fault;  // on the last piece
    bool succeeds;
    std::uint32_t packet_number_after;
};

class LastPiece : public UpdateFirmware, public ::testing::WithParamInterface<LastPieceCase> {};

TEST_P(LastPiece, FailsTheUpdateOnlyWhenAnsweredWithAWrongChecksum) {
    const auto& c = GetParam();
    auto config = microphone_at(0x0104);
    config.answers_last_piece = c.answers_last_piece;
    auto updater = updater_with_microphone(config);
    if (c.fault) hidsim::inject({.kind = *c.fault, .target = Personality::Bootloader, .at = isp_reports::LAST_PIECE});

    auto result = updater.update_firmware();
    const auto sent = isp_sent();
    ASSERT_EQ(sent.size(), kCommandsPerUpdate);
    std::uint32_t sum = 0;  // the last piece's checksum, as the bootloader echoes it
    for (auto byte : sent.back()) sum += byte;
    if (c.succeeds) {
        ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
        EXPECT_EQ(result->version, FirmwareVersion{0x0107});
        EXPECT_TRUE(updater.has_mic_device());
    } else {
        ASSERT_FALSE(result.has_value());
        const UpdaterError expected{E::IncorrectCommandResponseChecksum{ChecksumMatch{Checksum{sum}, Checksum{sum + 1}}}};
        EXPECT_EQ(result.error(), expected);
        EXPECT_FALSE(updater.has_mic_device());
    }
    EXPECT_EQ(updater.packet_number(), c.packet_number_after);
    // Listening starts with the write and never lengthens the fixed pause
    // after it: the bus is next listed when the pause is over.
    EXPECT_EQ(hidsim::last_piece_to_first_read(), 0us);
    if (c.succeeds) {
        EXPECT_EQ(hidsim::last_piece_to_next_listing(), REENUMERATION_PAUSE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LastPiece,
    ::testing::Values(
        // The read fails at once: the bootloader has restarted.
        LastPieceCase{"NotAnswered", false, std::nullopt, true, 1009},
        LastPieceCase{"AnsweredRightly", true, std::nullopt, true, 1011},
        LastPieceCase{"AnsweredWithAWrongChecksum", false, FaultKind::LastPieceWrongChecksum, false, 1011},
        // Answered, but not with its packet number: not its answer.
        LastPieceCase{"AnsweredWithAnotherPacketNumber", true, FaultKind::WrongPacketNumber, true, 1009}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFirmware, ABootloaderThatStaysSilentAfterTheLastPieceIsListenedToForThePauseOnly) {
    auto updater = updater_with_microphone();
    // The last piece is ignored: the bootloader neither answers nor restarts.
    hidsim::inject({.kind = FaultKind::NoAnswer, .target = Personality::Bootloader, .at = isp_reports::LAST_PIECE});
    auto result = updater.update_firmware();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdaterError{E::NoMicDevice{}});
    // 1 s after the jump; the pause after the last piece passes in listening
    // reads, one after another; then the bound's polls.
    ASSERT_GT(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], REENUMERATION_PAUSE);
    EXPECT_TRUE(std::all_of(clock.sleeps.begin() + 1, clock.sleeps.end(), [](auto d) { return d == REENUMERATION_POLL_INTERVAL; }));
    EXPECT_EQ(hidsim::read_timeouts(), REENUMERATION_PAUSE / LAST_PIECE_LISTEN_INTERVAL);
}

TEST_F(UpdateFirmware, SecondUpdateAfterAFailureStartsAgainAtConnect) {
    auto updater = updater_with_microphone();
    hidsim::inject({.kind = FaultKind::NoAnswer, .target = Personality::Bootloader, .at = kFirstContinuation + 10});
    ASSERT_FALSE(updater.update_firmware().has_value());
    const std::size_t first_attempt = isp_sent().size();
    const std::size_t jumps = mic_sent().size();
    EXPECT_NE(updater.packet_number(), 1u);

    auto second = updater.update_firmware();
    ASSERT_TRUE(second.has_value()) << fmt::format("{}", second.error());
    EXPECT_EQ(second->version, FirmwareVersion{0x0107});
    EXPECT_EQ(mic_sent().size(), jumps);  // no second jump
    const auto sent = isp_sent();
    ASSERT_EQ(sent.size(), first_attempt + kCommandsPerUpdate);
    // The bootloader restarts its counter at connect: so does the host.
    EXPECT_EQ(sent[first_attempt], report_of(ISP_CMD_CONNECT, 1));
    EXPECT_TRUE(std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), hidsim::flash().begin()));
}

TEST_F(UpdateFirmware, RefusedProgressIsReportedOnStandardErrorAndTheUpdateGoesOn) {
    auto updater = updater_with_microphone();
    sink.refuse = true;
    ::testing::internal::CaptureStderr();
    auto result = updater.update_firmware();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value());
    const std::string line =
        "Failed to submit command AppMessageId { name: \"firmware_update_progress\", payload: ProgressPercentage }: "
        "SinkError(\"event loop closed\")\n";
    EXPECT_EQ(err.substr(0, line.size()), line);
    EXPECT_EQ(err.size(), 502 * line.size());
}

#ifndef _WIN32
TEST_F(UpdateFirmware, RefusedProgressWithAnUnwritableStandardErrorDoesNotStopTheUpdate) {
    auto updater = updater_with_microphone();
    sink.refuse = true;
    std::expected<MicDeviceInfo, UpdaterError> result = std::unexpected(UpdaterError{E::MicNotInitialized{}});
    {
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        EXPECT_NO_THROW(result = updater.update_firmware());
    }
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, FirmwareVersion{0x0107});
}
#endif

}  // namespace
